// The EXTDEVMAIL resource type: the records, their checks and writes, loading, backups and the
// cascade from a deleted recipient. The once-a-second processing is in ExtDevMail_Logic.cpp.
//
// A database row and the record change together: the row first, the record after the commit.
#include "ExtDevMail.h"

#include "BackupText.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "Recipient.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Tokenizer.h"

namespace {

// Records are indexed from 1 to EXTDEVMAIL_MAX, so entry 0 is never used; a null entry means a
// free slot.
ExtDevMail* extDevMail_Slots[EXTDEVMAIL_MAX + 1];
int extDevMail_TypeNumber = -1;

// The schema steps for the parameter bank: step 1 creates the table, and the entry with step 0
// ends the list. DeviceCount, Status, RcptCount, Cmd, WAccess and Cnt have no column here, which
// matches their PB_STORE_MEM or PB_STORE_NONE storage.
const TableUpdateStep extDevMail_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS EXTDEVMAIL ('i' INTEGER key, 'Identifier' TEXT, 'Active' INTEGER, 'DevTypeID' TEXT, "
     "'Language' TEXT, 'RcptList' BLOB, 'ScheduleType' INTEGER, 'PeriodOrDay' INTEGER, 'DelayOrHour' INTEGER, "
     "'LastMail' INTEGER, 'NextMail' INTEGER, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {0, nullptr, nullptr},
};

// Returns the raw slot with no range check; ExtDevMail_Get goes through the type's index checks
// instead.
void* extDevMail_Slot(int index) { return extDevMail_Slots[index]; }

void* extDevMail_Alloc(int index) { return ResourceSlot_New(extDevMail_Slots, index, EXTDEVMAIL_STRUCT_ID); }

// Gives back the nonzero status of ExtDevMail_IndexStatus when the slot cannot be released.
// Otherwise it frees the three owned buffers and then the record, and empties the slot.
int extDevMail_Free(int index) {
  int status = ExtDevMail_IndexStatus(index);
  if (status != 0) return status;
  ExtDevMail* m = extDevMail_Slots[index];
  free(m->RcptList);
  free(m->DeviceList);
  free(m->DeviceName);
  m->StructID = 0;
  free(m);
  extDevMail_Slots[index] = nullptr;
  return 0;
}

// A count of zero or less, or a null list, empties the recipient list. A new buffer is allocated
// only when the count changes, so an equal count reuses the old memory. If allocation fails, the
// list ends up empty, not stale.
void extDevMail_SetList(ExtDevMail* m, const int32_t* list, int count) {
  if (count <= 0 || !list) {
    free(m->RcptList);
    m->RcptList = nullptr;
    m->RcptCount = 0;
    return;
  }
  if (count != m->RcptCount) {
    auto* fresh = static_cast<int32_t*>(malloc(static_cast<size_t>(count) * sizeof(int32_t)));
    if (!fresh) {
      TVLOG_ERROR("Unable to allocate memory");
      free(m->RcptList);
      m->RcptList = nullptr;
      m->RcptCount = 0;
      return;
    }
    free(m->RcptList);
    m->RcptList = fresh;
  }
  memcpy(m->RcptList, list, static_cast<size_t>(count) * sizeof(int32_t));
  m->RcptCount = count;
}

// ExtDevMail_Write: the values of an item into the record.
void extDevMail_Apply(int index, const PutValue* v) {
  // Texts are cut to the smaller of the buffer and the keep limit. For example, an Identifier is
  // at most 30 characters even if the buffer could hold more. A null text is stored as an empty
  // string.
  ExtDevMail* m = ExtDevMail_Get(index);
  if (!m || !v) return;
  auto text = [&](char* out, size_t size, size_t keep) {
    snprintf(out, size < keep + 1 ? size : keep + 1, "%s", v->Value.Text ? v->Value.Text : "");
  };
  switch (v->ColumnId) {
    case EXTDEVMAIL_COL_IDENTIFIER: text(m->Identifier, sizeof m->Identifier, 30); break;
    case EXTDEVMAIL_COL_DEVTYPEID: text(m->DevTypeID, sizeof m->DevTypeID, 31); break;
    case EXTDEVMAIL_COL_LANGUAGE: text(m->Language, sizeof m->Language, 7); break;
    case EXTDEVMAIL_COL_RCPTLIST: extDevMail_SetList(m, static_cast<const int32_t*>(v->Value.Elements), v->Count); break;
    case EXTDEVMAIL_COL_ACTIVE: m->Active = v->Value.Int; break;
    case EXTDEVMAIL_COL_SCHEDULETYPE: m->ScheduleType = v->Value.Int; break;
    case EXTDEVMAIL_COL_PERIODORDAY: m->PeriodOrDay = v->Value.Int; break;
    case EXTDEVMAIL_COL_DELAYORHOUR: m->DelayOrHour = v->Value.Int; break;
    case EXTDEVMAIL_COL_LASTMAIL: m->LastMail = v->Value.Int; break;
    case EXTDEVMAIL_COL_NEXTMAIL: m->NextMail = v->Value.Int; break;
    case EXTDEVMAIL_COL_ACCESSLEVEL: m->AccessLevel = static_cast<uint32_t>(v->Value.Int); break;
    default: break;
  }
}

// Reads "=", an integer array of at most EXTDEVMAIL_MAX elements, then ";" (for example "=
// [3,5];"). It returns 0 on any other token, and then v is not changed.
int extDevMail_ParseIntArray(Tokenizer* tok, PutValue* v) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) return 0;
  int32_t* elements = nullptr;
  int count = 0;
  if (!PBReqCommon_ParseIntegerArray(tok, &elements, &count, EXTDEVMAIL_MAX)) return 0;
  t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, ";") != 0) return 0;
  v->Value.Elements = elements;
  v->Count = count;
  return 1;
}

