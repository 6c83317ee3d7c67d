/*
 * Routes each panel request to the record behind its register, then runs the requested function on
 * that record. opMenu_OpCommCallback packs the frame layer's arguments into an OpMenuRequest.
 * opMenu_SendOpMenuRequest locks opMenu_ChangeMenuToUseMutex and resolves the register with
 * opMenuFindRecord, which covers the menu table, the fixed records and the lists it rebuilds on
 * demand. opMenuAct then picks a handler by function code and record kind. The firmware register
 * is served inside the lookup itself and reported through the handled flag. After the unlock the
 * register is kept in opMenu_LastRegister, which the next IO-channel rebuild reads to decide
 * whether to raise the menu version.
 */
#include "OpMenuDispatch.h"

#include "OpMenuLists.h"
#include "OpMenuLog.h"
#include "OpMenuRead.h"
#include "OpMenuThreads.h"
#include "OpMenuTree.h"
#include "OpMenuWrite.h"

OpStaticMenu* opMenu_StatusRecord = nullptr;
OpStaticMenu* opMenu_SdStatusRecord = nullptr;
OpStaticMenu* opMenu_ActiveAlarmRoot = nullptr;
OpStaticMenu* opMenu_AlarmLogRoot = nullptr;
OpStaticMenu* opMenu_IOChannelRoot = nullptr;
OpMOMenu* opMenu_ActiveMOTable = nullptr;
OpMOMenu* opMenu_AvailableMOTable = nullptr;
OpStaticMenu* opMenu_FileListRoot = nullptr;
int opMenu_LastRegister = -1;

