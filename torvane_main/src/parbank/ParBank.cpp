// The resource-type registry and the delete pass counter. The registry is filled once at start
// and only read afterwards, always on the start-up or the application-motor thread: no lock.
#include "ParBank.h"

#include "Log.h"

namespace {

// Nine parallel handler tables, one per slot; a type's number is its row.
struct ResourceType {
  PBGetRequestHandler GetRequest[PARBANK_MAX_RESOURCE_TYPES];
  PBCheckTableHandler CheckTableHandler[PARBANK_MAX_RESOURCE_TYPES];
  PBInitDataHandler InitDataHandler[PARBANK_MAX_RESOURCE_TYPES];
  PBPutParser PutParser[PARBANK_MAX_RESOURCE_TYPES];
  PBIndexStatusHandler IndexStatus[PARBANK_MAX_RESOURCE_TYPES];
  PBBackupPrintHandler BackupPrint[PARBANK_MAX_RESOURCE_TYPES];
  PBGetInfoHandler GetInfo[PARBANK_MAX_RESOURCE_TYPES];
  PBEraseAllHandler EraseAll[PARBANK_MAX_RESOURCE_TYPES];
  PBPostInitHandler PostInit[PARBANK_MAX_RESOURCE_TYPES];
  int Count;
};

ResourceType parBank_Types;
int parBank_DeleteMark = 1;
char parBank_ErrorText[PARBANK_ERROR_TEXT_SIZE];

bool parBank_Registered(int type) { return type >= 0 && type < parBank_Types.Count; }

template <typename Handler>
Handler parBank_Slot(Handler (&table)[PARBANK_MAX_RESOURCE_TYPES], int type) {
  return parBank_Registered(type) ? table[type] : nullptr;
}

const char* parBank_Keyword(int type) {
  PBGetInfoHandler info = parBank_Slot(parBank_Types.GetInfo, type);
  return info ? static_cast<const char*>(info(PB_INFO_KEYWORD)) : nullptr;
}

}  // namespace

int ParBank_RegisterResourceType(PBGetRequestHandler getRequest, PBCheckTableHandler checkTable,
                                 PBInitDataHandler initData, PBPutParser putParser,
                                 PBIndexStatusHandler indexStatus, PBBackupPrintHandler backupPrint,
                                 PBGetInfoHandler getInfo, PBEraseAllHandler eraseAll,
                                 PBPostInitHandler postInit) {
  ResourceType& t = parBank_Types;
  if (t.Count >= PARBANK_MAX_RESOURCE_TYPES) {
    TVLOG_ERROR("Resource type registry is full (%d types).", PARBANK_MAX_RESOURCE_TYPES);
    return -1;
  }
  int n = t.Count++;
  t.GetRequest[n] = getRequest;
  t.CheckTableHandler[n] = checkTable;
  t.InitDataHandler[n] = initData;
  t.PutParser[n] = putParser;
  t.IndexStatus[n] = indexStatus;
  t.BackupPrint[n] = backupPrint;
  t.GetInfo[n] = getInfo;
  t.EraseAll[n] = eraseAll;
  t.PostInit[n] = postInit;
  return n;
}

int ParBank_GetResourceTypeCount() { return parBank_Types.Count; }

int ParBank_GetIndexStatus(int type, int index) {
  PBIndexStatusHandler status = parBank_Slot(parBank_Types.IndexStatus, type);
  return status ? status(index) : -3;
}

void* ParBank_GetInfo(int type, int what) {
  PBGetInfoHandler info = parBank_Slot(parBank_Types.GetInfo, type);
  return info ? info(what) : nullptr;
}

int ParBank_EraseAll(int type, int log) {
  PBEraseAllHandler erase = parBank_Slot(parBank_Types.EraseAll, type);
  if (!erase) return -2;
  if (log) {
    const char* keyword = parBank_Keyword(type);
    if (keyword)
      TVLOG_INFO("Earsing resource %d '%s'", type, keyword);
    else
      TVLOG_INFO("Earsing resource %d.", type);
  }
  return erase();
}

int ParBank_PostInit(int type, int log) {
  PBPostInitHandler post = parBank_Slot(parBank_Types.PostInit, type);
  if (!post) {
    TVLOG_INFO("Post init resource %d, 'ResourceIndex is not valid'!", type);
    return -1;
  }
  if (log) {
    const char* keyword = parBank_Keyword(type);
    if (keyword)
      TVLOG_INFO("Post init resource %d '%s'", type, keyword);
    else
      TVLOG_INFO("Post init resource %d!", type);
  }
  return post();
}

int ParBank_GetTypeHandlers(int type, ParBankTypeHandlers* out) {
  if (!out || !parBank_Registered(type)) return -1;
  const ResourceType& t = parBank_Types;
  *out = {t.GetRequest[type], t.CheckTableHandler[type], t.InitDataHandler[type], t.PutParser[type],
          t.IndexStatus[type], t.BackupPrint[type],       t.GetInfo[type],         t.EraseAll[type],
          t.PostInit[type]};
  return 0;
}

int ParBank_NewDeleteMark() { return ++parBank_DeleteMark; }

int ParBank_GetDeleteMark() { return parBank_DeleteMark; }

char* ParBank_GetErrorText() {
  parBank_ErrorText[0] = '\0';
  return parBank_ErrorText;
}

const char* ParBank_PeekErrorText() { return parBank_ErrorText; }

void ParBank_ResetRegistry() {
  parBank_Types = ResourceType{};
  parBank_DeleteMark = 1;
}

namespace {
int parBankPendingGetRequest(Tokenizer*, int) { return -1; }
int parBankPendingNothing() { return 0; }
PutRequestItem* parBankPendingPutParser(Tokenizer*, int* status) {
  if (status) *status = -1;
  return nullptr;
}
int parBankPendingIndexStatus(int) { return -2; }
}  // namespace

int ParBank_RegisterPendingType(PBGetInfoHandler getInfo) {
  return ParBank_RegisterResourceType(parBankPendingGetRequest, parBankPendingNothing, parBankPendingNothing,
                                      parBankPendingPutParser, parBankPendingIndexStatus, nullptr, getInfo, nullptr,
                                      parBankPendingNothing);
}

void* ParBank_PendingInfo(const char* keyword, int what) {
  static int noCapacity = 0;
  if (what == 0) return const_cast<char*>(keyword);
  if (what == 1) return &noCapacity;
  return nullptr;
}
