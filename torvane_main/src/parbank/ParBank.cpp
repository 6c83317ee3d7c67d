// The resource-type registry and the delete pass counter. The registry is filled once at start
// and only read afterwards, always on the start-up or the application-motor thread: no lock.
#include "ParBank.h"

#include "Log.h"
#include "ResourceType.h"

namespace {

// One descriptor per type; a type's number is its row. Pending types get their descriptor here.
struct ResourceTypeRegistry {
  // Registered descriptors, indexed by type number. Only the pointers are kept, so each descriptor
  // must outlive the registry.
  const ResourceTypeDesc* Types[PARBANK_MAX_RESOURCE_TYPES];
  // One descriptor slot per possible number. A pending type that gets number n lives in
  // Pending[n].
  ResourceTypeDesc Pending[PARBANK_MAX_RESOURCE_TYPES];
  // Count of registered types, which is also the number the next registration gets.
  int Count;
};

ResourceTypeRegistry parBank_Types;
// Starts at 1. ParBank_NewDeleteMark pre-increments, so the first new pass mark is 2.
int parBank_DeleteMark = 1;
char parBank_ErrorText[PARBANK_ERROR_TEXT_SIZE];

const char* parBank_Keyword(const ResourceTypeDesc* d) {
  return d ? static_cast<const char*>(ResourceType_GetInfo(d, PB_INFO_KEYWORD)) : nullptr;
}

}  // namespace

// Gives Count before the increment, so the third registration gets number 2.
int ParBank_RegisterResourceType(const ResourceTypeDesc* type) {
  ResourceTypeRegistry& t = parBank_Types;
  if (!type) return -1;
  if (t.Count >= PARBANK_MAX_RESOURCE_TYPES) {
    TVLOG_ERROR("Resource type registry is full (%d types).", PARBANK_MAX_RESOURCE_TYPES);
    return -1;
  }
  t.Types[t.Count] = type;
  return t.Count++;
}

int ParBank_GetResourceTypeCount() { return parBank_Types.Count; }

const ResourceTypeDesc* ParBank_GetType(int type) {
  return type >= 0 && type < parBank_Types.Count ? parBank_Types.Types[type] : nullptr;
}

// -3 covers both an out-of-range number and a null registry entry.
int ParBank_GetIndexStatus(int type, int index) {
  const ResourceTypeDesc* d = ParBank_GetType(type);
  return d ? ResourceType_IndexStatus(d, index) : -3;
}

void* ParBank_GetInfo(int type, int what) {
  const ResourceTypeDesc* d = ParBank_GetType(type);
  return d ? ResourceType_GetInfo(d, what) : nullptr;
}

// -2 when the type is unknown or its descriptor has no erase-all. The keyword is looked up only
// when logging is asked for.
int ParBank_EraseAll(int type, int log) {
  const ResourceTypeDesc* d = ParBank_GetType(type);
  if (!d || !ResourceType_HasEraseAll(d)) return -2;
  if (log) {
    const char* keyword = parBank_Keyword(d);
    if (keyword)
      TVLOG_INFO("Earsing resource %d '%s'", type, keyword);
    else
      TVLOG_INFO("Earsing resource %d.", type);
  }
  return ResourceType_EraseAll(d);
}

int ParBank_PostInit(int type, int log) {
  const ResourceTypeDesc* d = ParBank_GetType(type);
  if (!d || !ResourceType_HasPostInit(d)) {
    TVLOG_INFO("Post init resource %d, 'ResourceIndex is not valid'!", type);
    return -1;
  }
  if (log) {
    const char* keyword = parBank_Keyword(d);
    if (keyword)
      TVLOG_INFO("Post init resource %d '%s'", type, keyword);
    else
      TVLOG_INFO("Post init resource %d!", type);
  }
  return ResourceType_PostInit(d);
}

// Each call gives a value no earlier pass had, until the int wraps.
int ParBank_NewDeleteMark() { return ++parBank_DeleteMark; }

int ParBank_GetDeleteMark() { return parBank_DeleteMark; }

// Empties the text on every fetch, unlike ParBank_PeekErrorText.
char* ParBank_GetErrorText() {
  parBank_ErrorText[0] = '\0';
  return parBank_ErrorText;
}

const char* ParBank_PeekErrorText() { return parBank_ErrorText; }

// Value-initialising zeroes Count and both arrays, so every earlier number becomes invalid.
void ParBank_ResetRegistry() {
  parBank_Types = ResourceTypeRegistry{};
  parBank_DeleteMark = 1;
}

int ParBank_HandlerNone() { return 0; }

namespace {
// The pending stubs refuse everything: reads give -1, the put parser gives null with status -1,
// and index checks give -2.
int parBankPendingGetRequest(Tokenizer*, int) { return -1; }
PutRequestItem* parBankPendingPutParser(Tokenizer*, int* status) {
  if (status) *status = -1;
  return nullptr;
}
int parBankPendingIndexStatus(int) { return -2; }
}  // namespace

int ParBank_RegisterPendingType(PBGetInfoHandler getInfo) {
  ResourceTypeRegistry& t = parBank_Types;
  // When the registry is full, the call still goes through the normal registration, so the
  // full-registry error is logged and -1 returned.
  if (t.Count >= PARBANK_MAX_RESOURCE_TYPES) return ParBank_RegisterResourceType(&t.Pending[0]);
  // The slot at Count is the number this type is about to receive.
  ResourceTypeDesc& d = t.Pending[t.Count];
  d = ResourceTypeDesc{};
  d.Own = {.GetRequest = parBankPendingGetRequest, .CheckTableHandler = PB_HANDLER_NONE,
           .InitDataHandler = PB_HANDLER_NONE, .PutParser = parBankPendingPutParser,
           .IndexStatus = parBankPendingIndexStatus, .GetInfo = getInfo};
  d.AfterLoad = PB_HANDLER_NONE;
  return ParBank_RegisterResourceType(&d);
}

int ParBank_RegisterPendingRefType(PBGetInfoHandler getInfo, int refType, const char* typeName) {
  int type = ParBank_RegisterPendingType(getInfo);
  // Sets the reference fields only when the number really holds this pending slot, which rules out
  // the -1 path.
  if (type >= 0 && ParBank_GetType(type) == &parBank_Types.Pending[type]) {
    parBank_Types.Pending[type].Ref.RefType = refType;
    parBank_Types.Pending[type].Ref.TypeName = typeName;
  }
  return type;
}

void* ParBank_PendingInfo(const char* keyword, int what) {
  // Static, so the capacity pointer handed out stays valid after the call.
  static int noCapacity = 0;
  if (what == 0) return const_cast<char*>(keyword);
  if (what == 1) return &noCapacity;
  return nullptr;
}