namespace {

// Value-initialised, so every hook is null until OpMenu_SetSerialHooks copies a table in.
OpMenuSerialHooks opMenu_SerialHookTable{};

constexpr int OPMENU_REG_IOCH_FIRST = 0x8000, OPMENU_REG_IOCH_LAST = 0x9FFF;
constexpr int OPMENU_REG_MO_FIRST = 0xA000, OPMENU_REG_MO_LAST = 0xBFFF;
constexpr int OPMENU_REG_FILES_FIRST = 0xDFC0, OPMENU_REG_FILES_LAST = 0xDFFF;
constexpr int OPMENU_REG_LOG_FIRST = 0xE000, OPMENU_REG_LOG_LAST = 0xEFFF;
constexpr int OPMENU_REG_ACTIVE_FIRST = 0xF000, OPMENU_REG_ACTIVE_LAST = 0xFCFF;
constexpr int OPMENU_REG_STATUS = 0xFF00, OPMENU_REG_FIRMWARE = 0xFF01, OPMENU_REG_SDSTATUS = 0xFF02;
constexpr int OPMENU_REG_COMPANY = 0xFF03, OPMENU_REG_PHONE = 0xFF04;
// How far the hidden-neighbour count looks each way. At most 16 records, so the count always fits
// the single reply byte it is written to.
constexpr int OPMENU_HIDDEN_SPAN = 16;

// Snapshots of the list counters taken when the lists were built: a list is searched only while
// its counter has not moved, so that a write never lands on an entry that meant something else.
OpStaticMenu* opMenuFindInList(OpStaticMenu* root, int reg) {
  // A null root gives an empty walk. Entries that are not static records are skipped. Only the low
  // 16 bits of both numbers are compared, as the panel addresses registers in 16 bits.
  for (OpMenuHead* h = root ? root->SubMenu : nullptr; h; h = h->NextMenu) {
    OpStaticMenu* s = opMenu_AsStatic(h);
    if (s && (uint16_t)s->Register == (uint16_t)reg) return s;
  }
  return nullptr;
}

// Refreshes a list whose counter moved (or that is empty) and looks the register up in it.
void* opMenuAlarmList(OpStaticMenu* root, int reg, int first, bool build, bool search, int (*isDirty)(),
                      void (*setClean)(), int (*make)(OpStaticMenu*, int), const char* destroyMessage,
                      const char* createMessage) {
  if (build && (isDirty() || !root->SubMenu)) {
    if (root->SubMenu && opMenu_DestroyStaticSubMenu(&root) != 0) OPLOG_ERR("%s", destroyMessage);
    if (!root->SubMenu) {
      setClean();
      if (make(root, first) != 0) {
        OPLOG_ERR("%s", createMessage);
        opMenu_DestroyStaticSubMenu(&root);
      }
    }
  }
  // The search is skipped when it is not wanted, when the list moved since it was built, or when
  // the list is empty.
  if (!search || isDirty() || !root->SubMenu) return nullptr;
  return opMenuFindInList(root, reg);
}

// Counts hidden records next to reg in the table in use, step -1 or +1.
int opMenuCountHidden(int reg, int step) {
  int n = 0;
  for (int r = reg + step; r >= reg - OPMENU_HIDDEN_SPAN && r <= reg + OPMENU_HIDDEN_SPAN; r += step) {
    if (r < 2 || r >= opMenu_HighestRegister) break;
    if (opMenu_IsHidden(opMenu_RegTableToUse[r]) != 1) break;
    n++;
  }
  return n;
}

// Registers up to the highest table register come from the table; register 0, or no table in use,
// gives null. handled is set only for the firmware register, whose reply is written here, so the
// caller skips opMenuAct.
void* opMenuFindRecord(OpMenuRequest* q, bool* handled) {
  const int reg = q->Register;
  const int fn = q->Function;
  *handled = false;
  if (reg <= opMenu_HighestRegister) {
    if (reg >= 1 && OpMenuToUse && opMenu_RegTableToUse) return opMenu_RegTableToUse[reg];
    return nullptr;
  }
  if (reg >= OPMENU_REG_FILES_FIRST && reg <= OPMENU_REG_FILES_LAST) return opMenu_GetFileListMenu(fn, reg);
  if (reg == OPMENU_REG_STATUS) return opMenu_StatusRecord;
  if (reg == OPMENU_REG_COMPANY || reg == OPMENU_REG_PHONE) return opMenu_GetSpecialRegisterMenu(reg);
  if (reg == OPMENU_REG_FIRMWARE) {
    *handled = true;
    // Only function 5 is served here. Status becomes 1 only when the block read succeeds; the null
    // return together with handled means nothing more is done.
    if (fn != 5) {
      OPLOG_ERR("Register adress 0x%04X can only be used to read firware block data!", reg);
      return nullptr;
    }
    if (opMenu_ReadFirmwareBlock(q->BlockIndex, q->Reply, q->ReplyLength) == 0) q->Status = 1;
    return nullptr;
  }
  if (reg == OPMENU_REG_SDSTATUS) return opMenu_SdStatusRecord;
  if (reg >= OPMENU_IDLE_FIRST_REGISTER && reg <= opMenu_IdleEndRegister) return opMenuFindInList(opMenu_IdleRoot, reg);
  // The active list is rebuilt only on reads (function 1) but searched for every function. A write
  // therefore lands on the list built by the last read, provided that list has not changed since.
  if (reg >= OPMENU_REG_ACTIVE_FIRST && reg <= OPMENU_REG_ACTIVE_LAST)
    return opMenuAlarmList(opMenu_ActiveAlarmRoot, reg, OPMENU_REG_ACTIVE_FIRST, fn == 1, true,
                           OpMenu_ActiveAlarmListIsDirty, OpMenu_ActiveAlarmListSetClean, OpMenu_Alarm_GetActiveAlarms,
                           "Could not destroy old active alarm list!", "Could not create new active alarm list!");
  // The alarm log is both rebuilt and searched only for reads, so any other function on these
  // registers finds no record.
  if (reg >= OPMENU_REG_LOG_FIRST && reg <= OPMENU_REG_LOG_LAST)
    return opMenuAlarmList(opMenu_AlarmLogRoot, reg, OPMENU_REG_LOG_FIRST, fn == 1, fn == 1,
                           OpMenu_AlarmLogListIsDirty, OpMenu_AlarmLogListSetClean, OpMenu_Alarm_GetAlarmLog,
                           "Could not destroy old alarm log list!", "Could not create new alarm log list!");
  if (reg >= OPMENU_REG_MO_FIRST && reg <= OPMENU_REG_MO_LAST) {
    int error = 0;
    void* r = OpMenu_ManualOverride_GetMOMenu(reg, opMenu_ActiveMOTable, opMenu_AvailableMOTable, &error);
    return error ? nullptr : r;
  }
  // Only reads reach the IO-channel list; every other function falls through to null. The list is
  // marked clean before it is rebuilt, and an entry is returned only if it is still clean after
  // the rebuild. A version bump needs the previous request to have been inside the list but past
  // its first register.
  if (reg >= OPMENU_REG_IOCH_FIRST && reg <= OPMENU_REG_IOCH_LAST && fn == 1) {
    int level = OpMenu_IOChannelListGetDirty();
    if (level != 0 || !opMenu_IOChannelRoot->SubMenu) {
      // The list the panel is paging through was restructured: tell it through the version.
      if (level == 2 && opMenu_LastRegister >= OPMENU_REG_IOCH_FIRST + 1 && opMenu_LastRegister <= OPMENU_REG_IOCH_LAST)
        opMenu_MenuVersion++;
      OpMenu_IOChannelListSetClean(level);
      if (opMenu_IOChannelRoot->SubMenu) opMenu_DestroyStaticSubMenu(&opMenu_IOChannelRoot);
      if (OpMenu_IOUnit_BuildIOChannelList(opMenu_IOChannelRoot, OPMENU_REG_IOCH_FIRST, OPMENU_REG_IOCH_LAST, 7) != 0)
        OPLOG_ERR("Could not destroy old or create new iochannel list!");
    }
    if (OpMenu_IOChannelListGetDirty() == 0) return OpMenu_IOUnit_GetListEntry(opMenu_IOChannelRoot, reg);
  }
  return nullptr;
}

// Tries the three record kinds in a fixed order: static, manual override, menu node. The first one
// that matches the function picks the handler. A function with no handler for this kind ends in
// the error log below, except function 4 and the manual-override delete, which return -1 without
// logging.
int opMenuAct(OpMenuRequest* q, void* record) {
  const int fn = q->Function;
  OpStaticMenu* st = opMenu_AsStatic(record);
  OpMOMenu* mo = opMenu_AsMO(record);
  OpMenu* node = opMenu_AsMenu(record);
  switch (fn) {
    case 1:
      if (st) return opMenu_ReadStaticMenu(st, q->Reply, q->ReplyLength);
      if (mo) return OpMenu_ManualOverride_ReadMoMenu(mo, q->Reply, q->ReplyLength);
      if (node) return opMenu_ReadSingleData(node, q->Reply, q->ReplyLength);
      return -1;
    case 2:
      if (st) return opMenu_WriteStaticMenu(st, q->WriteData);
      if (mo) return OpMenu_ManualOverride_WriteMoMenu(mo, q->WriteData, opMenu_SerialSession());
      if (node) return opMenu_WriteSingleData(node, q->WriteData);
      return -1;
    case 4:
      if (mo) return OpMenu_ManualOverride_ReadMoEditMenu(mo, q->Reply, q->ReplyLength, opMenu_SerialSession());
      return -1;
    case 5:
      // A manual-override record has no long text: it answers an empty block.
      if (node || mo) return opMenu_ReadTextBlock(record, q->BlockIndex, q->Reply, q->ReplyLength);
      break;
    // Deletes only menu nodes. A manual-override record is refused without a log entry, while a
    // static record falls through to the error log.
    case 17:
      if (node) return opMenu_DeleteSingleData(node);
      if (mo) return -1;
      break;
    default: break;
  }
  OPLOG_ERR("Bad request cmd = 0x%02X.", fn);
  return -1;
}

}  // namespace

