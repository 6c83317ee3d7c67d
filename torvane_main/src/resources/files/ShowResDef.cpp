// The SHOWRESDEF resource type. A row and its record change together, the row first, the record
// after the commit; a row's display format is rebuilt from its fields whenever a write item
// changes them. Lock order: showResDef_Mutex is taken alone (nothing is called under it that
// takes another lock of this module), and inside the write-back's transaction.
#include "ShowResDef.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "IOChannel.h"
#include "Log.h"
#include "Mutex.h"
#include "PBDBWriteBack.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ShowResDefFormat.h"
#include "ShowResDefList.h"
#include "TemplateRef.h"
#include "Tokenizer.h"

// Declared ahead of its definition at the end of the file because the access checks, EDIT and
// DELETE pass it to the shared resource-type helpers.
extern const ResourceTypeDesc ShowResDef_Type;

namespace {

// Slot i holds row i for 1..SHOWRESDEF_MAX and slot 0 is never used; a null slot is free. Rows
// enter and leave through ResourceSlot_Replace and ResourceSlot_Empty, both taking
// showResDef_Mutex.
ShowResDefRow* showResDef_Slots[SHOWRESDEF_MAX + 1];
// Stays -1 until ShowResDef_Init registers the type and stores the number the parameter bank hands
// back.
int showResDef_TypeNumber = -1;
pthread_mutex_t showResDef_Mutex = PTHREAD_MUTEX_INITIALIZER;
// Null when there is no parameter database or the prepare failed; showResDef_WriteBack reaches it
// through its address, so a statement made anew is seen there too.
sqlite3_stmt* showResDef_WriteStmt = nullptr;
// The capacity leaves out the terminator, which is why every buffer sized from it adds one byte.
constexpr int showResDef_ListCapacity = 2047;  // List texts are normalised into 2048-byte buffers
// Size of the stack array a NUMBERLIST row's List is parsed into when its format is built.
constexpr int showResDef_MaxNumbers = 256;

// Passed as the lock type to the slot helpers, so they lock this type's mutex without knowing it.
struct showResDef_Lock : MutexGuard {
  showResDef_Lock() : MutexGuard(&showResDef_Mutex) {}
};

// Needed ahead because showResDef_Refs below stores it as its resolver.
int showResDef_ResolveParent(int parentType, const char* path);

// Template restore state of the item being parsed: the ParentType read (-1: none yet), set back
// as each item starts; parent paths that had to wait for it.
int showResDef_TemplateParentType = -1;
// Held template references marked with SHOWRESDEF_PENDING_REF and resolved by
// showResDef_ResolveParent; ShowResDef_Init empties the held list.
TemplateRefs showResDef_Refs{SHOWRESDEF_PENDING_REF, showResDef_ResolveParent, {}};

// Runs as StartItem at the start of each item, so a ParentType read in one item never leaks into
// the next.
void showResDef_ClearTemplateState() { showResDef_TemplateParentType = -1; }

// Schema steps by number: step 1 makes the table, step 2 rewrites ParentType 2 to 7 in rows
// already stored, and the all-zero entry ends the list.
const TableUpdateStep showResDef_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SHOWRESDEF ('i' INTEGER PRIMARY KEY, 'Type' INTEGER, 'Decimals' INTEGER, "
     "'Scientific' INTEGER, 'Base' INTEGER, 'Digits' INTEGER, 'List' TEXT, 'ParentType' INTEGER, "
     "'ParentIndex' INTEGER, 'AccessLevel' INTEGER);",
     nullptr},
    {2, "UPDATE SHOWRESDEF SET ParentType = 7 WHERE ParentType = 2;", nullptr},
    {0, nullptr, nullptr},
};

// Null for any status other than 0, so callers test only the pointer.
ShowResDefRow* showResDef_Get(int index) {
  return ShowResDef_IndexStatus(index) == 0 ? showResDef_Slots[index] : nullptr;
}
// The raw slot, with no status check; the caller must pass an index within the array.
void* showResDef_Slot(int index) { return showResDef_Slots[index]; }

// Frees both owned parts, List and Format, and zeroes StructID before the block goes, so the freed
// memory no longer carries the type's id.
void showResDef_Release(ShowResDefRow* r) {
  if (!r) return;
  free(r->List);
  ShowResDef_FreeFormat(r->Format);
  r->StructID = 0;
  free(r);
}

// The slot gets a new row under showResDef_Mutex; whatever row sat there is released with
// showResDef_Release.
void* showResDef_Alloc(int index) {
  return ResourceSlot_Replace<showResDef_Lock>(showResDef_Slots, index, SHOWRESDEF_STRUCT_ID, showResDef_Release);
}

// Only a slot with status 0 is emptied; for any other status that status comes back and nothing
// changes, which ShowResDef_Init relies on when it calls this for every slot.
int showResDef_Free(int index) {
  int status = ShowResDef_IndexStatus(index);
  if (status != 0) return status;
  ResourceSlot_Empty<showResDef_Lock>(showResDef_Slots[index], showResDef_Release);
  return 0;
}

// Replaces the row's List by a copy of text (none: no text); the old one goes after the swap.
void showResDef_SetList(ShowResDefRow* r, const char* text) {
  // The copy is made before the lock is taken so no allocation runs under the mutex; a failed
  // strdup leaves the row with no List.
  char* copy = text ? strdup(text) : nullptr;
  char* old;
  {
    showResDef_Lock lock;
    old = r->List;
    r->List = copy;
  }
  // Freed only after the lock is released; a thread holding the lock therefore never reaches the
  // old text.
  free(old);
}