// The lambda stores the code both in *code and in the item. It returns 0 only for PB_RESULT_OK, so
// every return here reports the result code the same way.
int extDevMail_Verify(PutRequestItem* item, int* code) {
  auto fail = [&](int c) {
    *code = c;
    if (item) item->ResultCode = c;
    return c == 0 ? 0 : -1;
  };
  if (!item) return fail(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  if (verb == PB_VERB_DELETE) {
    // Checked here rather than by the policy: a missing instance answers its index code first.
    const ExtDevMail* m = ExtDevMail_Get(item->Index);
    if (!m) return fail(PB_RESULT_INDEX);
    return fail(PBAccess_HasLevel(m->AccessLevel) ? PB_RESULT_OK : PB_RESULT_ACCESS);
  }
  // All verbs other than DELETE need at least one value.
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, EXTDEVMAIL_COL_ACCESSLEVEL, code) != 0) return fail(*code);
  int cmds = 0, values = 0;
  // Columns that are only computed or kept in memory are refused with code 21. LastMail and
  // NextMail are refused the same way except under RESTORE, so only a restore from backup can set
  // the mail times.
  for (const PutValue* v = item->Values; v; v = v->Next) {
    values++;
    switch (v->ColumnId) {
      case EXTDEVMAIL_COL_I: return fail(PB_RESULT_VALUES);
      case EXTDEVMAIL_COL_ACTIVE:
        if (v->Value.Int < 0 || v->Value.Int > 1) return fail(PB_RESULT_VALUES);
        break;
      case EXTDEVMAIL_COL_DEVICECOUNT:
      case EXTDEVMAIL_COL_STATUS:
      case EXTDEVMAIL_COL_RCPTCOUNT:
      case EXTDEVMAIL_COL_WACCESS:
      case EXTDEVMAIL_COL_CNT: return fail(21);
      case EXTDEVMAIL_COL_RCPTLIST: {
        const auto* e = static_cast<const int32_t*>(v->Value.Elements);
        for (int k = 0; k < v->Count; k++)
          if (Recipient_IndexStatus(e[k]) != 0) return fail(PB_RESULT_INDEX);
        break;
      }
      case EXTDEVMAIL_COL_LASTMAIL:
      case EXTDEVMAIL_COL_NEXTMAIL:
        if (verb != PB_VERB_RESTORE) return fail(21);
        break;
      case EXTDEVMAIL_COL_CMD:
        if (++cmds > 1) return fail(PB_RESULT_ACCESS);
        break;
      default: break;
    }
  }
  // A Cmd must be the request's only value and must come with the CMD verb.
  if (cmds && (values != 1 || verb != PB_VERB_CMD)) return fail(PB_RESULT_VALUES);
  bool type = ResourceType_HasValue(item, EXTDEVMAIL_COL_SCHEDULETYPE);
  bool period = ResourceType_HasValue(item, EXTDEVMAIL_COL_PERIODORDAY);
  bool delay = ResourceType_HasValue(item, EXTDEVMAIL_COL_DELAYORHOUR);
  if (verb == PB_VERB_NEW && (!ResourceType_HasValue(item, EXTDEVMAIL_COL_DEVTYPEID) || !type || !period || !delay))
    return fail(PB_RESULT_MISSING);
  // The three schedule fields go together: a request that sets any of them must set all three, and
  // NEW must set them along with DevTypeID.
  if ((type || period || delay) && !(type && period && delay)) return fail(PB_RESULT_MISSING);
  if (type) {
    int s = ResourceType_FindValue(item, EXTDEVMAIL_COL_SCHEDULETYPE)->Value.Int;
    int p = ResourceType_FindValue(item, EXTDEVMAIL_COL_PERIODORDAY)->Value.Int;
    int d = ResourceType_FindValue(item, EXTDEVMAIL_COL_DELAYORHOUR)->Value.Int;
    // Type 0 needs PeriodOrDay of at least 3600 and a non-negative DelayOrHour. Type 1 needs
    // PeriodOrDay from 0 to 30 and DelayOrHour from 0 to 23; for example, 1/15/8 passes and 1/31/8
    // fails. Any other type fails.
    bool ok = s == 0 ? p >= 3600 && d >= 0 : s == 1 ? p >= 0 && p <= 30 && d >= 0 && d <= 23 : false;
    if (!ok) return fail(PB_RESULT_VALUES);
  }
  return fail(PB_RESULT_OK);
}

