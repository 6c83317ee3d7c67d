// The REFRES resource type. A row and its record change together, the row first, the record
// after the commit; PropString lives in the row only.
#include "ReferenceResource.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Alarm.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "FileRes.h"
#include "Log.h"
#include "Mutex.h"
#include "OverviewObject.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "PBUtils.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Summary.h"
#include "SummaryRow.h"
#include "TemplateRef.h"
#include "Tokenizer.h"

// Declared ahead of its definition at the end of the file because the helpers below reach the
// records through the type descriptor.
extern const ResourceTypeDesc ReferenceResource_Type;

namespace {

// Indexed 1..REFRES_MAX with element 0 unused. Allocation, release and CopyRow take refRes_Mutex.
ReferenceResource* refRes_Slots[REFRES_MAX + 1];
// Holds the number from ParBank_RegisterResourceType; it stays -1 until ReferenceResource_Init
// runs.
int refRes_TypeNumber = -1;
// Guards slot replacement and release, and the whole-record copy in ReferenceResource_CopyRow.
pthread_mutex_t refRes_Mutex = PTHREAD_MUTEX_INITIALIZER;

// Parent kinds and presentation codes of the rows.
constexpr int refRes_ParentSummaryRow = 8;
constexpr int refRes_ParentOverviewObject = 15;
// A folder row's parent is another REFRES row. The chain ends at a row with ParentType 113 or 115.
constexpr int refRes_ParentFolder = 22;
constexpr int refRes_ResOverview = 14;
constexpr int refRes_ResSummary = 20;
// Images share the code 102 with OVERVIEWOBJECT_RES_IMAGE.
constexpr int refRes_ResImage = 102;
constexpr int refRes_PropAlarm = 111;
// The 'Alarm' rewrite of a template: the text it works on, and the room of the rewritten text.
constexpr int refRes_AlarmRoom = 16384;
// The room handed to PBUtils_SetKeyValue, which stays below refRes_AlarmRoom.
constexpr unsigned refRes_AlarmReplaceRoom = 16127;
// A PropString that passed TemplateRef_TextFits is shorter than the replace room, so the rewrite
// has space left for the alarm path.
static_assert(TEMPLATEREF_TEXT_MAX < static_cast<int>(refRes_AlarmReplaceRoom),
              "a kept text leaves room for its alarm path");

// What the item being parsed during a template restore has given so far (-1: not yet); set back
// as each item starts.
int refRes_PendingParentType = -1;
int refRes_PendingResType = -1;
// Read only by refRes_ParsePropString, to decide whether the 'Alarm' rewrite applies.
int refRes_PendingPropType = -1;
// Paths of ParentIndex and ResIndex that wait for the item's ParentType or ResType.
TemplateRefs refRes_Refs{REFRES_PENDING_REF, TemplateRef_ResolveByRef, {}};

// Holds refRes_Mutex for the scope of the object.
struct refRes_Lock : MutexGuard {
  refRes_Lock() : MutexGuard(&refRes_Mutex) {}
};

// Step 2 turns every old ParentRow into ParentIndex with ParentType 0, which step 3 then sets to
// 8, the summary-row parent kind. Step 4 turns a ResType of 0 into 20. The {0} entry ends the
// list.
const TableUpdateStep refRes_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS REFRES ('i' INTEGER key, 'ParentRow' INTEGER, 'ResType' INTEGER, 'ResIndex' INTEGER, "
     "'ResIdentifier' TEXT, 'PropType' INTEGER, 'PropString' TEXT, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE REFRES RENAME TO REFRES2;CREATE TABLE REFRES ('i' INTEGER PRIMARY KEY, 'ParentType' INTEGER, "
     "'ParentIndex' INTEGER, 'ResType' INTEGER, 'ResIndex' INTEGER, 'PropType' INTEGER, 'PropString' TEXT, "
     "'AccessLevel' INTEGER);INSERT INTO REFRES (i, ParentType, ParentIndex, ResType, ResIndex, PropType, PropString, "
     "AccessLevel) SELECT i, 0,          ParentRow,   ResType, ResIndex, PropType, PropString, AccessLevel FROM "
     "REFRES2;DROP TABLE REFRES2;",
     nullptr},
    {3, "UPDATE REFRES SET ParentType=8 WHERE ParentType=0;", nullptr},
    {4, "UPDATE REFRES SET ParentType = 20 WHERE ParentType = 0;UPDATE REFRES SET ResType    = 20 WHERE ResType    = 0;",
     nullptr},
    {0, nullptr, nullptr},
};