// One written or loaded value into the row (ShowResDef_SetColumn).
void showResDef_Apply(int index, const PutValue* v) {
  // Values for a slot without a valid row, or a null value, are dropped silently.
  ShowResDefRow* r = showResDef_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case SHOWRESDEF_COL_TYPE: r->Type = v->Value.Int; break;
    case SHOWRESDEF_COL_DECIMALS: r->Decimals = v->Value.Int; break;
    case SHOWRESDEF_COL_SCIENTIFIC: r->Scientific = v->Value.Int; break;
    case SHOWRESDEF_COL_BASE: r->Base = v->Value.Int; break;
    case SHOWRESDEF_COL_DIGITS: r->Digits = v->Value.Int; break;
    // List goes through showResDef_SetList so its pointer is swapped under the lock; the integer
    // columns are plain stores.
    case SHOWRESDEF_COL_LIST: showResDef_SetList(r, v->Value.Text); break;
    case SHOWRESDEF_COL_PARENTTYPE: r->ParentType = v->Value.Int; break;
    case SHOWRESDEF_COL_PARENTINDEX: r->ParentIndex = v->Value.Int; break;
    case SHOWRESDEF_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// A List read from the table: the older nested form is normalised; a text that cannot be
// normalised leaves the row without one.
void showResDef_Load(int index, const PutValue* v) {
  // Every column but List is loaded exactly as a write would apply it.
  if (v->ColumnId != SHOWRESDEF_COL_LIST) return showResDef_Apply(index, v);
  ShowResDefRow* r = showResDef_Get(index);
  if (!r) return;
  // A null or empty stored text leaves the row with no List at all.
  if (!v->Value.Text || !v->Value.Text[0]) return showResDef_SetList(r, nullptr);
  char* out = nullptr;
  // showResDef_ParseList gives a negative count when the text cannot be read, 0 when it needs no
  // change, and a positive count when it wrote the normalised text into out.
  int n = showResDef_ParseList(v->Value.Text, &out, showResDef_ListCapacity);
  if (n < 0) return showResDef_SetList(r, nullptr);
  if (n == 0) return showResDef_SetList(r, out ? out : v->Value.Text);  // handed back as it was
  // showResDef_SetList keeps its own copy, so out is freed right after.
  showResDef_SetList(r, out);
  free(out);
}

// ShowResDef_BuildFormat: the row's format made anew from its fields, always without a unit; the
// new format replaces the old one even when a step failed. True when every step succeeded.
bool showResDef_BuildFormat(ShowResDefRow* r) {
  // A failed CreateFormat leaves ok false, and the null it returned is still swapped in below, so
  // the row then has no format.
  ShowResDefFormat* f = ShowResDef_CreateFormat();
  bool ok = f != nullptr;
  if (f) {
    switch (r->Type) {
      // Every format setter reports success as 1; any other result makes the build fail.
      case SHOWRESDEF_KIND_DECIMALS: ok = ShowResDef_SetFormatDecimals(f, r->Decimals, nullptr) == 1; break;
      case SHOWRESDEF_KIND_SCIENTIFIC:
        // Scientific is accepted only as 0 or 1; another value fails before the setter is called.
        ok = (r->Scientific == 0 || r->Scientific == 1) && ShowResDef_SetFormatScientific(f, r->Scientific, nullptr) == 1;
        break;
      case SHOWRESDEF_KIND_DIGITS: ok = ShowResDef_SetFormatDigits(f, r->Digits, r->Base, nullptr) == 1; break;
      case SHOWRESDEF_KIND_NUMBERLIST: {
        double numbers[showResDef_MaxNumbers];
        // A row without a List counts 0 numbers, and 0 numbers fail the build, so a NUMBERLIST
        // needs at least one number.
        int count = r->List ? ShowResDef_ParseNumberList(r->List, numbers, showResDef_MaxNumbers) : 0;
        ok = count > 0 && ShowResDef_StartFormatNumberList(f, r->Decimals, nullptr) == 1;
        // Adding stops at the first number that fails; the part already added stays in the format
        // that is installed.
        for (int k = 0; ok && k < count; k++) ok = ShowResDef_AddFormatNumber(f, numbers[k]) == 1;
        break;
      }
      case SHOWRESDEF_KIND_LIST: {
        ok = ShowResDef_StartFormatList(f) == 1;
        // An unreadable list leaves an empty one: every value then prints as a plain number.
        std::vector<ShowResDefListEntry> entries;
        if (ok && r->List && ShowResDef_ParseValueTextList(r->List, &entries))
          for (const ShowResDefListEntry& e : entries)
            if (ShowResDef_AddFormatListItem(f, e.Text.c_str(), e.Value) != 1) ok = false;
        break;
      }
      // An unknown Type installs an empty format and reports false.
      default: ok = false; break;
    }
  }
  ShowResDefFormat* old;
  {
    // The swap is done under the lock that ShowResDef_FormatValueForParent holds while it formats,
    // so a value is never printed with a format being freed.
    showResDef_Lock lock;
    old = r->Format;
    r->Format = f;
  }
  ShowResDef_FreeFormat(old);
  return ok;
}

int showResDef_Answer(PutRequestItem* item, int* result, int code) { return ResourceType_Answer(item, result, code); }

// ShowResDef_IsParentValid: a channel or IO channel that exists.
bool showResDef_ParentValid(int parentType, int parentIndex) {
  // Only channels and IO channels can own a row; any other parent type is never valid.
  if (parentType == SHOWRESDEF_PARENT_CHANNEL) return Channel_IndexStatus(parentIndex) == 0;
  if (parentType == SHOWRESDEF_PARENT_IOCHANNEL) return IOChannel_IndexStatus(parentIndex) == 0;
  return false;
}

// The row last found for each channel and IO channel: every read of a shown value asks for its
// parent's row, and a walk over all slots for each of them would make reading a page of values
// quadratic. Only a hint: a row is taken from it only when it still has that parent and no
// lower row does (a parent has one row unless restored data says otherwise), else the walk runs.
int showResDef_ChannelHint[CHANNEL_MAX + 1];
int showResDef_IOChannelHint[IOCHANNEL_MAX + 1];

// Null for other parent types and for indices outside the hint arrays, and such parents are then
// always found by the walk.
int* showResDef_Hint(int parentType, int parentIndex) {
  if (parentType == SHOWRESDEF_PARENT_CHANNEL && parentIndex >= 1 && parentIndex <= CHANNEL_MAX)
    return &showResDef_ChannelHint[parentIndex];
  if (parentType == SHOWRESDEF_PARENT_IOCHANNEL && parentIndex >= 1 && parentIndex <= IOCHANNEL_MAX)
    return &showResDef_IOChannelHint[parentIndex];
  return nullptr;
}

bool showResDef_HasParent(int index, int parentType, int parentIndex) {
  // The raw slot is read with its struct id checked, so index must lie within 1..SHOWRESDEF_MAX.
  const ShowResDefRow* r = showResDef_Slots[index];
  return r && r->StructID == SHOWRESDEF_STRUCT_ID && r->ParentType == parentType && r->ParentIndex == parentIndex;
}

// Set once a parent has been seen with two rows (only restored or loaded data can do that: NEW
// and EDIT refuse it); from then on every lookup walks, so that the lowest row still wins.
int showResDef_Shared = 0;

// The lowest row of the parent; the caller holds showResDef_Mutex or is the motor thread (the only
// one that changes the slots).
int showResDef_Find(int parentType, int parentIndex) {
  int* hint = showResDef_Hint(parentType, parentIndex);
  // Example: with the hint for channel 5 at 12 and row 12 still on channel 5, 12 comes back
  // without a walk; if row 12 has moved, or showResDef_Shared is set, the walk below runs.
  if (hint && *hint >= 1 && *hint <= SHOWRESDEF_MAX && !showResDef_Shared &&
      showResDef_HasParent(*hint, parentType, parentIndex))
    return *hint;
  for (int i = 1; i <= SHOWRESDEF_MAX; i++) {
    if (!showResDef_HasParent(i, parentType, parentIndex)) continue;
    // The lowest row found becomes the hint, so the next lookup for this parent returns it
    // directly.
    if (hint) *hint = i;
    return i;
  }
  // 0 means no row; index 0 is never a row because slot 0 is never used.
  return 0;
}

// A row that came from a restore: notes whether its parent has another row.
void showResDef_NoteParent(int index) {
  // A slot without a row leaves the flag alone.
  const ShowResDefRow* r = showResDef_Slots[index];
  if (!r) return;
  // The walk stops once the flag is set; only ShowResDef_Init and showResDef_EraseAll set it back
  // to 0.
  for (int i = 1; i <= SHOWRESDEF_MAX && !showResDef_Shared; i++)
    if (i != index && showResDef_HasParent(i, r->ParentType, r->ParentIndex)) showResDef_Shared = 1;
}

// Every hint made anew from the rows there are, lowest rows first.
void showResDef_RebuildHints() {
  // All hints are zeroed first, because rows may have been loaded or removed since they were set.
  std::fill(std::begin(showResDef_ChannelHint), std::end(showResDef_ChannelHint), 0);
  std::fill(std::begin(showResDef_IOChannelHint), std::end(showResDef_IOChannelHint), 0);
  // Rows are visited in ascending order, so the first row of a parent holds its hint; a second row
  // for the same parent only sets showResDef_Shared.
  for (int i = 1; i <= SHOWRESDEF_MAX; i++) {
    const ShowResDefRow* r = showResDef_Get(i);
    int* hint = r ? showResDef_Hint(r->ParentType, r->ParentIndex) : nullptr;
    if (!hint) continue;
    if (*hint)
      showResDef_Shared = 1;
    else
      *hint = i;
  }
}

bool showResDef_TemplateRestore(uint32_t verb) {
  // True only for RESTORE and TEMPLATE_NEW items while a template restore runs; other verbs keep
  // the parent as a plain index.
  return (verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW) && System_IsTemplateRestoreRunning();
}

// The index forms CHANNEL(n) and IOCHANNEL(n): the row of that parent; a parent without a row
// leaves index 0, which no verb accepts.
int showResDef_ReadIndex(Tokenizer* tok, int* index) {
  int kind;
  // The first token is only peeked; for any other word it is handed back with Tokenizer_Reject and
  // *index stays as it was.
  const char* t = Tokenizer_PeekToken(tok, &kind);
  int parentType = 0;
  if (t && strcmp(t, "CHANNEL") == 0) parentType = SHOWRESDEF_PARENT_CHANNEL;
  if (t && strcmp(t, "IOCHANNEL") == 0) parentType = SHOWRESDEF_PARENT_IOCHANNEL;
  if (!parentType) {
    Tokenizer_Reject(tok);
    return 0;
  }
  Tokenizer_Accept(tok);
  int parent = 0;
  t = Tokenizer_GetToken(tok, &kind);
  // The rest of the form must be "(" integer ")"; each path returns 0 and only a complete form
  // writes *index.
  if (!t || strcmp(t, "(") != 0 || !PBReqCommon_ParseInteger(tok, &parent)) return 0;
  t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, ")") != 0) return 0;
  *index = showResDef_Find(parentType, parent);
  return 0;
}