// A caller's identifier of 32 characters or more is refused with code 19 before any slot is taken.
int extDevMail_New(PutRequestItem* item, int* code) {
  auto done = [&](int c) {
    *code = item->ResultCode = c;
    return c == 0 ? 0 : -1;
  };
  const PutValue* given = ResourceType_FindValue(item, EXTDEVMAIL_COL_IDENTIFIER);
  if (given && given->Value.Text && strlen(given->Value.Text) >= 32) return done(19);
  // A result of 0 means no free slot, since slot 0 is never handed out.
  int slot = ResourceType_FreeSlot(&ExtDevMail_Type);
  if (!slot) {
    TVLOG_ERROR("Rcipient resource is full!");
    return done(PB_RESULT_CREATE);
  }
  auto* m = static_cast<ExtDevMail*>(extDevMail_Alloc(slot));
  if (!m) return done(PB_RESULT_CREATE);
  const bool own = given && given->Value.Text && *given->Value.Text;
  if (own) {
    snprintf(m->Identifier, 31, "%s", given->Value.Text);
  } else {
    // Without an identifier from the caller, it tries the name "EDM" plus the slot number, then
    // that name with "_0" to "_999" appended. For slot 7 that is EDM7, then EDM7_0 and so on. If
    // all 1001 names are taken, it releases the slot and fails.
    char text[32];
    snprintf(text, sizeof text, "EDM%i", slot);
    for (int counter = 0; ExtDevMail_FindByIdentifier(text) >= 0; counter++) {
      if (counter >= 1000) {
        extDevMail_Free(slot);
        return done(PB_RESULT_CREATE);
      }
      snprintf(text, sizeof text, "EDM%i_%i", slot, counter);
    }
    snprintf(m->Identifier, sizeof m->Identifier, "%s", text);
  }
  // Passes the final identifier to ResourceType_WriteNew. The column number is 0 when the caller's
  // own identifier is kept, so the generated name is applied only when one was made here.
  const ResourceGivenValue name[] = {{own ? 0 : EXTDEVMAIL_COL_IDENTIFIER, m->Identifier, given != nullptr}, {}};
  if (ResourceType_WriteNew(&ExtDevMail_Type, slot, item, PB_ALLOC_POOL, name, nullptr, nullptr,
                            own ? 0 : EXTDEVMAIL_COL_IDENTIFIER) != 0) {
    // The database write failed, so the slot is released and the item gets no index.
    extDevMail_Free(slot);
    item->Index = 0;
    return done(PB_RESULT_CREATE);
  }
  item->Identifier = m->Identifier;
  // A new record's schedule has to be worked out again by the once-a-second processing.
  ExtDevMail_PriodIsDirty(slot);
  return done(PB_RESULT_OK);
}