// Goes through the type descriptor. Callers treat a null result as no record at that index.
ReferenceResource* refRes_Get(int index) {
  return static_cast<ReferenceResource*>(ResourceType_Object(&ReferenceResource_Type, index));
}
// Has no range check, so the index must already lie in 0..REFRES_MAX.
void* refRes_Slot(int index) { return refRes_Slots[index]; }

// No release routine is passed, since the record owns no heap text; PropString is kept only in the
// row.
void* refRes_Alloc(int index) { return ResourceSlot_Replace<refRes_Lock>(refRes_Slots, index, REFRES_STRUCT_ID); }

// Releases only a valid slot (status 0) and returns any other status unchanged.
int refRes_Free(int index) {
  int status = ReferenceResource_IndexStatus(index);
  if (status != 0) return status;
  ResourceSlot_Release<refRes_Lock>(refRes_Slots[index]);
  return 0;
}

// PropString has no case because the record does not hold it. i, WAccess and Cnt fall to default
// as well.
void refRes_Apply(int index, const PutValue* v) {
  ReferenceResource* r = refRes_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case REFRES_COL_PARENTTYPE: r->ParentType = v->Value.Int; break;
    case REFRES_COL_PARENTINDEX: r->ParentIndex = v->Value.Int; break;
    case REFRES_COL_RESTYPE: r->ResType = v->Value.Int; break;
    case REFRES_COL_RESINDEX: r->ResIndex = v->Value.Int; break;
    case REFRES_COL_PROPTYPE: r->PropType = v->Value.Int; break;
    case REFRES_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

int refRes_Answer(PutRequestItem* item, int* result, int code) { return ResourceType_Answer(item, result, code); }

// An overview-object parent takes its page's application. Any other parent kind is looked up as a
// summary row index.
int refRes_ParentApp(int parentType, int parentIndex) {
  if (parentType == refRes_ParentOverviewObject) return OverviewObject_GetAppIndex(parentIndex);
  return SummaryRow_GetAppIndex(parentIndex);
}

// True when following the stored parents up from folder 'from' meets row 'index' (an EDIT that
// would hang a folder below itself). The walk ends after REFRES_MAX steps.
bool refRes_IsBelow(int from, int index) {
  for (int c = from, steps = 0; c > 0 && steps <= REFRES_MAX; steps++) {
    if (c == index) return true;
    const ReferenceResource* r = refRes_Get(c);
    if (!r || r->ParentType != refRes_ParentFolder) return false;
    c = r->ParentIndex;
  }
  return false;
}

// Types 1..6, 14, 20 and every code from 100 on are always admitted. Type 7 is admitted only
// outside a templated restore.
bool refRes_TypeAdmitted(int t, bool templated) {
  if ((t >= 1 && t <= 6) || t == refRes_ResOverview || t == refRes_ResSummary || t >= 100) return true;
  return t == 7 && !templated;
}

// Builds the effective parent and resource from the stored record for an edit and from 0 for a
// creation. Written values then override them and are checked against the parent kind: root rows,
// folder rows, and references under summary rows or overview objects.
int refRes_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return refRes_Answer(item, result, code); };
  int code = PB_RESULT_OK;
  const uint32_t verb = item->Verb;
  // A DELETE answers OK at once.
  if (verb == PB_VERB_DELETE) return fail(PB_RESULT_OK);
  const bool restoring = verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW;
  const bool templ = System_IsTemplateRestoreRunning() != 0;
  int parentType = 0, parentIndex = 0, resType = 0, resIndex = 0;
  if (!restoring && verb != PB_VERB_NEW) {
    const ReferenceResource* r = refRes_Get(item->Index);
    if (!r) return fail(PB_RESULT_ACCESS);
    parentType = r->ParentType;
    parentIndex = r->ParentIndex;
    resType = r->ResType;
    resIndex = r->ResIndex;
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, REFRES_COL_ACCESSLEVEL, &code) != 0) return fail(code);
  // ParentType and ResType are read before the loop, so ParentIndex and ResIndex settle with the
  // item's types wherever those stand in the block.
  if (const PutValue* t = ResourceType_FindValue(item, REFRES_COL_PARENTTYPE)) parentType = t->Value.Int;
  if (const PutValue* t = ResourceType_FindValue(item, REFRES_COL_RESTYPE)) resType = t->Value.Int;
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case REFRES_COL_I: return fail(PB_RESULT_VALUES);
      case REFRES_COL_WACCESS:
      case REFRES_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      case REFRES_COL_PARENTTYPE: {
        int t = v->Value.Int;
        // Only the parent kinds 8, 15, 22, 113 and 115 are accepted.
        if (t != refRes_ParentSummaryRow && t != refRes_ParentOverviewObject && t != refRes_ParentFolder && t != 113 &&
            t != 115)
          return fail(PB_RESULT_VALUES);
        break;
      }
      case REFRES_COL_PARENTINDEX:
        // An unresolved parent path answers MISSING. A resolved one must give an index of 1 or
        // more. A plain number falls to default and is kept as written.
        switch (TemplateRef_Settle(&refRes_Refs, v, parentType)) {
          case TemplateRefState::Unresolved: return fail(PB_RESULT_MISSING);
          case TemplateRefState::Resolved:
            if (v->Value.Int < 1) return fail(PB_RESULT_MISSING);
            break;
          default: break;
        }
        parentIndex = v->Value.Int;
        break;
      case REFRES_COL_RESTYPE:
        if (!refRes_TypeAdmitted(v->Value.Int, restoring && templ)) return fail(PB_RESULT_VALUES);
        break;
      case REFRES_COL_PROPSTRING:
        if (!TemplateRef_TextFits(v)) return fail(PB_RESULT_TOO_LONG);
        break;
      case REFRES_COL_RESINDEX:
        // An unresolved ResIndex answers UNRESOLVED rather than the MISSING that ParentIndex
        // answers.
        if (TemplateRef_Settle(&refRes_Refs, v, resType) == TemplateRefState::Unresolved)
          return fail(PB_RESULT_UNRESOLVED);
        resIndex = v->Value.Int;
        break;
      default: break;
    }
  }
  // A NEW or restore must carry ParentType, ParentIndex and ResType.
  if ((verb == PB_VERB_NEW || restoring) &&
      !(ResourceType_HasValue(item, REFRES_COL_PARENTTYPE) && ResourceType_HasValue(item, REFRES_COL_PARENTINDEX) &&
        ResourceType_HasValue(item, REFRES_COL_RESTYPE)))
    return fail(PB_RESULT_MISSING);

  // A root row needs ParentIndex 0, ResIndex 0 and ResType one below its ParentType. Example:
  // ParentType 113 with ResType 112 passes, and with 114 it answers VALUES.
  if (parentType == 113 || parentType == 115) {
    const bool root = parentIndex == 0 && resIndex == 0 && resType == parentType - 1;
    return fail(root ? PB_RESULT_OK : PB_RESULT_VALUES);
  }
  if (parentType == refRes_ParentFolder) {
    const bool all = restoring && System_IsRestoringAll();
    // While a whole backup is restored, a parent with a higher index may not be loaded yet. Its
    // check is left to refRes_PostInit.
    if (all && parentIndex > item->Index) {
      TVLOG_INFO("Restoring all: Can not check parent RefRes index, parentIndex > Index!");
    } else {
      // The parent must be a folder row whose chain reaches a root;
      // ReferenceResource_IsChainFolder decides.
      if (!ReferenceResource_IsChainFolder(all, parentIndex)) {
        TVLOG_DEBUG("Not Resource Chain! ParentType: %d ParentIndex: %d", parentType, parentIndex);
        return fail(PB_RESULT_INDEX);
      }
      // A folder hung below itself would leave a ring that no walk gets out of.
      if (verb == PB_VERB_EDIT && refRes_IsBelow(parentIndex, item->Index)) {
        TVLOG_DEBUG("RefRes %d would become its own ancestor through %d!", item->Index, parentIndex);
        return fail(PB_RESULT_INDEX);
      }
    }
    // Under a folder, a nonzero ResIndex must name a valid overview (14) or summary (20). Any
    // other type answers INDEX. ResIndex 0 passes with any type.
    if (resIndex != 0) {
      if (resType == refRes_ResOverview) {
        if (ParBank_GetIndexStatus(RES_TYPE_OVERVIEW, resIndex) != 0) {
          TVLOG_DEBUG("Overview_Check(%d) != 0!", resIndex);
          return fail(PB_RESULT_INDEX);
        }
      } else if (resType == refRes_ResSummary) {
        if (Summary_Check(resIndex) != 0) {
          TVLOG_DEBUG("Summary_Check(%d) != 0!", resIndex);
          return fail(PB_RESULT_INDEX);
        }
      } else {
        TVLOG_DEBUG("Unknown resource: %d, index: %d!", resType, resIndex);
        return fail(PB_RESULT_INDEX);
      }
    }
    return fail(PB_RESULT_OK);
  }
  // References of summary rows and overview objects.
  int app = refRes_ParentApp(parentType, parentIndex);
  if (app < 1) return fail(PB_RESULT_FAILED);
  if (resIndex != 0) {
    // Types 1..7 and 20 must belong to the parent's application, and an image must be a valid
    // file. Other codes below 100 are refused, while codes of 100 and above pass unchecked.
    if ((resType >= 1 && resType <= 7) || resType == refRes_ResSummary) {
      if (Resource_BelongsTo(resType, resIndex, app) != 1) return fail(PB_RESULT_NOT_IN_APP);
    } else if (resType == refRes_ResImage) {
      if (FileRes_IndexStatus(resIndex) != 0) {
        TVLOG_DEBUG("Image resource: %d, index: %d!", resType, resIndex);
        return fail(PB_RESULT_INDEX);
      }
    } else if (resType < 100) {
      TVLOG_DEBUG("Unknown resource: %d, index: %d!", resType, resIndex);
      return fail(PB_RESULT_VALUES);
    }
  }
  return fail(PB_RESULT_OK);
}

