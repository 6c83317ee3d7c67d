// The SUMMARY resource type. A row and its record change together, the row (with the summary's
// language strings) first, the record after the commit.
#include "Summary.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Application.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "LangRes.h"
#include "Log.h"
#include "Mutex.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ResourcePath.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Tokenizer.h"

// Declared here because the slot helpers and handlers below use the descriptor before it is
// defined.
extern const ResourceTypeDesc Summary_Type;

namespace {

// Indexed by summary index 1..SUMMARY_MAX; entry 0 stays unused.
Summary* summary_Slots[SUMMARY_MAX + 1];
// Stays -1 until Summary_Init has registered the type.
int summary_TypeNumber = -1;
// Held by the motor while a summary leaves its slot, and by other threads while they read slots.
pthread_mutex_t summary_Mutex = PTHREAD_MUTEX_INITIALIZER;
constexpr const char* summary_Prefix = "Sum";
constexpr int summary_NameTries = 1000;  // "Sum<i>_0" .. "Sum<i>_999"

// Passed as a type to the slot helpers so that they take summary_Mutex around the slot change.
struct summary_Lock : MutexGuard {
  summary_Lock() : MutexGuard(&summary_Mutex) {}
};

Summary* summary_Get(int index) { return static_cast<Summary*>(ResourceType_Object(&Summary_Type, index)); }
// The raw slot pointer, unchecked, for the descriptor's Get.
void* summary_Slot(int index) { return summary_Slots[index]; }

void* summary_Alloc(int index) { return ResourceSlot_Replace<summary_Lock>(summary_Slots, index, SUMMARY_STRUCT_ID); }

// Only a valid slot is released. A free, damaged or out-of-range index answers its Summary_Check
// status and is left alone, which lets Summary_Init call this for every index.
int summary_Free(int index) {
  int status = Summary_Check(index);
  if (status != 0) return status;
  ResourceSlot_Release<summary_Lock>(summary_Slots[index]);
  return 0;
}

// Copies one request value into the stored row. The identifier is cut to 31 characters by
// snprintf, and a null text leaves it unchanged. The language-name columns are not stored here.
void summary_Apply(int index, const PutValue* v) {
  Summary* s = summary_Get(index);
  if (!s || !v) return;
  switch (v->ColumnId) {
    case SUMMARY_COL_APPINDEX: s->AppIndex = v->Value.Int; break;
    case SUMMARY_COL_IDENTIFIER:
      if (v->Value.Text) snprintf(s->Identifier, sizeof s->Identifier, "%s", v->Value.Text);
      break;
    case SUMMARY_COL_VISIBLE: s->Visible = v->Value.Int; break;
    case SUMMARY_COL_PARENTSUM: s->ParentSum = v->Value.Int; break;
    case SUMMARY_COL_ACCESSLEVEL: s->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

int summary_Answer(PutRequestItem* item, int* result, int code) { return ResourceType_Answer(item, result, code); }

// True when following the parents up from summary 'from' meets summary 'index': the summary would
// become its own ancestor, and every walk up its tree (menus, templates) would go round for ever.
// The walk ends after SUMMARY_MAX steps, so a ring already in the table cannot hold it.
bool summary_IsBelow(int from, int index) {
  for (int s = from, steps = 0; s > 0 && steps <= SUMMARY_MAX; steps++) {
    if (s == index) return true;
    const Summary* p = summary_Get(s);
    if (!p) return false;
    s = p->ParentSum;
  }
  return false;
}

// A template's new row has no stored row to read, so it is checked like a restore.
bool summary_RestoreLike(uint32_t verb) { return verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW; }

int summary_Verify(PutRequestItem* item, int* result) {
  // Every exit answers through summary_Answer, the OK ones too, so *result is always set by the
  // same path.
  auto fail = [&](int code) { return summary_Answer(item, result, code); };
  int code = PB_RESULT_OK;
  const uint32_t verb = item->Verb;
  if (verb == PB_VERB_DELETE) return fail(PB_RESULT_OK);
  const bool restoring = summary_RestoreLike(verb);
  int app = 0, parent = 0;
  // For an edit, the stored application and parent are the starting point, so a request that
  // changes only one of them is still checked against the other.
  if (!restoring && verb != PB_VERB_NEW) {
    const Summary* s = summary_Get(item->Index);
    if (!s) return fail(PB_RESULT_ACCESS);
    app = s->AppIndex;
    parent = s->ParentSum;
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, SUMMARY_COL_ACCESSLEVEL, &code) != 0) return fail(code);
  bool hasName = false, hasAll = false, hasApp = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      // The index is the slot itself and cannot be set. WAccess is computed when read and Cnt is a
      // count, so neither can be written.
      case SUMMARY_COL_I: return fail(PB_RESULT_VALUES);
      case SUMMARY_COL_WACCESS:
      case SUMMARY_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      case SUMMARY_COL_APPINDEX: app = v->Value.Int; hasApp = true; break;
      case SUMMARY_COL_PARENTSUM: parent = v->Value.Int; break;
      case SUMMARY_COL_NAME_LANG: hasName = true; break;
      case SUMMARY_COL_NAME_ALL: hasAll = true; break;
      default: break;
    }
  }
  // Name (the reader's language) and NAME (every language) would both write the same strings.
  if (hasName && hasAll) return fail(PB_RESULT_VALUES);
  if ((verb == PB_VERB_NEW || restoring) && !hasApp) return fail(PB_RESULT_MISSING);
  if (parent != 0) {
    if (restoring && System_IsRestoringAll() && parent > item->Index) {
      // The parent comes later in the backup: the post-initialisation checks it.
      TVLOG_INFO("Restoring all: Can not check parent index, parentIndex > Index!");
      if (ResourceApp().IndexStatus(app) != 0) return fail(PB_RESULT_INDEX);
    } else if (summary_IsBelow(parent, item->Index)) {
      TVLOG_DEBUG("SUMMARY(%d) would become its own ancestor through %d!", item->Index, parent);
      return fail(PB_RESULT_INDEX);
    } else if (Summary_IsInApplication(parent, app) != 1) {
      return fail(PB_RESULT_NOT_IN_APP);
    }
  }
  return fail(PB_RESULT_OK);
}