int showResDef_ParseParentType(Tokenizer* tok, PutValue* v) {
  // The type read is kept in showResDef_TemplateParentType so the ParentIndex of the same item can
  // be resolved against it.
  return TemplateRef_ParseType(tok, v, &showResDef_TemplateParentType);
}

// The index a parent path names for a parent type: a channel's path must be used up whole; other
// parent types travel without their parent (0). Negative when it names nothing.
int showResDef_ResolveParent(int parentType, const char* path) {
  // Non-channel parents resolve to 0 without looking at the path.
  if (parentType != SHOWRESDEF_PARENT_CHANNEL) return 0;
  const char* cursor = path;
  // Channel_ResolveTemplatePath advances cursor over what it uses; anything left after it makes
  // the path name nothing and gives -1.
  int index = Channel_ResolveTemplatePath(&cursor);
  return *cursor == '\0' ? index : -1;
}

int showResDef_ParseParentIndex(Tokenizer* tok, PutValue* v) {
  // The parent type read so far in this item, or -1 when none has been read yet, decides how the
  // path is settled.
  return TemplateRef_ParseIndex(&showResDef_Refs, tok, v, showResDef_TemplateParentType, TemplateRefForm::PathOnly);
}

// A List value normalised in the request's memory (restores only): 0, or the result code.
int showResDef_NormaliseList(PutValue* v) {
  // A null List is left for the later checks.
  if (!v->Value.Text) return PB_RESULT_OK;
  // One byte more than the capacity for the terminator.
  char* buffer = static_cast<char*>(PBReqCommon_Alloc(showResDef_ListCapacity + 1));
  if (!buffer) return PB_RESULT_NO_MEMORY;
  // out starts at the buffer, so a normalised text is written straight into it.
  char* out = buffer;
  int n = showResDef_ParseList(v->Value.Text, &out, showResDef_ListCapacity);
  if (n < 0) return PB_RESULT_BADVERB;  // 6: the List cannot be read
  // With n == 0 the value keeps its original text; only a changed text is pointed at the buffer.
  if (n > 0) v->Value.Text = buffer;
  return PB_RESULT_OK;
}