// Every edit marks the schedule dirty, even one that touches no schedule field.
int extDevMail_Edit(PutRequestItem* item, int* code) {
  if (!item->Values) {
    *code = item->ResultCode = PB_RESULT_FAILED;
    return -1;
  }
  if (ResourceType_ExecEdit(&ExtDevMail_Type, item, code, nullptr) != 0) {
    *code = item->ResultCode = PB_RESULT_FAILED;
    return -1;
  }
  ExtDevMail_PriodIsDirty(item->Index);
  item->ResultCode = *code;
  return 0;
}

// Any failure other than a bad index is reported as PB_RESULT_FAILED.
int extDevMail_Delete(PutRequestItem* item, int* code) {
  int rc = ResourceType_ExecDelete(&ExtDevMail_Type, item, code, nullptr);
  if (rc != 0 && *code != PB_RESULT_INDEX) *code = PB_RESULT_FAILED;
  item->ResultCode = *code;
  return *code == 0 ? 0 : -1;
}

// The result is whatever code ResourceType_ExecRestore leaves in *code.
int extDevMail_Restore(PutRequestItem* item, int* code) {
  ResourceType_ExecRestore(&ExtDevMail_Type, item, code, nullptr);
  item->ResultCode = *code;
  return *code == 0 ? 0 : -1;
}

// TEST_MSG mails at once, whatever the schedule; its result is the outcome of the queuing (0
// when every recipient's mail was queued, 11 otherwise), which the mail's Status also shows.
int extDevMail_Cmd(PutRequestItem* item, int* code) {
  auto done = [&](int c) {
    *code = item->ResultCode = c;
    return c == 0 ? 0 : -1;
  };
  const PutValue* cmd = item->Values;
  if (!cmd || cmd->ColumnId != EXTDEVMAIL_COL_CMD) return done(10);
  ExtDevMail* m = ExtDevMail_Get(item->Index);
  if (!m) return done(PB_RESULT_INDEX);
  if (!cmd->Value.Text || strcmp(cmd->Value.Text, "TEST_MSG") != 0) return done(10);
  // LastMail is cleared so that a nonzero value after the call shows that the processing queued a
  // mail. When nothing went out, the earlier time is put back so the schedule is unchanged.
  int32_t before = m->LastMail;
  m->LastMail = 0;
  extDevMail_ProcessMail(item->Index, true);
  bool sent = m->LastMail != 0;
  if (!sent) m->LastMail = before;
  // An inactive mail sends nothing, as asked: that is no failure of the command.
  return done(sent || m->Status == EXTDEVMAIL_INACTIVE ? 0 : 11);
}