// The identifier of a new summary in slot index: the given one, else "Sum<index>", then
// "Sum<index>_0" and on while another summary of the application has it. False when none is left.
bool summary_NewName(int index, int appIndex, char (&name)[SUMMARY_IDENTIFIER_SIZE]) {
  snprintf(name, sizeof name, "%s%i", summary_Prefix, index);
  for (int n = 0; Summary_FindByIdentifier(name, appIndex) >= 0; n++) {
    if (n >= summary_NameTries) return false;
    snprintf(name, sizeof name, "%s%i_%i", summary_Prefix, index, n);
  }
  return true;
}

int summary_New(PutRequestItem* item, int* result) {
  // A failure zeroes item->Index so that the request names no slot.
  auto fail = [&](int code) {
    item->Index = 0;
    return summary_Answer(item, result, code);
  };
  const PutValue* app = ResourceType_FindValue(item, SUMMARY_COL_APPINDEX);
  const PutValue* id = ResourceType_FindValue(item, SUMMARY_COL_IDENTIFIER);
  // Checked before a slot is taken, so a text that is too long costs nothing.
  if (id && id->Value.Text && strlen(id->Value.Text) >= SUMMARY_IDENTIFIER_SIZE) return fail(PB_RESULT_TOO_LONG);
  if (!app) return fail(PB_RESULT_MISSING);
  int index = ResourceType_FreeSlot(&Summary_Type);
  if (!index) return fail(PB_RESULT_CREATE);
  char name[SUMMARY_IDENTIFIER_SIZE];
  if (!id || !id->Value.Text) {
    if (!summary_NewName(index, app->Value.Int, name)) return fail(PB_RESULT_CREATE);
    // The generated identifier is put into the request so that the row write stores it like a
    // given one.
    if (!PBReqPutParser_SetValue(item, SUMMARY_COL_IDENTIFIER, PB_ALLOC_POOL, name)) return fail(PB_RESULT_FAILED);
  }
  if (!summary_Alloc(index)) return fail(PB_RESULT_CREATE);
  if (ResourceType_WriteNew(&Summary_Type, index, item, PB_ALLOC_POOL, nullptr, PBResourceUtil_LangStringsHook,
                            nullptr, 0) != 0) {
    // The slot is handed back if the row cannot be written, so a failed new leaves no half row.
    summary_Free(index);
    return fail(PB_RESULT_FAILED);
  }
  item->Identifier = summary_Get(index)->Identifier;
  OpMenu_UpdateIsDirty();
  summary_Answer(item, result, PB_RESULT_OK);
  // A success returns the new slot index, not the answer code.
  return index;
}