// On success it returns the new slot index. Every failure zeroes item->Index. ResType is not
// looked at here because Verify requires it.
int refRes_New(PutRequestItem* item, int* result) {
  auto fail = [&](int code) {
    item->Index = 0;
    return refRes_Answer(item, result, code);
  };
  const PutValue* parentType = ResourceType_FindValue(item, REFRES_COL_PARENTTYPE);
  const PutValue* parentIndex = ResourceType_FindValue(item, REFRES_COL_PARENTINDEX);
  if (!parentType || !parentIndex) return fail(PB_RESULT_MISSING);
  // FreeSlot gives 0 when no slot is free.
  int index = ResourceType_FreeSlot(&ReferenceResource_Type);
  if (!index || !refRes_Alloc(index)) return fail(PB_RESULT_CREATE);
  // A failed write empties the freshly allocated slot, so no record is left without a row.
  if (ResourceType_WriteNew(&ReferenceResource_Type, index, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) != 0) {
    refRes_Free(index);
    return fail(PB_RESULT_FAILED);
  }
  // Called after each successful New and Edit, and after a Delete that answers OK.
  OpMenu_UpdateIsDirty();
  refRes_Answer(item, result, PB_RESULT_OK);
  return index;
}

// Any failure is answered with -1.
int refRes_Edit(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  if (ResourceType_ExecEdit(&ReferenceResource_Type, item, &code, nullptr) != 0) return refRes_Answer(item, result, -1);
  OpMenu_UpdateIsDirty();
  return refRes_Answer(item, result, PB_RESULT_OK);
}