int showResDef_Verify(PutRequestItem* item, int* result) {
  if (!item) return -1;
  // Every result, success included, goes out through the common answer.
  auto fail = [&](int code) { return showResDef_Answer(item, result, code); };
  int code = PB_RESULT_OK;
  if (ResourceType_CheckAccess(&ShowResDef_Type, item, &code) != 0) return fail(code);
  const uint32_t verb = item->Verb;
  // A DELETE needs no values and passes as soon as access is granted.
  if (verb == PB_VERB_DELETE) return fail(PB_RESULT_OK);
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, SHOWRESDEF_COL_ACCESSLEVEL, &code) != 0) return fail(code);
  // EDIT and CMD start from the existing row's Type, so the item need not resend it; for other
  // verbs the Type column must be present.
  const ShowResDefRow* own = verb == PB_VERB_EDIT || verb == PB_VERB_CMD ? showResDef_Get(item->Index) : nullptr;
  int type = own ? own->Type : 0;
  bool typeKnown = own != nullptr;
  // Lists are normalised during any system or template restore, not only for template items.
  const bool restoring = System_IsSystemRestoreRunning() || System_IsTemplateRestoreRunning();
  const bool templ = showResDef_TemplateRestore(verb);
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      // The index column cannot be written.
      case SHOWRESDEF_COL_I: return fail(PB_RESULT_VALUES);
      case SHOWRESDEF_COL_WACCESS:
      // WAccess is computed on each read and Cnt is never stored, so neither can be written.
      case SHOWRESDEF_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      case SHOWRESDEF_COL_TYPE:
        type = v->Value.Int;
        typeKnown = true;
        break;
      case SHOWRESDEF_COL_LIST:
        if (restoring) {
          if (int c = showResDef_NormaliseList(v); c != PB_RESULT_OK) return fail(c);
        }
        break;
      case SHOWRESDEF_COL_PARENTTYPE:
        // During a template restore only channel parents are accepted.
        if (templ && v->Value.Int != SHOWRESDEF_PARENT_CHANNEL) return fail(PB_RESULT_VALUES);
        break;
      case SHOWRESDEF_COL_PARENTINDEX: {
        // The ParentIndex is settled against the ParentType in the same item, or -1 when the item
        // has none; a path that still cannot be resolved fails the item.
        const PutValue* parentType = ResourceType_FindValue(item, SHOWRESDEF_COL_PARENTTYPE);
        if (TemplateRef_Settle(&showResDef_Refs, v, parentType ? parentType->Value.Int : -1) ==
            TemplateRefState::Unresolved)
          return fail(PB_RESULT_UNRESOLVED);
        break;
      }
      default: break;
    }
  }
  const PutValue* parentType = ResourceType_FindValue(item, SHOWRESDEF_COL_PARENTTYPE);
  const PutValue* parentIndex = ResourceType_FindValue(item, SHOWRESDEF_COL_PARENTINDEX);
  if (!typeKnown) return fail(PB_RESULT_MISSING);
  // Every verb but EDIT must carry both parent columns.
  if (verb != PB_VERB_EDIT && (!parentType || !parentIndex)) return fail(PB_RESULT_MISSING);
  // An EDIT that moves a row to another parent: the parent must exist and have no row, so that a
  // parent never ends up with two rows nor a row with a parent nobody deletes.
  if (own && (parentType || parentIndex)) {
    // A parent column missing from the item is taken from the row. Example: an EDIT sending only
    // ParentIndex 9 to a row of channel 4 checks that channel 9 exists and has no row yet.
    const int pt = parentType ? parentType->Value.Int : own->ParentType;
    const int pi = parentIndex ? parentIndex->Value.Int : own->ParentIndex;
    if ((pt != own->ParentType || pi != own->ParentIndex) && (!showResDef_ParentValid(pt, pi) || showResDef_Find(pt, pi)))
      return fail(PB_RESULT_VALUES);
  }
  const PutValue* list = ResourceType_FindValue(item, SHOWRESDEF_COL_LIST);
  // Each type needs its own columns present in this item, even on an EDIT whose row already holds
  // them; an EDIT of a DECIMALS row that sends only List fails as missing.
  switch (type) {
    case SHOWRESDEF_KIND_DECIMALS:
      if (!ResourceType_HasValue(item, SHOWRESDEF_COL_DECIMALS)) return fail(PB_RESULT_MISSING);
      break;
    case SHOWRESDEF_KIND_SCIENTIFIC:
      if (!ResourceType_HasValue(item, SHOWRESDEF_COL_SCIENTIFIC)) return fail(PB_RESULT_MISSING);
      break;
    case SHOWRESDEF_KIND_DIGITS:
      // DIGITS needs Base or Digits; one of them is enough.
      if (!ResourceType_HasValue(item, SHOWRESDEF_COL_BASE) && !ResourceType_HasValue(item, SHOWRESDEF_COL_DIGITS))
        return fail(PB_RESULT_MISSING);
      break;
    case SHOWRESDEF_KIND_NUMBERLIST:
      // NUMBERLIST needs List or Decimals; one of them is enough.
      if (!list && !ResourceType_HasValue(item, SHOWRESDEF_COL_DECIMALS)) return fail(PB_RESULT_MISSING);
      break;
    case SHOWRESDEF_KIND_LIST: {
      if (!list) return fail(PB_RESULT_MISSING);
      std::vector<ShowResDefListEntry> entries;
      // A LIST item fails unless its List text parses as value and text pairs.
      if (!list->Value.Text || !ShowResDef_ParseValueTextList(list->Value.Text, &entries)) return fail(PB_RESULT_VALUES);
      break;
    }
    // A Type outside the known kinds is answered as missing.
    default: return fail(PB_RESULT_MISSING);
  }
  return fail(PB_RESULT_OK);
}

