// A resource type that answers only through handlers of its own, for tests that stand in for a
// type's behaviour directly. The descriptors live until the program ends.
#pragma once

#include <deque>

#include "ResourceType.h"

inline const ResourceTypeDesc* ResourceType_Own(const ParBankTypeHandlers& handlers) {
  static std::deque<ResourceTypeDesc> kept;
  ResourceTypeDesc d{};
  d.Own = handlers;
  kept.push_back(d);
  return &kept.back();
}