int refRes_Delete(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  // A failure keeps the INDEX code; every other failure code becomes -1.
  if (ResourceType_ExecDelete(&ReferenceResource_Type, item, &code, nullptr) != 0 && code != PB_RESULT_INDEX)
    code = -1;
  if (code == PB_RESULT_OK) OpMenu_UpdateIsDirty();
  return refRes_Answer(item, result, code);
}

int refRes_Restore(PutRequestItem* item, int* result) {
  // Unlike New, Edit and Delete, a restore does not call OpMenu_UpdateIsDirty.
  if (!item->Values) return refRes_Answer(item, result, PB_RESULT_FAILED);
  int code = PB_RESULT_OK;
  ResourceType_ExecRestore(&ReferenceResource_Type, item, &code, nullptr);
  return refRes_Answer(item, result, code);
}

// Returns pointers into the record, with i and WAccess served through the static scratch variable.
// PropString has no case and gives null because the record does not hold it. WAccess here reflects
// only the access-level check.
const void* refRes_GetValue(int index, int columnId, int* status) {
  static int32_t scratch;
  const ReferenceResource* r = ResourceType_ValueTarget<refRes_Get>(index, REFRES_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case REFRES_COL_I: scratch = index; return &scratch;
    case REFRES_COL_PARENTTYPE: return &r->ParentType;
    case REFRES_COL_PARENTINDEX: return &r->ParentIndex;
    case REFRES_COL_RESTYPE: return &r->ResType;
    case REFRES_COL_RESINDEX: return &r->ResIndex;
    case REFRES_COL_PROPTYPE: return &r->PropType;
    case REFRES_COL_ACCESSLEVEL: return &r->AccessLevel;
    case REFRES_COL_WACCESS:
      scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel));
      return &scratch;
    default: return nullptr;
  }
}