int summary_Edit(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  // A failed edit answers -1, whatever code the edit set.
  if (ResourceType_ExecEdit(&Summary_Type, item, &code, PBResourceUtil_LangStringsHook) != 0)
    return summary_Answer(item, result, -1);
  OpMenu_UpdateIsDirty();
  return summary_Answer(item, result, PB_RESULT_OK);
}

int summary_Delete(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  // An index error keeps its own code; any other failure becomes -1. The menus are marked only
  // after a real deletion.
  if (ResourceType_ExecDelete(&Summary_Type, item, &code, PBResourceUtil_LangStringsHook) != 0 &&
      code != PB_RESULT_INDEX)
    code = -1;
  if (code == PB_RESULT_OK) OpMenu_UpdateIsDirty();
  return summary_Answer(item, result, code);
}

// Summaries have no commands, so every command answers -1.
int summary_Cmd(PutRequestItem* item, int* result) { return summary_Answer(item, result, -1); }

int summary_Restore(PutRequestItem* item, int* result) {
  if (!item->Values) return summary_Answer(item, result, PB_RESULT_FAILED);
  int code = PB_RESULT_OK;
  // The code set by the restore is what the request answers; the call's return value is not used.
  ResourceType_ExecRestore(&Summary_Type, item, &code, PBResourceUtil_LangStringsHook);
  return summary_Answer(item, result, code);
}

const void* summary_GetValue(int index, int columnId, int* status) {
  // Shared by the index and WAccess columns: the returned pointer holds its value only until the
  // next call.
  static int32_t scratch;
  const Summary* s = ResourceType_ValueTarget<summary_Get>(index, SUMMARY_MAX, status);
  if (!s) return nullptr;
  switch (columnId) {
    case SUMMARY_COL_I: scratch = index; return &scratch;
    case SUMMARY_COL_APPINDEX: return &s->AppIndex;
    case SUMMARY_COL_IDENTIFIER: return s->Identifier;
    case SUMMARY_COL_VISIBLE: return &s->Visible;
    case SUMMARY_COL_PARENTSUM: return &s->ParentSum;
    case SUMMARY_COL_ACCESSLEVEL: return &s->AccessLevel;
    // Computed from the access level at each read; it is never stored.
    case SUMMARY_COL_WACCESS:
      scratch = PBAccess_HasLevel(static_cast<unsigned>(s->AccessLevel));
      return &scratch;
    default: return nullptr;
  }
}

// Name in the reader's language (the default "Summary" without a text of its own), NAME in every
// language; flat replies print neither.
int summary_PrintOwn(int index, int columnId, char* out, size_t room, bool json) {
  // -1 hands every other column back to the generic printer. For the names, a flat reply prints
  // nothing.
  if (columnId != SUMMARY_COL_NAME_LANG && columnId != SUMMARY_COL_NAME_ALL) return -1;
  if (!json) return 0;
  bool all = columnId == SUMMARY_COL_NAME_ALL;
  return LangRes_PrintJsonString(LANGRES_SUMMARY, 0, index, all ? nullptr : PBAccess_GetLanguage(),
                                 all ? "" : "Summary", out, room, nullptr);
}
int summary_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  // The flat reply is answered here, so the own-column printer is only reached for JSON and can
  // fix json to true.
  if (!json && (columnId == SUMMARY_COL_NAME_LANG || columnId == SUMMARY_COL_NAME_ALL)) return 0;
  ResourceOwnColumnPrinter own = [](int i, int c, char* o, size_t r) { return summary_PrintOwn(i, c, o, r, true); };
  return ResourceType_PrintWithOwn(&Summary_Type, index, columnId, valueKind, value, out, room, json, own);
}