int showResDef_New(PutRequestItem* item, int* result) {
  const PutValue* pt = ResourceType_FindValue(item, SHOWRESDEF_COL_PARENTTYPE);
  const PutValue* pi = ResourceType_FindValue(item, SHOWRESDEF_COL_PARENTINDEX);
  // The item goes to ShowResDef_New, so its values, parent included, fill the new row; a missing
  // parent column becomes 0, which no parent check accepts.
  int index = ShowResDef_New(pt ? pt->Value.Int : 0, pi ? pi->Value.Int : 0, nullptr, PB_ALLOC_POOL, item);
  if (index > 0) {
    item->Index = index;
    showResDef_Answer(item, result, PB_RESULT_OK);
    return index;
  }
  // A failed create leaves no index on the item.
  item->Index = 0;
  return showResDef_Answer(item, result, PB_RESULT_CREATE);
}

int showResDef_Edit(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  // Without values, or when the edit fails, the item is answered with -1.
  if (!item->Values || ResourceType_ExecEdit(&ShowResDef_Type, item, &code, nullptr) != 0)
    return showResDef_Answer(item, result, -1);
  // The format is rebuilt from the edited fields; a build that fails still answers the edit as
  // done.
  if (ShowResDefRow* r = showResDef_Get(item->Index)) showResDef_BuildFormat(r);
  // Marks the operator menu dirty after each successful edit.
  OpMenu_UpdateIsDirty();
  return showResDef_Answer(item, result, PB_RESULT_OK);
}

int showResDef_Delete(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  // A delete that fails without setting a code is answered with -1.
  if (ResourceType_ExecDelete(&ShowResDef_Type, item, &code, nullptr) != 0 && code == PB_RESULT_OK) code = -1;
  if (code == PB_RESULT_OK) OpMenu_UpdateIsDirty();
  return showResDef_Answer(item, result, code);
}

int showResDef_Restore(PutRequestItem* item, int* result) {
  if (!item->Values) return showResDef_Answer(item, result, PB_RESULT_FAILED);
  int code = PB_RESULT_OK;
  ResourceType_ExecRestore(&ShowResDef_Type, item, &code, nullptr);
  if (code == PB_RESULT_OK) {
    // Checked before the format is built, so a second row for the same parent switches lookups to
    // walking at once.
    showResDef_NoteParent(item->Index);
    // During a restore the formats are built by the post-initialisation that ends it.
    if (ShowResDefRow* r = showResDef_Get(item->Index); r && !System_IsRestoreActive()) showResDef_BuildFormat(r);
  }
  return showResDef_Answer(item, result, code);
}

const void* showResDef_GetValue(int index, int columnId, int* status) {
  // One static value serves the i and WAccess columns; the pointer it returns holds only until the
  // next call that fills it.
  static int32_t scratch;
  const ShowResDefRow* r = ResourceType_ValueTarget<showResDef_Get>(index, SHOWRESDEF_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case SHOWRESDEF_COL_I: scratch = index; return &scratch;
    case SHOWRESDEF_COL_TYPE: return &r->Type;
    case SHOWRESDEF_COL_DECIMALS: return &r->Decimals;
    case SHOWRESDEF_COL_SCIENTIFIC: return &r->Scientific;
    case SHOWRESDEF_COL_BASE: return &r->Base;
    case SHOWRESDEF_COL_DIGITS: return &r->Digits;
    // A row without a List reads as an empty text.
    case SHOWRESDEF_COL_LIST: return r->List ? r->List : "";
    case SHOWRESDEF_COL_PARENTTYPE: return &r->ParentType;
    case SHOWRESDEF_COL_PARENTINDEX: return &r->ParentIndex;
    case SHOWRESDEF_COL_ACCESSLEVEL: return &r->AccessLevel;
    case SHOWRESDEF_COL_WACCESS:
      // 1 when the caller holds the row's access level or runs in system mode.
      scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) || PBAccess_IsSystemMode() ? 1 : 0;
      return &scratch;
    default: return nullptr;
  }
}