// Integer results that are not fields of the record go through one static variable. A pointer to
// it is valid only until the next such call.
const void* extDevMail_GetValue(int index, int column, int* status) {
  static int32_t scratch;
  ExtDevMail* m = ResourceType_ValueTarget<ExtDevMail_Get>(index, EXTDEVMAIL_MAX, status);
  if (!m) return nullptr;
  switch (column) {
    case EXTDEVMAIL_COL_I: scratch = index; return &scratch;
    case EXTDEVMAIL_COL_IDENTIFIER: return m->Identifier;
    case EXTDEVMAIL_COL_ACTIVE: return &m->Active;
    case EXTDEVMAIL_COL_DEVTYPEID: return m->DevTypeID;
    // DeviceCount is worked out on each read from the device hooks. It is 0 when either hook is
    // missing or the DevTypeID has no definition.
    case EXTDEVMAIL_COL_DEVICECOUNT: {
      const ExtDevMailDeps& d = ExtDevMail_Devices();
      int def = d.FindDefinition ? d.FindDefinition(m->DevTypeID) : -1;
      m->DeviceCount = def >= 0 && d.UsageCount ? d.UsageCount(def) : 0;
      return &m->DeviceCount;
    }
    case EXTDEVMAIL_COL_STATUS: return &m->Status;
    case EXTDEVMAIL_COL_LANGUAGE: return m->Language;
    case EXTDEVMAIL_COL_RCPTCOUNT: return &m->RcptCount;
    // The list column returns the whole record, which extDevMail_Print uses to format RcptList.
    case EXTDEVMAIL_COL_RCPTLIST: return m;
    case EXTDEVMAIL_COL_SCHEDULETYPE: return &m->ScheduleType;
    case EXTDEVMAIL_COL_PERIODORDAY: return &m->PeriodOrDay;
    case EXTDEVMAIL_COL_DELAYORHOUR: return &m->DelayOrHour;
    case EXTDEVMAIL_COL_LASTMAIL: return &m->LastMail;
    case EXTDEVMAIL_COL_NEXTMAIL: return &m->NextMail;
    case EXTDEVMAIL_COL_ACCESSLEVEL: return &m->AccessLevel;
    case EXTDEVMAIL_COL_WACCESS: scratch = PBAccess_HasLevel(m->AccessLevel); return &scratch;
    default: return nullptr;
  }
}

// Formats the list as "[3,5]", or "[]" for an empty list, and returns the number of characters
// written.
int extDevMail_PrintList(const ExtDevMail* m, char* out, size_t room) {
  int n = PBReqReply_Format(out, room, 0, "[");
  for (int k = 0; k < m->RcptCount; k++) n += PBReqReply_Format(out, room, n, k ? ",%d" : "%d", m->RcptList[k]);
  return n + PBReqReply_Format(out, room, n, "]");
}

int extDevMail_Print(int index, int column, int kind, const void* value, char* out, size_t room, bool json) {
  const ExtDevMail* m = ExtDevMail_Get(index);
  if (!m || !out) return 0;
  // RcptList is formatted here, with its key first in JSON output. Cmd is never stored, so it
  // prints as empty. All other columns use the shared formatter.
  if (column == EXTDEVMAIL_COL_RCPTLIST) {
    int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", "RcptList") : 0;
    return n + extDevMail_PrintList(m, out + n, room - n);
  }
  if (column == EXTDEVMAIL_COL_CMD) {
    out[0] = '\0';
    return 0;
  }
  return ResourceType_PrintColumn(&ExtDevMail_Type, index, column, kind, value, out, room, json);
}
int extDevMail_PrintJson(int index, int column, int kind, const void* value, char* out, size_t room) {
  return extDevMail_Print(index, column, kind, value, out, room, true);
}
int extDevMail_PrintFlat(int index, int column, int kind, const void* value, char* out, size_t room) {
  return extDevMail_Print(index, column, kind, value, out, room, false);
}

