/*
 * Supplies the column tables, slot arrays and value getters for the TestRes and TestChild test
 * types. Both getters resolve an index through one shared slot helper, then map a column id to the
 * matching field of the record; a column with no field in the struct yields null. The Children
 * column's parser hands a nested list to the common subquery parser with the child columns and
 * getter, so a TestRes read can list TestChild rows. The resource modules are connected once
 * during static initialization, before any test runs.
 */
#include "TestResource.h"

#include "PBReqCommon.h"
#include "ResourcesConnect.h"

namespace {

// The bank's requests reach the real user, system and language-string modules, as in the program.
const bool testResource_Connected = [] {
  // The immediately invoked lambda runs this once at static initialization; the bool exists only
  // to hold that call.
  Resources_Connect();
  return true;
}();

// The int and SelectedField arguments are ignored; the subquery is parsed under the name
// "Children" with the child table's columns and getter, keyed by the child's i and Owner column
// ids.
SubQuery* testRes_ParseChildren(Tokenizer* tok, int, SelectedField*) {
  return PBReqCommon_ParseSubQuery(tok, "Children", TestChild_Columns, TestChild_GetValue, TestRes_PrintValue,
                                   TESTCHILD_I, TESTCHILD_OWNER);
}

// Status 1 only for an index past the capacity; index 0 or below gives status 0 and null, as a
// free slot does. Example with capacity 8: index 9 gives status 1 and null; index 3 with a null
// slot gives status 0 and null.
template <typename Slot>
Slot* testRes_Slot(Slot* const* slots, int capacity, int index, int* status) {
  *status = index > capacity ? 1 : 0;
  return index >= 1 && index <= capacity ? slots[index] : nullptr;
}

}  // namespace

// Ends with an empty row; the defaults here (Name "", Level 1.5, Note "none", AccessLevel 25) are
// what readers see for values not set.
const ColumnDef TestRes_Columns[] = {
    {TESTRES_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, PB_COLFLAG_BACKUP_A},
    {TESTRES_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {.Ptr = ""}, 0, 1},
    {TESTRES_LEVEL, "Level", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {.Double = 1.5}, 0, 0},
    {TESTRES_ENABLED, "Enabled", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {TESTRES_MODE, "Mode", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {TESTRES_PARENT, "Parent", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, nullptr, nullptr, {}, 0,
     PB_COLFLAG_REFERENCE | 1},
    {TESTRES_NOTE, "Note", PB_VK_TEXT, PB_FK_PRESENCE, PB_STORE_DB, nullptr, nullptr, {.Ptr = "none"}, 0, 1},
    {TESTRES_LIMITS, "Limits", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_DB, nullptr, nullptr, {}, 0, 1},
    {TESTRES_CHILDREN, "Children", PB_VK_LIST, PB_FK_EQUAL, PB_STORE_NONE, testRes_ParseChildren, nullptr, {}, 0, 0},
    {TESTRES_TREND, "Trend", PB_VK_INT, PB_FK_RANGE, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {TESTRES_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 25}, 0, 1},
    {TESTRES_CNT, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {TESTRES_TITLE, "Title", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 4},
    {},
};

const ColumnDef TestChild_Columns[] = {
    {TESTCHILD_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {TESTCHILD_OWNER, "Owner", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {TESTCHILD_X, "x", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {}, 0, 1},
    {TESTCHILD_LABEL, "Label", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, nullptr, nullptr, {.Ptr = ""}, 0, 1},
    {},
};

TestRes* TestRes_Slots[TESTRES_CAPACITY + 1];
TestChild* TestChild_Slots[TESTCHILD_CAPACITY + 1];

// Only fields of the struct have a case; Note, Limits, Children, AccessLevel, Cnt and Title fall
// to null. Name returns the array itself as the text, the others the field's address.
const void* TestRes_GetValue(int index, int columnId, int* status) {
  const TestRes* r = testRes_Slot(TestRes_Slots, TESTRES_CAPACITY, index, status);
  if (!r) return nullptr;
  switch (columnId) {
    case TESTRES_I: return &r->Index;
    case TESTRES_NAME: return r->Name;
    case TESTRES_LEVEL: return &r->Level;
    case TESTRES_ENABLED: return &r->Enabled;
    case TESTRES_MODE: return &r->Mode;
    case TESTRES_PARENT: return &r->Parent;
    case TESTRES_TREND: return &r->Trend;
    default: return nullptr;
  }
}

const void* TestChild_GetValue(int index, int columnId, int* status) {
  const TestChild* c = testRes_Slot(TestChild_Slots, TESTCHILD_CAPACITY, index, status);
  if (!c) return nullptr;
  switch (columnId) {
    case TESTCHILD_I: return &c->Index;
    case TESTCHILD_OWNER: return &c->Owner;
    case TESTCHILD_X: return &c->X;
    default: return nullptr;
  }
}

// Writes an empty text and reports 0 whatever it is given; out must have room for at least one
// byte.
int TestRes_PrintValue(int, int, int, const void*, char* out, size_t) {
  out[0] = '\0';
  return 0;
}