// In application templates the parent travels as the channel's template path.
int showResDef_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out,
                          size_t room) {
  const ShowResDefRow* r = showResDef_Get(rowIndex);
  // The output is emptied first, so a refused column leaves an empty text behind.
  if (out && room) out[0] = '\0';
  // The low 16 bits carry the column id; only ParentIndex flagged as a reference is written here,
  // and every other column returns -1.
  if (!r || (column & 0xffff) != SHOWRESDEF_COL_PARENTINDEX || !(column & PB_COLFLAG_REFERENCE)) return -1;
  // A row without a parent, or with a non-channel parent, is written as a plain 0.
  if (r->ParentIndex == 0 || r->ParentType != SHOWRESDEF_PARENT_CHANNEL) return Backup_Append(out, room, 0, "=0;");
  return Backup_PrintedValue(out, room, [&](char* b, size_t room2) {
    return Channel_PrintTemplatePath(r->ParentIndex, templateApp, b, room2);
  });
}

// Only rows on a channel belong to an application, and only when that channel lies in the
// application's subtree.
int showResDef_BelongsTo(int index, int application) {
  const ShowResDefRow* r = showResDef_Get(index);
  if (!r || r->ParentType != SHOWRESDEF_PARENT_CHANNEL) return 0;
  return Channel_IsInAppSubtree(r->ParentIndex, application) == 1 ? 1 : 0;
}

// showResDef_InitPrepStatement: the write-back's statement, made anew.
void showResDef_PrepareStatement() {
  // The old statement goes first; sqlite3_finalize accepts a null statement.
  sqlite3_finalize(showResDef_WriteStmt);
  showResDef_WriteStmt = nullptr;
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return;
  // ?1 is List and ?2 the index, the order showResDef_BindRow binds them in.
  int rc = sqlite3_prepare_v2(db, "UPDATE SHOWRESDEF SET List = ?1 WHERE i = ?2", -1, &showResDef_WriteStmt, nullptr);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
    showResDef_WriteStmt = nullptr;
  }
}

int showResDef_PostInit() {
  // Hints are rebuilt first, since the load filled the slots without them.
  showResDef_RebuildHints();
  // During a restore the formats are left for the post-initialisation that ends it.
  if (!System_IsRestoreActive())
    for (int i = 1; i <= SHOWRESDEF_MAX; i++)
      if (ShowResDefRow* r = showResDef_Get(i)) showResDef_BuildFormat(r);
  showResDef_PrepareStatement();
  return 0;
}

int showResDef_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    printf("%s: Error, could get handle to the parameter database!\n", __func__);
    return -1;
  }
  int answer = 0;
  for (int i = 1; i <= SHOWRESDEF_MAX; i++) {
    // Slots whose status is 1 are skipped; any other failure is printed and keeps the table's
    // rows.
    if (ShowResDef_IndexStatus(i) == 1) continue;
    if (showResDef_Free(i) != 0) {
      printf("%s: Error, could not erase ShowResDef with index %d!\n", __func__, i);
      answer = -1;
    }
  }
  if (answer != 0) return answer;
  // With no rows left no parent can have two, so hint lookups are allowed again.
  showResDef_Shared = 0;
  int rc = DBInterf_Exec(db, "DELETE FROM SHOWRESDEF;");
  if (rc != 0) {
    printf("%s: Failed to delete from %s from the database pbank, error: %d.\n", __func__, "SHOWRESDEF", rc);
    return -1;
  }
  return 0;
}

int32_t* showResDef_ChangeFlags(int index) {
  ShowResDefRow* r = showResDef_Get(index);
  // The change bits the write-back reads and clears for each row; null for a slot without a row.
  return r ? &r->ChangeFlags : nullptr;
}

int showResDef_BindRow(sqlite3_stmt* st, int index) {
  const ShowResDefRow* r = showResDef_Get(index);
  if (!r) return SQLITE_MISUSE;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the List may be swapped after binding; a row
  // without one writes an empty text.
  int rc = sqlite3_bind_text(st, 1, r->List ? r->List : "", -1, SQLITE_TRANSIENT);
  // The first bind error is returned and the index is then not bound.
  return rc != SQLITE_OK ? rc : sqlite3_bind_int(st, 2, index);
}

// Ties the List statement, the mutex, the row count and the two callbacks above to
// PBDBHandler_WriteBack; ShowResDef_Init sets its Cursor back to 1.
PBWriteBack showResDef_WriteBack = {
    &showResDef_WriteStmt, &showResDef_Mutex, SHOWRESDEF_CHANGE_RETRY, nullptr, [] { return SHOWRESDEF_MAX; },
    showResDef_ChangeFlags, showResDef_BindRow,
    {"time to run is to small, MillisToRun=%lld ms.", "BREAK ON TIME", "Made a ROLLBACK!", "Update errors %i!"}, 1,
    {}, {},
};

// One cascade step, ShowResDef_DeleteForParent, ended by the all-zero entry.
constexpr ResourceDependant showResDef_Dependants[] = {
    {0, nullptr, ShowResDef_DeleteForParent},
    {0, nullptr, nullptr},
};

constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
// The reference flag is what lets showResDef_BackupData write ParentIndex as a channel path.
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;

}  // namespace

