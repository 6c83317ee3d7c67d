// A resource type that answers only through handlers of its own, for tests that stand in for a
// type's behaviour directly. The descriptors live until the program ends.
#pragma once

#include <deque>

#include "ResourceType.h"

// The type's own handlers in slot order, with its after-load hook last.
struct ResourceOwnHandlers {
  PBGetRequestHandler GetRequest{};
  PBCheckTableHandler CheckTableHandler{};
  PBInitDataHandler InitDataHandler{};
  PBPutParser PutParser{};
  PBIndexStatusHandler IndexStatus{};
  PBBackupPrintHandler BackupPrint{};
  PBGetInfoHandler GetInfo{};
  PBEraseAllHandler EraseAll{};
  int (*AfterLoad)(){};
};

inline const ResourceTypeDesc* ResourceType_Own(const ResourceOwnHandlers& h) {
  static std::deque<ResourceTypeDesc> kept;
  ResourceTypeDesc d{};
  d.Own = {h.GetRequest, h.CheckTableHandler, h.InitDataHandler, h.PutParser, h.IndexStatus, h.BackupPrint,
           h.GetInfo, h.EraseAll};
  d.AfterLoad = h.AfterLoad;
  kept.push_back(d);
  return &kept.back();
}