// The 'Alarm' property of a value reference in template form: the alarm's path in single quotes.
int refRes_AlarmProps(const char* text, int templateApp, char* out, size_t room) {
  // The rewrite works in a buffer of its own; a text that does not fit it whole is an error.
  std::unique_ptr<char[]> work(new char[refRes_AlarmRoom]);
  // snprintf reports the full length, so a length at or above the room means the text was cut.
  if (snprintf(work.get(), refRes_AlarmRoom, "%s", text) >= refRes_AlarmRoom) return -1;
  if (char* alarm = PBUtils_GetKeyValue(work.get(), "'Alarm'", refRes_AlarmRoom - 1)) {
    int index = 0;
    char tail;
    bool number = sscanf(alarm, "%d%c", &index, &tail) == 1;
    free(alarm);
    // An index outside the alarm range (-2) is refused. Every other status goes on to the path
    // lookup.
    if (!number || Alarm_IndexStatus(index) == -2) return -1;
    char path[BACKUP_FORMATTER_AREA];
    int n = Alarm_GetPathString(index, templateApp, path, sizeof path);
    // The path needs at least two characters for the quotes to be placed.
    if (n <= 1) return -1;
    path[0] = '\'';
    path[n - 1] = '\'';
    path[n] = '\0';
    if (PBUtils_SetKeyValue(work.get(), "'Alarm'", path, refRes_AlarmReplaceRoom) != 1) return -1;
  }
  char escaped[BACKUP_FORMATTER_AREA];
  if (System_EscapeBackupText(escaped, sizeof escaped, work.get()) < 0) return -1;
  return Backup_Append(out, room, 0, "=\"%s\";", escaped);
}

// ParentIndex is written as a template path only for summary-row and overview-object parents.
// Folder parents, root parents and index 0 give -1. PropString comes from values[0] because the
// record lacks it.
int refRes_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const* values, int, char* out,
                      size_t room) {
  const ReferenceResource* r = refRes_Get(rowIndex);
  if (out && room) out[0] = '\0';
  if (!r || !(column & PB_COLFLAG_REFERENCE)) return -1;
  switch (column & 0xffff) {
    case REFRES_COL_PARENTINDEX:
      if (r->ParentIndex == 0) return -1;
      if (r->ParentType == refRes_ParentSummaryRow)
        return Backup_PrintedValue(
            out, room, [&](char* b, size_t room2) { return SummaryRow_PrintTemplatePath(r->ParentIndex, templateApp, b, room2); });
      if (r->ParentType == refRes_ParentOverviewObject)
        return Backup_PrintedValue(out, room, [&](char* b, size_t room2) {
          return OverviewObject_PrintTemplatePath(r->ParentIndex, templateApp, b, room2);
        });
      return -1;
    case REFRES_COL_RESINDEX: {
      char buffer[BACKUP_FORMATTER_AREA];
      int n = SummaryRow_PrintResIndexRef(r->ResType, r->ResIndex, templateApp, buffer);
      return n < 0 ? -1 : Backup_Append(out, room, 0, "%s", buffer);
    }
    case REFRES_COL_PROPSTRING: {
      const char* text = values && values[0] ? static_cast<const char*>(values[0]) : "";
      // The alarm rewrite applies only to a summary-row parent with ResType 1 and PropType 111.
      if (r->ParentType == refRes_ParentSummaryRow && r->ResType == 1 && r->PropType == refRes_PropAlarm)
        return refRes_AlarmProps(text, templateApp, out, room);
      char escaped[BACKUP_FORMATTER_AREA];
      if (System_EscapeBackupText(escaped, sizeof escaped, text) < 0) return -1;
      return Backup_Append(out, room, 0, "=\"%s\";", escaped);
    }
    default: return -1;
  }
}