// Only the low 16 bits of column name the column. Only RcptList is handled here; it is written as
// "=[];" when empty or as "=[3, 5];". Any other column gives -1 and an empty string.
int extDevMail_BackupData(int rowIndex, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  const ExtDevMail* m = ExtDevMail_Get(rowIndex);
  out[0] = '\0';
  if (!m || static_cast<int>(column & 0xffff) != EXTDEVMAIL_COL_RCPTLIST) return -1;
  if (m->RcptCount == 0) return Backup_Append(out, room, 0, "=[];");
  int n = Backup_Append(out, room, 0, "=[%d", m->RcptList[0]);
  for (int k = 1; k < m->RcptCount; k++) n = Backup_Append(out, room, n, ", %d", m->RcptList[k]);
  return Backup_Append(out, room, n, "];");
}

// Applies extDevMail_Updates to the EXTDEVMAIL table. It returns -1 without a database and
// otherwise the SQLite result code.
int extDevMail_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  int rc = DBInterf_UpdateTable(db, "EXTDEVMAIL", extDevMail_Updates);
  if (rc != SQLITE_OK) TVLOG_ERROR("sqlite error: %d.", rc);
  return rc;
}


// When a recipient is deleted, ExtDevMail_UnlinkRecipient adds the edits that take it out of every
// list.
const ResourceDependant extDevMail_Dependants[] = {
    {RES_REF_RECIPIENT, ExtDevMail_UnlinkRecipient, nullptr},
    {0, nullptr, nullptr},
};

// All columns but RcptList carry backup flag A; RcptList carries flag B and its own parser.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;

// NEW needs operator level, every other verb but RESTORE the instance's level (DELETE in verify).
constexpr ResourceAccessPolicy extDevMail_Access = {{ResourceAccess::Row, ResourceAccess::Operator,
                                                     ResourceAccess::Open, ResourceAccess::Row,
                                                     ResourceAccess::Open, ResourceAccess::Row,
                                                     ResourceAccess::Row}};

}  // namespace