int summary_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out,
                       size_t room) {
  const Summary* s = summary_Get(rowIndex);
  // The output is emptied first, so every failing path leaves an empty string.
  if (out && room) out[0] = '\0';
  if (!s) return -1;
  // The low 16 bits are the column id. With the reference flag (a template backup), indices are
  // written as template paths.
  const bool reference = column & PB_COLFLAG_REFERENCE;
  switch (column & 0xffff) {
    case SUMMARY_COL_APPINDEX:
      if (!reference) return Backup_Append(out, room, 0, "=%d;", s->AppIndex);
      return Backup_PrintedValue(out, room,
                                 [&](char* b, size_t r) { return ResourceApp().PrintTemplatePath(s->AppIndex, templateApp, b, r); });
    case SUMMARY_COL_PARENTSUM:
      // A parent of 0 names no summary and stays a number; Summary_ParseIndexValue accepts 0
      // during a template restore.
      if (!reference || s->ParentSum == 0) return Backup_Append(out, room, 0, "=%d;", s->ParentSum);
      return Backup_PrintedValue(out, room,
                                 [&](char* b, size_t r) { return Summary_PrintTemplatePath(s->ParentSum, templateApp, b, r); });
    case SUMMARY_COL_NAME_ALL:
      return LangRes_PrintBackupStrings(LANGRES_SUMMARY, 0, rowIndex, nullptr, "", out, room, nullptr);
    default: return -1;
  }
}

int summary_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  // Only the stored columns appear here. The names live in the language strings, and WAccess and
  // Cnt are not stored.
  if (DBInterf_Exec(db, "CREATE TABLE IF NOT EXISTS SUMMARY ('i' INTEGER key, 'AppIndex' INTEGER, 'Identifier' TEXT, "
                        "'Visible' INTEGER, 'ParentSum' INTEGER, 'AccessLevel' INTEGER, UNIQUE(i));") != 0) {
    printf("Failed to create SUMMARY table!\n");
    return -1;
  }
  return 0;
}

// Only while a whole backup is restored: parents with a higher index than their child were not
// checked when the child came in.
int summary_PostInit() {
  if (!System_IsRestoringAll()) return 0;
  for (int i = 1; i <= SUMMARY_MAX; i++) {
    const Summary* s = summary_Get(i);
    // Rows without an application, and parents with an index no higher than the row's own, were
    // checked when the row came in.
    if (!s || s->AppIndex == 0 || s->ParentSum <= i) continue;
    const Summary* p = summary_Get(s->ParentSum);
    if (!p)
      TVLOG_ERROR("SUMMARY(%d): Parent summary %d does not exist!", i, s->ParentSum);
    else if (Summary_IsInApplication(s->ParentSum, s->AppIndex) != 1)
      TVLOG_ERROR("SUMMARY(%d): Parent application %d does not belong to parent Summary application %d!", i,
                  s->AppIndex, p->AppIndex);
  }
  // Problems are only logged; nothing is changed, and the load goes on.
  return 0;
}

int summary_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }

// Deleting an application or a summary chains the deletion of the summaries that refer to it. The
// zero entry ends the list.
constexpr ResourceDependant summary_Dependants[] = {
    {RES_REF_APPLICATION, Summary_DeleteForApplication, nullptr},
    {RES_REF_SUMMARY, Summary_DeleteForParentSummary, nullptr},
    {0, nullptr, nullptr},
};

constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
// R marks the columns that hold indices of other resources; a template backup writes them as
// paths.
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;

}  // namespace