// Template membership: references of summary rows and overview objects of the application; tree
// rows, IO channels, IO units and images never travel.
int refRes_Membership(int index, int appIndex) {
  // Decides whether a row travels with a template of appIndex. 1 means yes and 0 means no.
  const ReferenceResource* r = refRes_Get(index);
  if (!r) return 0;
  const int t = r->ResType;
  if (t == 7 || t == 10) return 0;
  if (t == refRes_ResImage) {
    // The refusal of images is reported on stdout as well as returning 0.
    printf("%s: Images are not allowed in RefRes in templates\n", __func__);
    return 0;
  }
  // Only types 1..6, 20 and codes 100..115 can travel; any other type gives 0.
  if (!((t >= 1 && t <= 6) || t == refRes_ResSummary || (t >= 100 && t <= 115))) return 0;
  if (r->ParentType == refRes_ParentSummaryRow) return SummaryRow_IsInApplication(r->ParentIndex, appIndex);
  if (r->ParentType == refRes_ParentOverviewObject)
    return Resource_BelongsTo(RES_REF_OVERVIEWOBJECT, r->ParentIndex, appIndex) == 1 ? 1 : 0;
  return 0;
}

// One instantiation per pending variable, so each type column records its own value for the index
// and text parsers that follow.
template <int* Pending>
int refRes_ParseTypeValue(Tokenizer* tok, PutValue* v) {
  return TemplateRef_ParseType(tok, v, Pending);
}

// An index value: an integer; during a template restore a quoted path (resolved at once when the
// type is known, else at verification), and for ParentIndex only a path.
template <int* Pending, TemplateRefForm Form>
int refRes_ParseIndexValue(Tokenizer* tok, PutValue* v) {
  // ParentIndex is instantiated with PathOnly and ResIndex with IndexOrPath. A path whose type is
  // not known yet is held in refRes_Refs until Verify.
  return TemplateRef_ParseIndex(&refRes_Refs, tok, v, *Pending, Form);
}

// The text, with room to spare; during a template restore the 'Alarm' property of a value
// reference is turned from an alarm path back into the alarm's index.
int refRes_ParsePropString(Tokenizer* tok, PutValue* v) {
  // Depends on order: the rewrite happens only if ParentType 8, ResType 1 and PropType 111 were
  // parsed before PropString in the item.
  if (!TemplateRef_ParseText(tok, v)) return 0;
  if (!System_IsTemplateRestoreRunning() || refRes_PendingParentType != refRes_ParentSummaryRow ||
      refRes_PendingResType != 1 || refRes_PendingPropType != refRes_PropAlarm)
    return 1;
  // The value comes back as a malloc'd copy, which the unique_ptr below frees.
  char* alarm = PBUtils_GetKeyValue(v->Value.Text, "'Alarm'", 0);
  if (!alarm) return 1;
  std::unique_ptr<char, decltype(&free)> own(alarm, &free);
  // An unquoted value is left as is.
  if (alarm[0] != '\'') return 1;
  size_t len = strlen(alarm);
  // A value with an opening quote but no closing one fails the parse.
  if (len < 2 || alarm[len - 1] != '\'') return 0;
  alarm[len - 1] = '\0';
  const char* cursor = alarm + 1;
  int index = Alarm_FindByPath(&cursor);
  // The inner path must resolve to an alarm and be used up entirely. Its index, say 7, then
  // replaces the quoted value as "7".
  if (index < 1 || *cursor) return 0;
  char number[16];
  snprintf(number, sizeof number, "%d", index);
  return PBUtils_SetKeyValue(v->Value.Text, "'Alarm'", number, 0) == 1 ? 1 : 0;
}

