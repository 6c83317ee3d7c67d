// Everything that lists the resource types, made from the one table in ResourceTypes.def: the
// types' numbers, the reference numbers, the language-string owners, the cascade order, the start
// functions and the number of start-list entries. Adding a type is its own files plus a row there.
#pragma once

#include <cstdint>

// A cell of 0 makes no name: RESTYPES_UNLESS_ZERO(n)(text) gives text, or nothing when n is 0.
#define RESTYPES_SECOND_(a, b, ...) b
#define RESTYPES_SECOND(...) RESTYPES_SECOND_(__VA_ARGS__)
#define RESTYPES_ZERO_0 ~, 1
#define RESTYPES_IS_ZERO(n) RESTYPES_SECOND(RESTYPES_ZERO_##n, 0, ~)
#define RESTYPES_CAT_(a, b) a##b
#define RESTYPES_CAT(a, b) RESTYPES_CAT_(a, b)
#define RESTYPES_UNLESS_ZERO(n) RESTYPES_CAT(RESTYPES_UNLESS_, RESTYPES_IS_ZERO(n))
#define RESTYPES_UNLESS_0(...) __VA_ARGS__
#define RESTYPES_UNLESS_1(...)

// The bank's type numbers: a row's position in the table.
enum : int {
#define RES_TYPE(KEYWORD, Name, ref, ref2, lang, cascade) RES_TYPE_##KEYWORD,
#include "ResourceTypes.def"
#undef RES_TYPE
  RES_TYPE_COUNT
};

// The start list: the language strings' table check, one entry per type, then the empty entry.
constexpr int PARBANK_START_ENTRIES = RES_TYPE_COUNT + 1;

// Reference type numbers: how resources refer to one another (not the bank's type numbers).
enum : int {
#define RES_TYPE(KEYWORD, Name, ref, ref2, lang, cascade) \
  RESTYPES_UNLESS_ZERO(ref)(RES_REF_##KEYWORD = ref, ) RESTYPES_UNLESS_ZERO(ref2)(RES_REF_##KEYWORD##2 = ref2, )
#include "ResourceTypes.def"
#undef RES_TYPE
};

// Language owner types: the kinds of resource that own language strings.
enum : int32_t {
#define RES_TYPE(KEYWORD, Name, ref, ref2, lang, cascade) RESTYPES_UNLESS_ZERO(lang)(LANGRES_##KEYWORD = lang, )
#include "ResourceTypes.def"
#undef RES_TYPE
};

// Where each type's dependants stand when an instance of another type goes (the descriptors'
// CascadeOrder): lower numbers append their DELETEs first.
enum : int {
#define RES_TYPE(KEYWORD, Name, ref, ref2, lang, cascade) \
  RESTYPES_UNLESS_ZERO(cascade)(RES_CASCADE_##KEYWORD = cascade, )
#include "ResourceTypes.def"
#undef RES_TYPE
};

// The start functions: each registers its type and gives its number.
#define RES_TYPE(KEYWORD, Name, ref, ref2, lang, cascade) int Name##_Init();
#include "ResourceTypes.def"
#undef RES_TYPE

// The table's rows as data, for whatever walks every type (and the checks below).
struct ResourceTypeRow {
  const char* Keyword;
  int RefType;
  int AltRefType;
  int LangOwner;
  int CascadeOrder;
};
inline constexpr ResourceTypeRow RESOURCE_TYPE_ROWS[RES_TYPE_COUNT] = {
#define RES_TYPE(KEYWORD, Name, ref, ref2, lang, cascade) {#KEYWORD, ref, ref2, lang, cascade},
#include "ResourceTypes.def"
#undef RES_TYPE
};

// A reference number or language owner given twice would make two types answer for one another.
consteval bool resourceTypes_Unique(int ResourceTypeRow::*a, int ResourceTypeRow::*b = nullptr) {
  auto count = [&](int v) {
    int seen = 0;
    for (const ResourceTypeRow& r : RESOURCE_TYPE_ROWS) seen += (r.*a == v) + (b && r.*b == v);
    return seen;
  };
  for (const ResourceTypeRow& r : RESOURCE_TYPE_ROWS)
    if ((r.*a && count(r.*a) != 1) || (b && r.*b && count(r.*b) != 1)) return false;
  return true;
}
static_assert(resourceTypes_Unique(&ResourceTypeRow::RefType, &ResourceTypeRow::AltRefType),
              "a reference number is given to two types");
static_assert(resourceTypes_Unique(&ResourceTypeRow::LangOwner), "a language owner is given to two types");