// AccessLevel defaults to 100. Name and NAME have no storage of their own (the language strings
// hold them), and WAccess lives only in memory.
const ColumnDef Summary_Columns[] = {
    PB_Column(SUMMARY_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SUMMARY_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, summary_ParseAppIndex),
    PB_Column(SUMMARY_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(summary_Prefix),
              A),
    PB_Column(SUMMARY_COL_VISIBLE, "Visible", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SUMMARY_COL_NAME_LANG, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("Summary"), 0,
              nullptr, LangRes_ParseColumn<LANGRES_SUMMARY, 0>),
    PB_Column(SUMMARY_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr("Summary"),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_SUMMARY, 0>),
    PB_Column(SUMMARY_COL_PARENTSUM, "ParentSum", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, Summary_ParseIndexValue),
    PB_Column(SUMMARY_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100), A),
    PB_Column(SUMMARY_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(SUMMARY_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// The generic resource code reaches every summary operation through this descriptor. The template
// new and edit verbs use the same handlers as plain new and edit.
const ResourceTypeDesc Summary_Type = {
    .Keyword = "SUMMARY",
    .Columns = Summary_Columns,
    .Capacity = SUMMARY_MAX,
    .StructId = SUMMARY_STRUCT_ID,
    .Slots = {.Get = summary_Slot, .Alloc = summary_Alloc, .Free = summary_Free, .Apply = summary_Apply},
    .GetValue = summary_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<summary_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<summary_Print>,
    .BackupData = summary_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = SUMMARY_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_SUMMARY,
            .TypeName = "Summary",
            .ParsePath = Summary_ParseRefPath,
            .BelongsTo = Summary_IsInApplication,
            .Dependants = summary_Dependants,
            .CascadeOrder = RES_CASCADE_SUMMARY},
    .LangOwner = LANGRES_SUMMARY,
    .MarkDelete = ResourceType_MarkDeleteBy<summary_Get>,
    .AfterLoad = summary_PostInit,
    .PutEdit = summary_Edit,
    .PutVerify = summary_Verify,
    .PutNew = summary_New,
    .PutDelete = summary_Delete,
    .PutCmd = summary_Cmd,
    .PutRestore = summary_Restore,
    .PutTemplateNew = summary_New,
    .PutTemplateEdit = summary_Edit,
    .Own = {.CheckTableHandler = summary_CheckTable},
    .ChangeLog = {.TypeName = "Summary", .ParentAppColumn = SUMMARY_COL_APPINDEX, .ParentTypeName = "Application",
                  .ParentIndexColumn = SUMMARY_COL_APPINDEX},
};

int Summary_Init() {
  // Releases any valid slot before registering. The answer is the type number that
  // Summary_GetResourceType reports later.
  for (int i = 1; i <= SUMMARY_MAX; i++) summary_Free(i);
  summary_TypeNumber = ParBank_RegisterResourceType(&Summary_Type);
  return summary_TypeNumber;
}

int Summary_GetResourceType() { return summary_TypeNumber; }

int Summary_Check(int index) { return ResourceSlot_Status(summary_Slots, index, SUMMARY_STRUCT_ID); }

int Summary_IsFree(int index) {
  summary_Lock lock;
  int status = Summary_Check(index);
  // Damaged (-1) is reported as 0, so a caller treats the slot as used rather than free.
  return status == -1 ? 0 : status;
}

const Summary* Summary_Get(int index) { return summary_Get(index); }

// Index 0, and every free or damaged slot, is zero-filled. The copy is made under the lock, so no
// row can leave its slot partway.
void Summary_CopyTable(Summary (&out)[SUMMARY_MAX + 1]) {
  summary_Lock lock;
  for (int i = 0; i <= SUMMARY_MAX; i++) {
    if (i > 0 && Summary_Check(i) == 0)
      out[i] = *summary_Slots[i];
    else
      out[i] = Summary{};
  }
}

// The identifier must match exactly (strcmp) and the application must be the same one, not one of
// its subtree. The lowest matching index wins.
int Summary_FindByIdentifier(const char* identifier, int appIndex) {
  if (!identifier) return -1;
  for (int i = 1; i <= SUMMARY_MAX; i++) {
    const Summary* s = summary_Get(i);
    if (s && s->AppIndex == appIndex && strcmp(s->Identifier, identifier) == 0) return i;
  }
  return -1;
}

int Summary_GetAppIndex(int index) {
  const Summary* s = summary_Get(index);
  return s ? s->AppIndex : 0;
}

int Summary_IsInApplication(int index, int appIndex) {
  const Summary* s = summary_Get(index);
  return s && ResourceApp().IsInSubtree(s->AppIndex, appIndex) ? 1 : 0;
}

int Summary_AppHasVisible(int appIndex) {
  summary_Lock lock;
  for (int i = 1; i <= SUMMARY_MAX; i++) {
    const Summary* s = summary_Get(i);
    if (s && s->Visible && ResourceApp().IsInSubtree(s->AppIndex, appIndex)) return 1;
  }
  return 0;
}

int Summary_PrintTemplatePath(int index, int templateApp, char* buffer, size_t room) {
  const Summary* s = summary_Get(index);
  if (!s || !buffer) return -1;
  int n = ResourceApp().PrintTemplatePath(s->AppIndex, templateApp, buffer, room);
  if (n < 0) return n;
  if (n == 0) return -1;
  return ResourcePath_AppendStep(buffer, room, n, "SUMMARY", s->Identifier);
}

// On success, *cursor is left behind the SUMMARY step, so the caller can check what follows. An
// application index of 1 or less is refused.
int Summary_ParseRefPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  int app = ResourceApp().ResolveTemplatePath(cursor);
  if (app <= 1) return -1;
  std::string identifier;
  if (!ResourcePath_ReadStep(cursor, "SUMMARY", &identifier)) return -1;
  return Summary_FindByIdentifier(identifier.c_str(), app);
}