// Column defaults: a new mail is active, has access level 50 and uses the language "def".
const ColumnDef ExtDevMail_Columns[] = {
    PB_Column(EXTDEVMAIL_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("EDM"), A),
    PB_Column(EXTDEVMAIL_COL_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(EXTDEVMAIL_COL_DEVTYPEID, "DevTypeID", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(EXTDEVMAIL_COL_DEVICECOUNT, "DeviceCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_LANGUAGE, "Language", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("def"), A),
    PB_Column(EXTDEVMAIL_COL_RCPTCOUNT, "RcptCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_RCPTLIST, "RcptList", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(nullptr),
              PB_COLFLAG_BACKUP_B, nullptr, extDevMail_ParseIntArray),
    PB_Column(EXTDEVMAIL_COL_SCHEDULETYPE, "ScheduleType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_PERIODORDAY, "PeriodOrDay", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_DELAYORHOUR, "DelayOrHour", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_LASTMAIL, "LastMail", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_NEXTMAIL, "NextMail", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(EXTDEVMAIL_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(EXTDEVMAIL_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(EXTDEVMAIL_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// A const object at namespace scope has internal linkage unless it is declared extern. This
// declaration gives the definition below external linkage and lets the table above refer to it.
extern const ResourceTypeDesc ExtDevMail_Type;
// The type's work in the application motor's second.
constexpr ResourceSecondWork extDevMail_PerSecond[] = {
    {.Step = ResourceSecondStep::Mails, .Order = 1, .Run = ExtDevMail_Update},
    {},
};

const ResourceTypeDesc ExtDevMail_Type = {
    .Keyword = "EXTDEVMAIL",
    .Columns = ExtDevMail_Columns,
    .Capacity = EXTDEVMAIL_MAX,
    .StructId = EXTDEVMAIL_STRUCT_ID,
    .Slots = {.Get = extDevMail_Slot, .Alloc = extDevMail_Alloc, .Free = extDevMail_Free, .Apply = extDevMail_Apply},
    .GetValue = extDevMail_GetValue,
    .PrintJson = extDevMail_PrintJson,
    .PrintFlat = extDevMail_PrintFlat,
    .Updates = extDevMail_Updates,
    .BackupData = extDevMail_BackupData,
    .Access = extDevMail_Access,
    .AccessLevelColumn = EXTDEVMAIL_COL_ACCESSLEVEL,
    .Ref = {.RefType = 0,
            .TypeName = "ExtDevMail",
            .GetParent = nullptr,
            .ParsePath = nullptr,
            .BelongsTo = nullptr,
            .Dependants = extDevMail_Dependants,
            .CascadeOrder = RES_CASCADE_EXTDEVMAIL},
    .PutEdit = extDevMail_Edit,
    .PutVerify = extDevMail_Verify,
    .PutNew = extDevMail_New,
    .PutDelete = extDevMail_Delete,
    .PutCmd = extDevMail_Cmd,
    .PutRestore = extDevMail_Restore,
    .Own = {.CheckTableHandler = extDevMail_CheckTable},
    .PerSecond = extDevMail_PerSecond,
};
RESOURCE_TYPE_TIMED(ExtDevMail_Type);

// Empties slots 1 to EXTDEVMAIL_MAX before the type is registered. It returns the type number from
// the parameter bank.
int ExtDevMail_Init() {
  for (int i = 1; i <= EXTDEVMAIL_MAX; i++) extDevMail_Free(i);
  extDevMail_TypeNumber = ParBank_RegisterResourceType(&ExtDevMail_Type);
  return extDevMail_TypeNumber;
}

int ExtDevMail_IndexStatus(int index) { return ResourceType_IndexStatus(&ExtDevMail_Type, index); }
ExtDevMail* ExtDevMail_Get(int index) { return static_cast<ExtDevMail*>(ResourceType_Object(&ExtDevMail_Type, index)); }

// A linear scan that returns the first slot with an exactly matching identifier, or -1 when none
// matches or identifier is null.
int ExtDevMail_FindByIdentifier(const char* identifier) {
  if (!identifier) return -1;
  for (int i = 1; i <= EXTDEVMAIL_MAX; i++) {
    const ExtDevMail* m = ExtDevMail_Get(i);
    if (m && strcmp(m->Identifier, identifier) == 0) return i;
  }
  return -1;
}

// For each mail listing the recipient, it queues an EDIT with the list minus the first match only;
// [4,9,4] without 4 becomes [9,4]. Each item is linked after *chain and becomes the new tail, so
// *chain must point to an existing item. It returns 0 and stops at the first item that cannot be
// built.
int ExtDevMail_UnlinkRecipient(int recipient, PutRequestItem** chain) {
  for (int i = 1; i <= EXTDEVMAIL_MAX; i++) {
    const ExtDevMail* m = ExtDevMail_Get(i);
    if (!m) continue;
    int at = -1;
    for (int k = 0; k < m->RcptCount && at < 0; k++)
      if (m->RcptList[k] == recipient) at = k;
    if (at < 0) continue;
    std::vector<int32_t> kept;
    for (int k = 0; k < m->RcptCount; k++)
      if (k != at) kept.push_back(m->RcptList[k]);
    PutRequestItem* item = ResourceType_NewItem(&ExtDevMail_Type, i, PB_VERB_EDIT);
    PutArrayArg arg{kept.data(), static_cast<int32_t>(kept.size())};
    if (!item || !PBReqPutParser_AddValueToRequest(item, EXTDEVMAIL_COL_RCPTLIST, PB_ALLOC_POOL, &arg)) return 0;
    // The queued item carries this type's NEW and EDIT handlers.
    item->PutTemplateNew = extDevMail_New;
    item->PutTemplateEdit = extDevMail_Edit;
    (*chain)->Next = item;
    *chain = item;
  }
  return 1;
}