void OpMenu_SetSerialHooks(const OpMenuSerialHooks* hooks) { opMenu_SerialHookTable = hooks ? *hooks : OpMenuSerialHooks{}; }
const OpMenuSerialHooks* opMenu_SerialHooks() { return &opMenu_SerialHookTable; }

// The second parameter is unused. Returns -1 for a null request or a wrong StructId, 0 when Status
// ended at 1, and 1 otherwise.
int opMenu_SendOpMenuRequest(OpMenuRequest* q, int) {
  if (!q || q->StructId != OPMENU_REQUEST_STRUCT_ID) return -1;
  pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex);
  q->Status = 0;
  bool handled = false;
  void* record = opMenuFindRecord(q, &handled);
  if (!handled && record) {
    // ReplyLength accumulates, so before marks where this record's bytes start. The hidden counts
    // go into bytes 59 and 60 of that record, and only when at least 61 bytes were added. A
    // register outside the table gets 0 in both bytes.
    uint16_t before = q->ReplyLength ? *q->ReplyLength : 0;
    if (opMenuAct(q, record) == 0) {
      q->Status = 1;
      // Hidden neighbours of a menu node, so that the panel can step over them unread.
      if (q->Function == 1 && opMenu_AsMenu(record) && q->ReplyLength && *q->ReplyLength >= before + 61) {
        bool inTable = q->Register <= opMenu_HighestRegister;
        q->Reply[before + 59] = (uint8_t)(inTable ? opMenuCountHidden(q->Register, -1) : 0);
        q->Reply[before + 60] = (uint8_t)(inTable ? opMenuCountHidden(q->Register, +1) : 0);
      }
    }
  }
  pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex);
  // Status polls at 0xFF00 do not overwrite opMenu_LastRegister. The IO-channel check therefore
  // still sees the last register the panel was paging through.
  if (q->Register != 0xFF00) opMenu_LastRegister = q->Register;
  return q->Status == 1 ? 0 : 1;
}

// Zeroes the reply length before dispatch, since handlers add to it. The result is inverted from
// opMenu_SendOpMenuRequest: 1 on success, 0 on any failure.
int opMenu_OpCommCallback(int function, const uint8_t* data, int reg, int size, int block, uint8_t* reply,
                          uint16_t* replyLength, int user) {
  OpMenuRequest q{};
  q.StructId = OPMENU_REQUEST_STRUCT_ID;
  q.Function = function;
  q.Register = reg;
  q.Size = size;
  q.BlockIndex = block;
  q.WriteData = data;
  q.Reply = reply;
  q.ReplyLength = replyLength;
  if (replyLength) *replyLength = 0;
  return opMenu_SendOpMenuRequest(&q, user) == 0 ? 1 : 0;
}