// Defaults that AddDefaultValues gives a new row: Type 1, Decimals 1, an empty List and
// AccessLevel 50; WAccess lives only in memory and Cnt is not stored anywhere.
const ColumnDef ShowResDef_Columns[] = {
    PB_Column(SHOWRESDEF_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SHOWRESDEF_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(SHOWRESDEF_COL_DECIMALS, "Decimals", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(SHOWRESDEF_COL_SCIENTIFIC, "Scientific", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SHOWRESDEF_COL_BASE, "Base", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SHOWRESDEF_COL_DIGITS, "Digits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SHOWRESDEF_COL_LIST, "List", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(SHOWRESDEF_COL_PARENTTYPE, "ParentType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A,
              nullptr, showResDef_ParseParentType),
    PB_Column(SHOWRESDEF_COL_PARENTINDEX, "ParentIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, showResDef_ParseParentIndex),
    PB_Column(SHOWRESDEF_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              A),
    PB_Column(SHOWRESDEF_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(SHOWRESDEF_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

const ResourceTypeDesc ShowResDef_Type = {
    .Keyword = "SHOWRESDEF",
    .Columns = ShowResDef_Columns,
    .Capacity = SHOWRESDEF_MAX,
    .StructId = SHOWRESDEF_STRUCT_ID,
    .Slots = {.Get = showResDef_Slot, .Alloc = showResDef_Alloc, .Free = showResDef_Free,
              .Apply = showResDef_Apply, .Load = showResDef_Load},
    .GetValue = showResDef_GetValue,
    .PrintJson = ResourceType_PrintJson<ShowResDef_Type>,
    .PrintFlat = ResourceType_PrintFlat<ShowResDef_Type>,
    .Updates = showResDef_Updates,
    .BackupData = showResDef_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = SHOWRESDEF_COL_ACCESSLEVEL,
    .Ref = {.BelongsTo = showResDef_BelongsTo, .Dependants = showResDef_Dependants,
            .CascadeOrder = RES_CASCADE_SHOWRESDEF},
    .IndexReader = showResDef_ReadIndex,
    .MarkDelete = ResourceType_MarkDeleteBy<showResDef_Get>,
    .AfterLoad = showResDef_PostInit,
    .StartItem = showResDef_ClearTemplateState,
    .PutEdit = showResDef_Edit,
    .PutVerify = showResDef_Verify,
    .PutNew = showResDef_New,
    .PutDelete = showResDef_Delete,
    .PutRestore = showResDef_Restore,
    .PutTemplateNew = showResDef_New,
    .PutTemplateEdit = showResDef_Edit,
    .Own = {.EraseAll = showResDef_EraseAll},
    .ChangeLog = {.TypeName = "ShowResDef", .ParentTypeName = "Channel",
                  .ParentIndexColumn = SHOWRESDEF_COL_PARENTINDEX},
    .WriteBack = {.Run = ShowResDef_UpdateValuesToDb, .Offset = 19, .Period = 30, .Share = 10, .Order = 9},
};
RESOURCE_TYPE_TIMED(ShowResDef_Type);

int ShowResDef_Init() {
  // Every slot is freed; empty slots just return their status.
  for (int i = 1; i <= SHOWRESDEF_MAX; i++) showResDef_Free(i);
  showResDef_ClearTemplateState();
  showResDef_Refs.Held.clear();
  showResDef_Shared = 0;
  showResDef_WriteBack.Cursor = 1;
  // Returns the type number the parameter bank gives out.
  showResDef_TypeNumber = ParBank_RegisterResourceType(&ShowResDef_Type);
  return showResDef_TypeNumber;
}

void ShowResDef_Shutdown() {
  sqlite3_finalize(showResDef_WriteStmt);
  showResDef_WriteStmt = nullptr;
}

// The status that every row lookup in this file checks against 0.
int ShowResDef_IndexStatus(int index) { return ResourceSlot_Status(showResDef_Slots, index, SHOWRESDEF_STRUCT_ID); }

int ShowResDef_IsFree(int index) {
  // -2 out of range, 0 when the slot holds a row and 1 when it is free, read under the lock so any
  // thread can ask.
  if (index < 1 || index > SHOWRESDEF_MAX) return -2;
  showResDef_Lock lock;
  return showResDef_Slots[index] ? 0 : 1;
}

bool ShowResDef_CopyRow(int index, ShowResDefRow* out) {
  showResDef_Lock lock;
  const ShowResDefRow* r = showResDef_Get(index);
  if (!r || !out) return false;
  *out = *r;
  out->List = nullptr;
  out->Format = nullptr;
  return true;
}

int ShowResDef_FindByParent(int parentType, int parentIndex) {
  // The lock lets threads other than the motor thread run the lookup, which also writes the hint.
  showResDef_Lock lock;
  return showResDef_Find(parentType, parentIndex);
}

int ShowResDef_New(int parentType, int parentIndex, void* format, int kind, PutRequestItem* item) {
  // One row per parent: the parent must exist and have no row yet.
  if (!showResDef_ParentValid(parentType, parentIndex) || showResDef_Find(parentType, parentIndex) != 0) {
    printf("%s: parent for showres already has a showres\n", __func__);
    return -1;
  }
  int index = 0;
  // The lowest free slot is taken.
  for (int i = 1; i <= SHOWRESDEF_MAX && !index; i++)
    if (!showResDef_Slots[i]) index = i;
  if (!index || !showResDef_Alloc(index)) return -1;
  // Without an item the row builds and frees its own request; a passed item stays with the caller.
  const bool own = item == nullptr;
  if (own) {
    item = PBReqPutParser_NewRequest(ShowResDef_Columns, index, PB_VERB_NEW, kind);
    if (item) ResourceType_SetItemCallbacks(&ShowResDef_Type, item);
  }
  // Every later failure frees the slot and, when it is this call's own, the request.
  auto fail = [&] {
    showResDef_Free(index);
    if (own && item) PBReqPutParser_FreeRequest(item, kind);
    return -1;
  };
  if (!item) return fail();
  item->Index = index;
  const auto* f = static_cast<const ShowResDefFormat*>(format);
  // A format with a kind sets all six format columns of the item from it.
  if (f && ShowResDef_GetFormatKind(f) != 0) {
    int decimals = 0, scientific = 0, base = 0, digits = 0;
    ShowResDef_GetFormatParams(f, &decimals, &scientific, &base, &digits);
    char list[showResDef_ListCapacity + 1] = "";
    // Only a LIST format writes its text; for other kinds, or when writing fails, List is empty.
    if (ShowResDef_GetFormatKind(f) != SHOWRESDEF_KIND_LIST || ShowResDef_WriteListText(f, list, sizeof list) < 1)
      list[0] = '\0';
    PBReqPutParser_AddIntValue(item, SHOWRESDEF_COL_TYPE, kind, ShowResDef_GetFormatKind(f));
    PBReqPutParser_AddIntValue(item, SHOWRESDEF_COL_DECIMALS, kind, decimals);
    PBReqPutParser_AddIntValue(item, SHOWRESDEF_COL_SCIENTIFIC, kind, scientific);
    PBReqPutParser_AddIntValue(item, SHOWRESDEF_COL_BASE, kind, base);
    PBReqPutParser_AddIntValue(item, SHOWRESDEF_COL_DIGITS, kind, digits);
    PBReqPutParser_AddValueToRequest(item, SHOWRESDEF_COL_LIST, kind, list);
  }
  // A NEW item carries its parent already.
  if (!ResourceType_HasValue(item, SHOWRESDEF_COL_PARENTTYPE))
    PBReqPutParser_AddIntValue(item, SHOWRESDEF_COL_PARENTTYPE, kind, parentType);
  if (!ResourceType_HasValue(item, SHOWRESDEF_COL_PARENTINDEX))
    PBReqPutParser_AddIntValue(item, SHOWRESDEF_COL_PARENTINDEX, kind, parentIndex);
  // The columns still missing get their defaults.
  if (PBReqPutParser_AddDefaultValues(item, kind) != 0) return fail();
  // The values are applied in item order.
  for (const PutValue* v = item->Values; v; v = v->Next) showResDef_Apply(index, v);
  // A row whose format cannot be built is not kept.
  if (!showResDef_BuildFormat(showResDef_Slots[index])) return fail();
  // The row is written to the table before the index is returned; a failed write frees it again.
  if (PBResourceUtil_WriteItem(ResourceType_Table(&ShowResDef_Type), item, nullptr) != PB_RESULT_OK) return fail();
  if (own) PBReqPutParser_FreeRequest(item, kind);
  return index;
}

int ShowResDef_FormatValueForParent(int parentType, int parentIndex, char* buffer, int size, double value) {
  showResDef_Lock lock;
  int index = showResDef_Find(parentType, parentIndex);
  // 0 when the parent has no row, and nothing is written to the buffer.
  if (!index) return 0;
  return ShowResDef_FormatValue(showResDef_Slots[index]->Format, buffer, size, value);
}

int ShowResDef_CorrectFaultyList(int parentType, int parentIndex, int type, const char* wrongList,
                                 const char* correctList) {
  // Only LIST rows are changed; any other type returns 0 at once.
  if (type != SHOWRESDEF_KIND_LIST) return 0;
  if (!wrongList || !correctList) {
    TVLOG_ERROR("WrongListStr == NULL or CorrectListStr == NULL");
    return -1;
  }
  // Only the first matching row is changed.
  for (int i = 1; i <= SHOWRESDEF_MAX; i++) {
    ShowResDefRow* r = showResDef_Get(i);
    if (!r || r->Type != SHOWRESDEF_KIND_LIST || r->ParentType != parentType || r->ParentIndex != parentIndex ||
        !r->List || strcmp(r->List, wrongList) != 0)
      continue;
    // A text of the same length is overwritten in place, without a new allocation.
    if (strlen(wrongList) == strlen(correctList)) {
      showResDef_Lock lock;
      memcpy(r->List, correctList, strlen(correctList));
    } else {
      char* copy = strdup(correctList);
      if (!copy) return 0;  // the old text stays
      char* old;
      {
        showResDef_Lock lock;
        old = r->List;
        r->List = copy;
      }
      free(old);
    }
    {
      showResDef_Lock lock;
      // The change bit hands the new List to the write-back; 0 is returned whether or not a row
      // matched.
      r->ChangeFlags |= SHOWRESDEF_CHANGE_LIST;
    }
    return 0;
  }
  return 0;
}

int ShowResDef_UpdateValuesToDb(int budgetMs) { return PBDBHandler_WriteBack(&showResDef_WriteBack, budgetMs); }

int ShowResDef_DeleteForParent(int refType, int index, PutRequestItem** chain) {
  // Without a delete chain nothing is marked.
  if (!chain || !*chain) return 0;
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= SHOWRESDEF_MAX; i++) {
    ShowResDefRow* r = showResDef_Get(i);
    // The delete mark keeps a row from being chained twice in the same delete; each call chains at
    // most one row.
    if (!r || r->ParentType != refType || r->ParentIndex != index || r->DeleteMark == mark) continue;
    r->DeleteMark = mark;
    return ResourceType_ChainDelete(&ShowResDef_Type, i, chain);
  }
  // 1 when no unmarked row of this parent is left.
  return 1;
}