// Only while a whole backup is restored: folders whose parent came later are checked now.
int refRes_PostInit() {
  // Runs as AfterLoad and does work only during a whole-backup restore.
  if (!System_IsRestoringAll()) return 0;
  for (int i = 1; i <= REFRES_MAX; i++) {
    const ReferenceResource* r = refRes_Get(i);
    // Only folder rows whose parent index is above their own are checked here, the ones Verify
    // skipped. A failure is logged and the row is kept.
    if (!r || r->ParentType != refRes_ParentFolder || r->ParentIndex <= i) continue;
    if (!ReferenceResource_IsChainFolder(false, r->ParentIndex))
      TVLOG_ERROR("REFRES(%d): Parent RefRes %d is not a RefRes-chain!", i, r->ParentIndex);
  }
  return 0;
}

// Both handlers take the ref type of the deleted resource: one queues rows whose parent is that
// resource, the other rows that show it. The {0} entry ends the list.
constexpr ResourceDependant refRes_Dependants[] = {
    {0, nullptr, ReferenceResource_DeleteForParent},
    {0, nullptr, ReferenceResource_DeleteForResource},
    {0, nullptr, nullptr},
};

constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;

}  // namespace

// PropString is stored in the database only, which is why Apply and GetValue skip it. New rows
// default to ParentType 8 and AccessLevel 50.
const ColumnDef ReferenceResource_Columns[] = {
    PB_Column(REFRES_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(REFRES_COL_PARENTTYPE, "ParentType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(8), A,
              nullptr, refRes_ParseTypeValue<&refRes_PendingParentType>),
    PB_Column(REFRES_COL_PARENTINDEX, "ParentIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, refRes_ParseIndexValue<&refRes_PendingParentType, TemplateRefForm::PathOnly>),
    PB_Column(REFRES_COL_RESTYPE, "ResType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A, nullptr,
              refRes_ParseTypeValue<&refRes_PendingResType>),
    PB_Column(REFRES_COL_RESINDEX, "ResIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R, nullptr,
              refRes_ParseIndexValue<&refRes_PendingResType, TemplateRefForm::IndexOrPath>),
    PB_Column(REFRES_COL_PROPTYPE, "PropType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A, nullptr,
              refRes_ParseTypeValue<&refRes_PendingPropType>),
    PB_Column(REFRES_COL_PROPSTRING, "PropString", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr(""), R, nullptr,
              refRes_ParsePropString),
    PB_Column(REFRES_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(REFRES_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(REFRES_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// AfterLoad runs refRes_PostInit. StartItem clears all three pending types before each parsed
// item. Template creation and edit reuse New and Edit.
const ResourceTypeDesc ReferenceResource_Type = {
    .Keyword = "REFRES",
    .Columns = ReferenceResource_Columns,
    .Capacity = REFRES_MAX,
    .StructId = REFRES_STRUCT_ID,
    .Slots = {.Get = refRes_Slot, .Alloc = refRes_Alloc, .Free = refRes_Free, .Apply = refRes_Apply},
    .GetValue = refRes_GetValue,
    .PrintJson = ResourceType_PrintJson<ReferenceResource_Type>,
    .PrintFlat = ResourceType_PrintFlat<ReferenceResource_Type>,
    .Updates = refRes_Updates,
    .BackupData = refRes_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = REFRES_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_REFRES,
            .TypeName = "ReferenceResource",
            .BelongsTo = refRes_Membership,
            .Dependants = refRes_Dependants,
            .CascadeOrder = RES_CASCADE_REFRES},
    .MarkDelete = ResourceType_MarkDeleteBy<refRes_Get>,
    .AfterLoad = refRes_PostInit,
    .StartItem =
        [] {
          refRes_PendingParentType = -1;
          refRes_PendingResType = -1;
          refRes_PendingPropType = -1;
        },
    .PutEdit = refRes_Edit,
    .PutVerify = refRes_Verify,
    .PutNew = refRes_New,
    .PutDelete = refRes_Delete,
    .PutRestore = refRes_Restore,
    .PutTemplateNew = refRes_New,
    .PutTemplateEdit = refRes_Edit,
};

// Empties every slot and clears held template references, then registers the type and returns its
// number.
int ReferenceResource_Init() {
  for (int i = 1; i <= REFRES_MAX; i++) refRes_Free(i);
  refRes_Refs.Held.clear();
  refRes_TypeNumber = ParBank_RegisterResourceType(&ReferenceResource_Type);
  return refRes_TypeNumber;
}

int ReferenceResource_IndexStatus(int index) { return ResourceSlot_Status(refRes_Slots, index, REFRES_STRUCT_ID); }

const ReferenceResource* ReferenceResource_Get(int index) { return refRes_Get(index); }

// Copies the whole record under refRes_Mutex. It returns false for a null out or an index that is
// not valid.
bool ReferenceResource_CopyRow(int index, ReferenceResource* out) {
  refRes_Lock lock;
  if (!out || ReferenceResource_IndexStatus(index) != 0) return false;
  *out = *refRes_Slots[index];
  return true;
}

// p must be a folder row: ResType 112 or 114 with ResIndex 0. Each parent upward must be the same
// folder type until a row whose parent index names no record. That row must be a root with
// ParentIndex 0 and ParentType one above the folder type. Example: row 5 (112, parent 3) and row 3
// (112, ParentIndex 0, ParentType 113) give true. A root itself also counts.
bool ReferenceResource_IsChainFolder(bool restoringAll, int p) {
  const ReferenceResource* start = refRes_Get(p);
  if (!start || (start->ResType != 112 && start->ResType != 114) || start->ResIndex != 0) return false;
  const int folder = start->ResType, root = folder + 1;
  int c = p;
  for (int steps = 0; steps <= REFRES_MAX; steps++) {
    const ReferenceResource* r = refRes_Get(c);
    if (!r) return false;
    const int q = r->ParentIndex;
    // During a whole restore, a parent above p may not be loaded yet, so the chain is accepted.
    if (restoringAll && q > p) {
      TVLOG_INFO("Restoring all: Can not check parent RefRes index, parentIndex > Index!");
      return true;
    }
    const ReferenceResource* up = refRes_Get(q);
    if (!up)
      return r->ResIndex == 0 && r->ResType == folder && r->ParentIndex == 0 && r->ParentType == root;
    if (up->ResIndex != 0 || up->ResType != folder) return false;
    c = q;
  }
  return false;  // a ring of damaged rows
}

// Queues every row whose ParentType and ParentIndex both equal the deleted resource's.
int ReferenceResource_DeleteForParent(int refType, int index, PutRequestItem** chain) {
  return ResourceType_ChainDeleteEach(&ReferenceResource_Type, 1, REFRES_MAX, chain, [&](int i) -> int32_t* {
    ReferenceResource* r = refRes_Get(i);
    return r && r->ParentType == refType && r->ParentIndex == index ? &r->DeleteMark : nullptr;
  });
}

// ResIndex 0 names no resource, so it reports success at once. Rows are marked with the current
// delete mark so that one cascade queues each row only once. Each new item is linked after *chain,
// which then moves to it. 0 means an item could not be made.
int ReferenceResource_DeleteForResource(int refType, int index, PutRequestItem** chain) {
  if (index == 0) return 1;
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= REFRES_MAX; i++) {
    ReferenceResource* r = refRes_Get(i);
    if (!r || r->DeleteMark == mark || r->ResType != refType || r->ResIndex != index) continue;
    r->DeleteMark = mark;
    PutRequestItem* item = ResourceType_NewItem(&ReferenceResource_Type, i, PB_VERB_DELETE);
    if (!item) return 0;
    (*chain)->Next = item;
    *chain = item;
  }
  return 1;
}