// "= 4 ;" gives 4. During a template restore, "= "<path>" ;" resolves the path and only "= 0 ;" is
// accepted as a number. value is written only on success, which answers 1.
int Summary_ParseIndexValue(Tokenizer* tok, PutValue* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) return 0;
  int index = 0;
  t = Tokenizer_PeekToken(tok, &kind);
  if (System_IsTemplateRestoreRunning() && t && t[0] == '"') {
    char text[PBREQPUT_TEXT_SIZE];
    if (!PBReqCommon_ParseString(tok, text, sizeof text) || !*text) return 0;
    const char* cursor = text;
    index = Summary_ParseRefPath(&cursor);
    if (index < 0 || *cursor) return 0;
  } else {
    if (!PBReqCommon_ParseInteger(tok, &index)) return 0;
    // A template names parents by path; 0 is the one number it carries.
    if (System_IsTemplateRestoreRunning() && index != 0) return 0;
  }
  t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, ";") != 0) return 0;
  value->Value.Int = index;
  return 1;
}

// Only root summaries (parent 0) within the application's subtree start a list. Trace: root 2,
// child 5 (parent 2), grandchild 9 (parent 5) appends 2, 5, 9 and returns 3. Children must carry
// the root's own application index. The listed check keeps a ring in the table from recursing for
// ever.
int Summary_CollectForTemplate(int app, int index, std::vector<int>* list) {
  const Summary* s = summary_Get(index);
  if (!list || !s || s->ParentSum != 0 || !ResourceApp().IsInSubtree(s->AppIndex, app)) return 0;
  // Depth first: every summary of the same application below one already listed, each once.
  const size_t start = list->size();
  list->push_back(index);
  auto listed = [&](int i) {
    for (size_t k = start; k < list->size(); k++)
      if ((*list)[k] == i) return true;
    return false;
  };
  auto children = [&](auto&& self, int parent) -> void {
    for (int i = 1; i <= SUMMARY_MAX; i++) {
      const Summary* c = summary_Get(i);
      if (!c || c->ParentSum != parent || c->AppIndex != s->AppIndex || listed(i)) continue;
      list->push_back(i);
      self(self, i);
    }
  };
  children(children, index);
  return static_cast<int>(list->size() - start);
}

// Chains the deletion of every summary whose AppIndex is the deleted application.
int Summary_DeleteForApplication(int index, PutRequestItem** chain) {
  return ResourceType_ChainReferrers(&Summary_Type, summary_Get, &Summary::AppIndex, index, chain);
}

// Chains the deletion of every summary whose ParentSum is the deleted summary.
int Summary_DeleteForParentSummary(int index, PutRequestItem** chain) {
  return ResourceType_ChainReferrers(&Summary_Type, summary_Get, &Summary::ParentSum, index, chain);
}
