// The CURVE resource type: records and slots, the column table with the points list, the
// request handlers, the point setters, the write-back of points, and the script binding
// (CURVES declarations and the curve expression).
#include "Curve.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AppScript.h"
#include "ChangeLog.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "Log.h"
#include "Mutex.h"
#include "PBDBHandler.h"
#include "PBDBWriteBack.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ParserPrint.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// The sub-index given to LangRes with this owner type picks the string: 0 name, 1 description, 2 x
// label, 3 y label. The same value also goes to the dependent-delete chain and to each put item's
// LangOwnerType, so all of these uses must agree.
constexpr int curve_RefType = 4;  // reference type and language owner type of curves
constexpr const char* curve_Prefix = "Crv";
// Caps how many numbered fallback identifiers Curve_Create tries before it gives up and returns
// -1.
constexpr int curve_NameTries = 1000;
// Points are held as x,y pairs of doubles, so the limit on doubles is twice the limit on points.
// Curve_SetField, Curve_ParsePoints and curve_InitData all check against it.
constexpr int curve_MaxDoubles = 2 * CURVE_MAX_POINTS;
// Curve_ParsePoints grows its buffer by this many points, which is 20 doubles per step.
constexpr int curve_GrowPoints = 10;
// The slot handed to Expr_SetKindRegistration. The kind id that the script nodes actually carry is
// whatever Expr_RegisterKind returns, kept in curveExprKind.
constexpr int CURVE_EXPR_KIND = 8;

// Indexed from 1 to CURVE_MAX, and entry 0 is never used. A null entry is a free slot. A non-null
// entry counts as a curve only while its StructID equals CURVE_STRUCT_ID.
Curve* curveTable[CURVE_MAX + 1];
// Held while Curve_Free clears a slot and while the Modbus use count and its flag change.
pthread_mutex_t curveMutex;
// Stays -1 until Curve_Init registers the type with ParBank.
int curveResourceType = -1;
// Prepared UPDATE of the Points column used by the write-back. curve_InitPrepStatement rebuilds it
// and Curve_Shutdown finalizes it.
sqlite3_stmt* curveWriteStmt;
// curve_GetRequest sets this to its mode. When it is 1, curve_PrintValue writes each value as a
// "name" : value pair.
int curveReplyMode = 1;
// Registered once under "CURVES". Scope identifiers of this type carry a curve index.
int curveIdentType = -1;
// Stays -1 until Curve_RegisterExprKind runs.
int curveExprKind = -1;

// Two points, (0,0) and (1,0), stored as x,y pairs. These are the same points curve_Verify assumes
// for a new item, and the column default gives their count as 4 doubles.
constexpr double curve_DefaultPoints[4] = {0, 0, 1, 0};

// Locks curveMutex for the lifetime of the object and releases it on scope exit.
struct curve_Lock : MutexGuard {
  curve_Lock() : MutexGuard(&curveMutex) {}
};


int curve_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }
// Each language column parser passes its own string sub-index, 0 to 3.
int curve_ParseName(Tokenizer* tok, PutValue* value) { return LangRes_ParseValue(tok, value, curve_RefType, 0); }
int curve_ParseDescription(Tokenizer* tok, PutValue* value) { return LangRes_ParseValue(tok, value, curve_RefType, 1); }
int curve_ParseXLabel(Tokenizer* tok, PutValue* value) { return LangRes_ParseValue(tok, value, curve_RefType, 2); }
int curve_ParseYLabel(Tokenizer* tok, PutValue* value) { return LangRes_ParseValue(tok, value, curve_RefType, 3); }
// Declared ahead because curveColumns refers to it before its definition.
SubQuery* curve_ReadPointsList(Tokenizer* tok, int columnId, SelectedField* field);

// The zero-id entry with an empty name ends the table. curve_PrintValue, curve_Verify and
// curve_BackupData do arithmetic on column ids. That arithmetic only works if the eight language
// column ids run consecutively from CURVE_COL_NAME_LANG, each mixed-case column followed directly
// by its upper-case twin. The defaults here must match the fallback bounds and points that
// curve_Verify uses.
const ColumnDef curveColumns[] = {
    {CURVE_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CURVE_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, nullptr, curve_ParseAppIndex,
     PB_DefaultInt(0), 0, 0x40000001},
    {CURVE_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultPtr(curve_Prefix),
     0, 1},
    {CURVE_COL_NAME_LANG, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, curve_ParseName,
     PB_DefaultPtr("Curve"), 0, 0},
    {CURVE_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, curve_ParseName, PB_DefaultPtr(""), 0,
     4},
    {CURVE_COL_DESCRIPTION_LANG, "Description", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr,
     curve_ParseDescription, PB_DefaultPtr(""), 0, 0},
    {CURVE_COL_DESCRIPTION_ALL, "DESCRIPTION", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr,
     curve_ParseDescription, PB_DefaultPtr(""), 0, 4},
    {CURVE_COL_XLABEL_LANG, "XLabel", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, curve_ParseXLabel,
     PB_DefaultPtr("X"), 0, 0},
    {CURVE_COL_XLABEL_ALL, "XLABEL", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, curve_ParseXLabel,
     PB_DefaultPtr(""), 0, 4},
    {CURVE_COL_YLABEL_LANG, "YLabel", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, curve_ParseYLabel,
     PB_DefaultPtr("Y"), 0, 0},
    {CURVE_COL_YLABEL_ALL, "YLABEL", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, curve_ParseYLabel,
     PB_DefaultPtr(""), 0, 4},
    {CURVE_COL_MINX, "MinX", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultDouble(0), 0, 1},
    {CURVE_COL_MINY, "MinY", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultDouble(-1000), 0, 1},
    {CURVE_COL_MAXX, "MaxX", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultDouble(1000), 0, 1},
    {CURVE_COL_MAXY, "MaxY", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultDouble(1000), 0, 1},
    {CURVE_COL_POINTCOUNT, "PointCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CURVE_COL_POINTS, "Points", PB_VK_POINTS, PB_FK_EQUAL, PB_STORE_BOTH, curve_ReadPointsList, Curve_ParsePoints,
     PB_DefaultPtr(curve_DefaultPoints), 4, 2},
    {CURVE_COL_POINTDECIMALS, "PointDecimals", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultInt(2),
     0, 1},
    {CURVE_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CURVE_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultInt(50), 0,
     1},
    {CURVE_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {0, "", 0, 0, 0, nullptr, nullptr, PB_DefaultInt(0), 0, 0},
};

// Step 1 creates the table. Step 2 rebuilds it with i as primary key and adds Flags and
// AccessLevel, filling existing rows with 0 and 50; 50 is the AccessLevel column default.
const TableUpdateStep curveTableSteps[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS CURVE ('i' INTEGER key, 'AppIndex' INTEGER, 'Identifier' TEXT, 'MinX' DOUBLE, 'MinY' "
     "DOUBLE, 'MaxX' DOUBLE, 'MaxY' DOUBLE, 'Points' BLOB, 'PointDecimals' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE CURVE RENAME TO CURVE2;CREATE TABLE CURVE ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, 'Identifier' "
     "TEXT, 'MinX' DOUBLE, 'MinY' DOUBLE, 'MaxX' DOUBLE, 'MaxY' DOUBLE, 'Points' BLOB, 'PointDecimals' INTEGER, 'Flags' "
     "INTEGER, 'AccessLevel' INTEGER);INSERT INTO CURVE (i, AppIndex, Identifier, MinX, MinY, MaxX, MaxY, Points, "
     "PointDecimals, Flags, AccessLevel) SELECT i, AppIndex, Identifier, MinX, MinY, MaxX, MaxY, Points, "
     "PointDecimals, 0,     50           FROM CURVE2;DROP TABLE CURVE2;",
     nullptr},
    {0, nullptr, nullptr},
};

// Returns the first value for the column in the item's list. It returns null when the column is
// absent or the item is null.
const PutValue* curve_FindValue(const PutRequestItem* item, int columnId) {
  for (const PutValue* v = item ? item->Values : nullptr; v; v = v->Next)
    if (v->ColumnId == columnId) return v;
  return nullptr;
}

// Writes the item as a row of the CURVE table, passing the language-string hook along. Only a
// PB_RESULT_OK outcome counts as success.
bool curve_WriteItem(PutRequestItem* item) {
  return PBResourceUtil_WriteItem("CURVE", item, PBResourceUtil_LangStringsHook) == PB_RESULT_OK;
}

// Identifiers are unique only within one application, so the same identifier may exist under
// different AppIndex values.
bool curve_IdentifierTaken(const char* identifier, int appIndex) {
  for (int i = 1; i <= CURVE_MAX; i++) {
    const Curve* c = Curve_Get(i);
    if (c && c->AppIndex == appIndex && strcmp(c->Identifier, identifier) == 0) return true;
  }
  return false;
}

// At least two points, no two with the same x, every point inside the rectangle. The points
// need not be sorted.
bool curve_ValidPoints(const InterpPoint* points, int count, double minX, double minY, double maxX, double maxY) {
  // A null array, or fewer than two points, fails before any bounds check.
  if (!points || count < 2) return false;
  std::vector<double> xs;
  xs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    const InterpPoint& p = points[i];
    // Written as a negated conjunction so that a NaN coordinate also fails. For example, a y of
    // 1001 with MaxY 1000 fails.
    if (!(p.x >= minX && p.x <= maxX && p.y >= minY && p.y <= maxY)) return false;
    xs.push_back(p.x);
  }
  // Sorting a copy of the x values brings duplicates next to each other. For example, x values 2,
  // 0, 2 sort to 0, 2, 2, and adjacent_find reports the pair.
  std::sort(xs.begin(), xs.end());
  return std::adjacent_find(xs.begin(), xs.end()) == xs.end();
}

// Validates the points the record holds right now against its own bounds.
bool curve_Valid(const Curve* c) { return curve_ValidPoints(c->Points, c->PointCount, c->MinX, c->MinY, c->MaxX, c->MaxY); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and slots

int Curve_GetResourceType() { return curveResourceType; }
Curve** Curve_GetTable() { return curveTable; }

// Returns -2 when the index is out of range, 1 for an empty slot, 0 for a curve, and -1 when the
// slot holds a record whose StructID is not CURVE_STRUCT_ID.
int Curve_IndexStatus(int index) {
  if (index < 1 || index > CURVE_MAX) return -2;
  const Curve* c = curveTable[index];
  if (!c) return 1;
  return c->StructID == CURVE_STRUCT_ID ? 0 : -1;
}

// Looks only at the pointer, so a slot holding a foreign record counts as taken, not free.
int Curve_IsIndexFree(int index) {
  if (index < 1 || index > CURVE_MAX) return -2;
  return curveTable[index] ? 0 : 1;
}

Curve* Curve_Get(int index) { return Curve_IndexStatus(index) == 0 ? curveTable[index] : nullptr; }

namespace {

// If the slot already holds a curve, that record is returned unchanged, not zeroed. Otherwise a
// zeroed record is stamped and stored, so PointCount is 0 and Points is null.
Curve* curve_Alloc(int index) {
  if (index < 1 || index > CURVE_MAX) return nullptr;
  if (Curve_IndexStatus(index) == 0) return curveTable[index];
  auto* c = static_cast<Curve*>(calloc(1, sizeof(Curve)));
  if (!c) return nullptr;
  // At this point the slot is null or holds a record that failed the StructID check.
  free(curveTable[index]);
  c->StructID = CURVE_STRUCT_ID;
  curveTable[index] = c;
  return c;
}

// Restore gets a record only for a free slot, so it never writes over a curve that already exists.
void* curve_AllocVoid(int index) { return Curve_IsIndexFree(index) == 1 ? curve_Alloc(index) : nullptr; }
void curve_FreeVoid(int index) { Curve_Free(index); }

// Replaces the points by a copy of count doubles, sorted by x; false when memory runs out.
bool curve_SetPoints(Curve* c, const double* doubles, int count) {
  // An odd count drops the last double. For example, 5 doubles give 2 points. A count of 0 leaves
  // Points null with PointCount 0.
  int points = count / 2;
  InterpPoint* copy = nullptr;
  if (points > 0) {
    copy = static_cast<InterpPoint*>(malloc(sizeof(InterpPoint) * static_cast<size_t>(points)));
    if (!copy) return false;
    memcpy(copy, doubles, sizeof(InterpPoint) * static_cast<size_t>(points));
    // Memory always holds points in ascending x, which curve_SetCoordinate and the interpolation
    // rely on.
    Interpolation_SortPoints(copy, points);
  }
  // The old array is released only after the copy succeeded, so when memory runs out the curve
  // keeps its previous points.
  free(c->Points);
  c->Points = copy;
  c->PointCount = points;
  return true;
}

}  // namespace

// Returns the status from Curve_IndexStatus for anything that is not a curve, and 0 once the
// record is released.
int Curve_Free(int index) {
  int status = Curve_IndexStatus(index);
  if (status != 0) return status;
  Curve* c = curveTable[index];
  {
    // The slot is cleared under the lock. The record and its points are freed after the lock is
    // released.
    curve_Lock lock;
    curveTable[index] = nullptr;
  }
  c->StructID = 0;
  free(c->Points);
  free(c);
  return 0;
}

// Applies one parsed value to the in-memory record. PointCount, Flags and unknown columns are
// never set here. Language columns only mark the operator menu dirty, because their strings live
// in the language resources.
void Curve_SetField(int index, const PutValue* v) {
  Curve* c = Curve_Get(index);
  if (!c || !v) return;
  switch (v->ColumnId) {
    case CURVE_COL_APPINDEX: c->AppIndex = v->Value.Int; break;
    case CURVE_COL_IDENTIFIER:
      if (v->Value.Text) snprintf(c->Identifier, sizeof c->Identifier, "%s", v->Value.Text);
      break;
    case CURVE_COL_MINX: c->MinX = v->Value.Double; break;
    case CURVE_COL_MINY: c->MinY = v->Value.Double; break;
    case CURVE_COL_MAXX: c->MaxX = v->Value.Double; break;
    case CURVE_COL_MAXY: c->MaxY = v->Value.Double; break;
    case CURVE_COL_POINTDECIMALS: c->PointDecimals = v->Value.Int; break;
    case CURVE_COL_ACCESSLEVEL: c->AccessLevel = v->Value.Int; break;
    case CURVE_COL_POINTS: {
      // A list longer than the limit is ignored silently, and the record keeps its previous
      // points.
      if (v->Count > curve_MaxDoubles) break;
      int before = c->PointCount;
      curve_SetPoints(c, static_cast<const double*>(v->Value.Elements), v->Count);
      // The operator menu is refreshed only when the number of points changes. Moving points
      // without adding or removing any does not refresh it.
      if (c->PointCount != before) OpMenu_UpdateIsDirty();
      break;
    }
    case CURVE_COL_NAME_LANG:
    case CURVE_COL_NAME_ALL:
    case CURVE_COL_XLABEL_LANG:
    case CURVE_COL_XLABEL_ALL:
    case CURVE_COL_YLABEL_LANG:
    case CURVE_COL_YLABEL_ALL: OpMenu_UpdateIsDirty(); break;
    default: break;
  }
}

// Takes the lowest free slot and writes the database row before the memory record exists. A
// caller's item is filled and written, but it is never freed here. With no item, one is built in
// the pool or on the heap, as heap selects, and freed before returning. Returns the new index, or
// -1.
int Curve_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item) {
  int index = 1;
  while (index <= CURVE_MAX && Curve_IsIndexFree(index) != 1) index++;
  if (index > CURVE_MAX) return -1;
  char name[CURVE_IDENTIFIER_SIZE];
  if (identifier && *identifier) {
    snprintf(name, sizeof name, "%s", identifier);
  } else {
    // For index 5, the name tried first is Crv5. While that name is taken in the same application,
    // Crv5_0, Crv5_1 and so on follow, up to Crv5_999, after which -1 is returned.
    snprintf(name, sizeof name, "%s%i", curve_Prefix, index);
    for (int n = 0; curve_IdentifierTaken(name, appIndex); n++) {
      if (n >= curve_NameTries) return -1;
      snprintf(name, sizeof name, "%s%i_%i", curve_Prefix, index, n);
    }
  }
  int kind = heap ? PB_ALLOC_HEAP : PB_ALLOC_POOL;
  PutRequestItem* own = nullptr;
  if (!item) {
    item = own = PBReqPutParser_NewRequest(curveColumns, index, PB_VERB_NEW, kind);
    if (!own) return -1;
  }
  // PBReqPutParser_SetValue reads the integer through a pointer, so it gets a 32-bit local.
  int32_t app = appIndex;
  item->Index = index;
  // The identifier and application are set first so that AddDefaultValues fills only the other
  // columns. AddDefaultValues reports success as 0. The row is written last.
  bool ok = PBReqPutParser_SetValue(item, CURVE_COL_IDENTIFIER, kind, name) &&
            PBReqPutParser_SetValue(item, CURVE_COL_APPINDEX, kind, &app) &&
            PBReqPutParser_AddDefaultValues(item, kind) == 0 && curve_WriteItem(item);
  Curve* c = ok ? curve_Alloc(index) : nullptr;
  if (!c) {
    // The row reached the database but no memory record could be made, so the same item is sent
    // again as a DELETE to remove it.
    if (ok) {
      item->Verb = PB_VERB_DELETE;
      PBDBHandler_WriteReq(DBINTERF_PARBANK, "CURVE", item);
    }
    PBReqPutParser_FreeRequest(own, kind);
    return -1;
  }
  // Replays every value, defaults included, so the memory record matches the row just written.
  for (const PutValue* v = item->Values; v; v = v->Next) Curve_SetField(index, v);
  PBReqPutParser_FreeRequest(own, kind);
  return index;
}

// Returns the lowest index with that identifier in that application. A null identifier returns -1.
int Curve_FindByIdentifier(const char* identifier, int appIndex) {
  if (!identifier) return -1;
  for (int i = 1; i <= CURVE_MAX; i++) {
    const Curve* c = Curve_Get(i);
    if (c && c->AppIndex == appIndex && strcmp(c->Identifier, identifier) == 0) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Points: setters, values and the request syntax

namespace {

// Changes one coordinate in place and then validates the whole curve. On failure the old value is
// restored and -1 is returned. On success CURVE_CHANGE_POINTS is set, so the write-back later
// stores the points.
int curve_SetCoordinate(int index, int point, double value, bool x) {
  Curve* c = Curve_Get(index);
  if (!c || point < 0 || point >= c->PointCount) return -1;
  double& at = x ? c->Points[point].x : c->Points[point].y;
  // An unchanged value returns 0 without marking a change, so no database write is queued.
  if (at == value) return 0;
  double old = at;
  at = value;
  // Interpolation needs ascending x: a point may not pass its neighbours.
  bool ordered = !x || ((point == 0 || c->Points[point - 1].x < value) &&
                        (point == c->PointCount - 1 || value < c->Points[point + 1].x));
  // For example, with x values 0, 1 and 2, setting point 1's x to 2 is refused because it no
  // longer lies below its right neighbour. A y outside MinY..MaxY is refused by curve_Valid.
  if (!ordered || !curve_Valid(c)) {
    at = old;
    return -1;
  }
  c->ChangeFlags |= CURVE_CHANGE_POINTS;
  return 0;
}

}  // namespace

int Curve_SetPointX(int index, int point, double x) { return curve_SetCoordinate(index, point, x, true); }
int Curve_SetPointY(int index, int point, double y) { return curve_SetCoordinate(index, point, y, false); }

// Counts Modbus uses. The flag is set on the first use and cleared when the last use is released.
void Curve_AddModbusUse(int index) {
  Curve* c = Curve_Get(index);
  if (!c) return;
  curve_Lock lock;
  if (c->ModbusUses++ == 0) c->Flags |= CURVE_FLAG_MODBUS;
}

void Curve_ReleaseModbusUse(int index) {
  Curve* c = Curve_Get(index);
  if (!c) return;
  curve_Lock lock;
  // The count never goes below zero. A release without a matching add still clears the flag.
  if (c->ModbusUses > 0) c->ModbusUses--;
  if (c->ModbusUses == 0) c->Flags &= ~CURVE_FLAG_MODBUS;
}

int Curve_IsUsedByModbus(int index) {
  const Curve* c = Curve_Get(index);
  if (!c) return 0;
  curve_Lock lock;
  return (c->Flags & CURVE_FLAG_MODBUS) ? 1 : 0;
}

// With decimals of 0 or more, the value is scaled up, rounded half up towards positive infinity,
// and scaled back. For example, 1.25 with 1 decimal becomes 12.5, then 13, then 1.3. For -1.25 it
// becomes -12.5, then -12, then -1.2. With negative decimals, std::round rounds halves away from
// zero. For example, 1250 with -2 becomes 12.5, then 13, then 1300.
double Curve_RoundValue(double value, int decimals) {
  if (decimals >= 0) {
    for (int i = 0; i < decimals; i++) value *= 10;
    value = value - std::floor(value) >= 0.5 ? std::ceil(value) : std::floor(value);
    for (int i = 0; i < decimals; i++) value /= 10;
    return value;
  }
  for (int i = 0; i < -decimals; i++) value /= 10;
  value = std::round(value);
  for (int i = 0; i < -decimals; i++) value *= 10;
  return value;
}

// Returns 0 both for a missing curve and for a failed interpolation, so a result of 0 cannot tell
// those apart from a real 0.
double Curve_Interpolate(int index, double x) {
  const Curve* c = Curve_Get(index);
  double y = 0;
  if (!c || Interpolation_Linear(c->Points, c->PointCount, x, &y) != 0) return 0;
  return y;
}

namespace {

// Consumes one token whatever it is, so a mismatch still moves the tokenizer on.
bool curve_TokenIs(Tokenizer* tok, const char* text) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, text) == 0;
}

// Looks at the next token without consuming it. The end token never matches.
bool curve_PeekIs(Tokenizer* tok, const char* text) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  bool is = t && kind != TOKEN_END && strcmp(t, text) == 0;
  Tokenizer_Reject(tok);
  return is;
}

// "x=1;" or "y=2;" for the coordinate named by the token just read.
bool curve_ReadCoordinate(Tokenizer* tok, const char* axis, double* value) {
  return curve_TokenIs(tok, axis) && curve_TokenIs(tok, "=") && PBReqCommon_ParseDouble(tok, value) &&
         curve_TokenIs(tok, ";");
}

}  // namespace

// Reads a list such as {[x=0;y=0;],[y=1;x=2;]}, where each point may give x or y first. It stores
// x,y pairs in request-pool memory. "[]" is accepted only as the sole element and yields a null
// list with count 0. Returns 1 on success and 0 on any syntax error or when the list is too long.
int Curve_ParsePoints(Tokenizer* tok, PutValue* value) {
  if (!tok || !value) return 0;
  if (curve_PeekIs(tok, "=")) curve_TokenIs(tok, "=");  // backups write the list without "="
  if (!curve_TokenIs(tok, "{")) return 0;
  double* doubles = nullptr;
  int count = 0, capacity = 0;
  for (bool first = true;; first = false) {
    if (!curve_TokenIs(tok, "[")) return 0;
    if (first && curve_PeekIs(tok, "]")) {  // "[]": the empty list
      curve_TokenIs(tok, "]");
      if (!curve_TokenIs(tok, "}")) return 0;
      break;
    }
    int kind;
    const char* t = Tokenizer_PeekToken(tok, &kind);
    Tokenizer_Reject(tok);
    // Any first name other than x makes y the expected first coordinate, so a wrong name fails in
    // curve_ReadCoordinate.
    bool xFirst = t && strcmp(t, "x") == 0;
    double a = 0, b = 0;
    if (!curve_ReadCoordinate(tok, xFirst ? "x" : "y", &a) || !curve_ReadCoordinate(tok, xFirst ? "y" : "x", &b) ||
        !curve_TokenIs(tok, "]"))
      return 0;
    // A list with more points than CURVE_MAX_POINTS is refused as a syntax failure, not truncated.
    if (count + 2 > curve_MaxDoubles) return 0;
    if (count + 2 > capacity) {
      // Grows by ten points at a time in the request pool.
      capacity += 2 * curve_GrowPoints;
      auto* grown = static_cast<double*>(PBReqCommon_Alloc(sizeof(double) * static_cast<size_t>(capacity)));
      if (!grown) return 0;
      if (count) memcpy(grown, doubles, sizeof(double) * static_cast<size_t>(count));
      doubles = grown;
    }
    // Whatever order the text used, each pair is stored x first.
    doubles[count++] = xFirst ? a : b;
    doubles[count++] = xFirst ? b : a;
    t = Tokenizer_GetToken(tok, &kind);
    if (t && strcmp(t, "}") == 0) break;
    if (!t || strcmp(t, ",") != 0) return 0;
  }
  // A trailing ";" after the closing brace is optional.
  if (curve_PeekIs(tok, ";")) curve_TokenIs(tok, ";");
  value->Value.Elements = doubles;
  value->Count = count;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Replies

namespace {

// Shared return buffer for computed integers. A pointer to it holds its value only until the next
// computed read.
int32_t curve_ValueInt;

// Status is 1 only for indexes beyond CURVE_MAX. An empty slot inside the range returns null with
// status 0. The point columns return the whole record, because curve_PrintValue prints points from
// the record itself.
const void* curve_GetValue(int index, int columnId, int* status) {
  *status = index > CURVE_MAX ? 1 : 0;
  Curve* c = Curve_Get(index);
  if (!c) return nullptr;
  switch (columnId) {
    case CURVE_COL_I: curve_ValueInt = index; return &curve_ValueInt;
    case CURVE_COL_APPINDEX: return &c->AppIndex;
    case CURVE_COL_IDENTIFIER: return c->Identifier;
    case CURVE_COL_MINX: return &c->MinX;
    case CURVE_COL_MINY: return &c->MinY;
    case CURVE_COL_MAXX: return &c->MaxX;
    case CURVE_COL_MAXY: return &c->MaxY;
    case CURVE_COL_POINTCOUNT: return &c->PointCount;
    case CURVE_COL_POINTS:
    case CURVE_COL_POINTS_X:
    case CURVE_COL_POINTS_Y: return c;
    case CURVE_COL_POINTDECIMALS: return &c->PointDecimals;
    case CURVE_COL_FLAGS: return &c->Flags;
    case CURVE_COL_ACCESSLEVEL: return &c->AccessLevel;
    case CURVE_COL_WACCESS:
      curve_ValueInt = PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel)) ? 1 : 0;
      return &curve_ValueInt;
    default: return nullptr;
  }
}

// Prints nothing and returns 0 for a curve without points. Each coordinate is rounded to
// PointDecimals and then printed with %f. For example, x 1.256 with 2 decimals prints as 1.260000.
// The X and Y columns print only one key per object.
int curve_PrintPoints(const Curve* c, int columnId, char* out) {
  if (!c->PointCount) return 0;
  int n = sprintf(out, "\"Points\":[");
  for (int i = 0; i < c->PointCount; i++) {
    double x = Curve_RoundValue(c->Points[i].x, c->PointDecimals);
    double y = Curve_RoundValue(c->Points[i].y, c->PointDecimals);
    const char* sep = i ? "," : "";
    if (columnId == CURVE_COL_POINTS_X)
      n += sprintf(out + n, "%s{\"x\":%f}", sep, x);
    else if (columnId == CURVE_COL_POINTS_Y)
      n += sprintf(out + n, "%s{\"y\":%f}", sep, y);
    else
      n += sprintf(out + n, "%s{\"x\":%f,\"y\":%f}", sep, x, y);
  }
  return n + sprintf(out + n, "]");
}

int curve_PrintValue(int index, int columnId, int valueKind, const void* value, char* out) {
  const Curve* c = Curve_Get(index);
  if (!c) return 0;
  if (columnId == CURVE_COL_POINTS || columnId == CURVE_COL_POINTS_X || columnId == CURVE_COL_POINTS_Y)
    return curve_PrintPoints(c, columnId, out);
  const ColumnDef* col = ParBank_FindColumnById(curveColumns, columnId);
  // Language columns print even without a value pointer. Any other column needs a value and a
  // stored column.
  if (!col || (valueKind != PB_VK_LANGSTR && (!value || col->Storage == PB_STORE_NONE))) return 0;
  int n = curveReplyMode == 1 ? sprintf(out, "\"%s\" : ", col->Name) : 0;
  if (valueKind == PB_VK_LANGSTR) {
    // Mixed case: the reader's language; upper case: every language.
    int sub = (columnId - CURVE_COL_NAME_LANG) / 2;
    bool all = (columnId - CURVE_COL_NAME_LANG) % 2 == 1;
    static const char* const fallbacks[] = {nullptr, "", "X", "Y"};
    // A per-language name falls back to the identifier, a description to empty, and the labels to
    // "X" or "Y". The all-languages forms fall back to empty and pass no language.
    const char* fallback = all ? "" : sub == 0 ? c->Identifier : fallbacks[sub];
    return n + LangRes_PrintJsonString(curve_RefType, sub, index, all ? nullptr : PBAccess_GetLanguage(), fallback,
                                       out + n, nullptr);
  }
  return n + PBReqReply_PrintValue(valueKind, value, out + n);
}

// Accepts "Points", optionally followed by {x;}, {y;} or {x;y;}. A repeated or unknown member is
// refused. The sub-query it builds holds one condition that selects the printed column.
SubQuery* curve_ReadPointsList(Tokenizer* tok, int, SelectedField*) {
  if (!curve_TokenIs(tok, "Points")) return nullptr;
  bool x = false, y = false;
  if (curve_PeekIs(tok, "{")) {
    curve_TokenIs(tok, "{");
    for (;;) {
      int kind;
      const char* t = Tokenizer_GetToken(tok, &kind);
      if (t && strcmp(t, "}") == 0) break;
      bool isX = t && strcmp(t, "x") == 0, isY = t && strcmp(t, "y") == 0;
      if ((!isX && !isY) || (isX && x) || (isY && y) || !curve_TokenIs(tok, ";")) return nullptr;
      (isX ? x : y) = true;
    }
  }
  if (curve_PeekIs(tok, ";")) curve_TokenIs(tok, ";");
  auto* r = static_cast<ParsedGetRequest*>(PBReqCommon_Alloc(sizeof(ParsedGetRequest)));
  if (!r) return nullptr;
  r->StructID = PARSEDGETREQUEST_STRUCT_ID;
  r->Columns = curveColumns;
  SubQuery* sq = PBReqCommon_NewSubQuery(r, "Points", 1, curve_GetValue, curve_PrintValue);
  GetCondition* c = sq ? PBReqCommon_AddCondition(r) : nullptr;
  if (!c) return nullptr;
  // With both x and y, or neither, the full points are printed. With x alone, for example,
  // CURVE_COL_POINTS_X is chosen.
  c->ColumnId = x == y ? CURVE_COL_POINTS : x ? CURVE_COL_POINTS_X : CURVE_COL_POINTS_Y;
  c->ValueKind = PB_VK_POINTS;
  return sq;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Write items

namespace {

bool curve_RestoreLike(uint32_t verb) { return verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW; }

// First checks access for the verb. It then builds a working point set, starting from the existing
// curve for EDIT or CMD and from the default pair otherwise, and lays the item's bounds and points
// over it. The merged result is validated. Finally the sent points are sorted, and an empty
// restore list is filled in. The fail helper records the code in both outputs and returns 0 only
// for PB_RESULT_OK.
int curve_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) {
    *result = item->ResultCode = code;
    return code == 0 ? 0 : -1;
  };
  uint32_t verb = item->Verb;
  Curve* c = Curve_Get(item->Index);
  switch (verb) {
    case PB_VERB_NEW:
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return fail(PB_RESULT_ACCESS);
      break;
    case PB_VERB_DELETE:
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return fail(PB_RESULT_ACCESS);
      // A curve carrying CURVE_FLAG_DECLARED cannot be deleted and gets code 25. Any other DELETE
      // that passes access returns here without its values being checked.
      return fail(c && (c->Flags & CURVE_FLAG_DECLARED) ? 25 : PB_RESULT_OK);
    case PB_VERB_TEMPLATE_NEW:
      if (!System_IsTemplateRestoreRunning()) return fail(PB_RESULT_ACCESS);
      break;
    // TEMPLATE_EDIT is always refused.
    case PB_VERB_TEMPLATE_EDIT: return fail(PB_RESULT_ACCESS);
    case PB_VERB_EDIT:
    case PB_VERB_CMD:
      // EDIT and CMD need an existing curve and access at that curve's own AccessLevel.
      if (!c || !PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel))) return fail(PB_RESULT_ACCESS);
      break;
    default: break;
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, CURVE_COL_ACCESSLEVEL, nullptr) != 0) return fail(PB_RESULT_ACCESS);

  bool existing = (verb == PB_VERB_EDIT || verb == PB_VERB_CMD) && c;
  std::vector<InterpPoint> points;
  // These fallbacks equal the column defaults, so a NEW that sends no bounds is validated against
  // the bounds it will get.
  double minX = 0, minY = -1000, maxX = 1000, maxY = 1000;
  if (existing) {
    points.assign(c->Points, c->Points + c->PointCount);
    minX = c->MinX, minY = c->MinY, maxX = c->MaxX, maxY = c->MaxY;
  } else {
    points = {{0, 0}, {1, 0}};
  }
  bool hasIndex = false, hasApp = false, hasPoints = false;
  bool lang[8] = {};
  for (PutValue* v = item->Values; v; v = v->Next) {
    const ColumnDef* col = ParBank_FindColumnById(curveColumns, v->ColumnId);
    // Text longer than the identifier buffer would be cut short by Curve_SetField, so it is
    // refused instead.
    if (col && col->ValueKind == PB_VK_TEXT && v->Value.Text && strlen(v->Value.Text) > CURVE_IDENTIFIER_SIZE - 1)
      return fail(PB_RESULT_VALUES);
    switch (v->ColumnId) {
      case CURVE_COL_I: hasIndex = true; break;
      case CURVE_COL_APPINDEX:
        if (ResourceApp().IndexStatus(v->Value.Int) != 0) return fail(PB_RESULT_INDEX);
        hasApp = true;
        break;
      case CURVE_COL_MINX: minX = v->Value.Double; break;
      case CURVE_COL_MINY: minY = v->Value.Double; break;
      case CURVE_COL_MAXX: maxX = v->Value.Double; break;
      case CURVE_COL_MAXY: maxY = v->Value.Double; break;
      // PointCount is derived from the list and may never be written.
      case CURVE_COL_POINTCOUNT: return fail(21);
      case CURVE_COL_POINTS: {
        hasPoints = true;
        int n = v->Count / 2;
        // While a Modbus use exists, an EDIT may move points but not change how many there are.
        // CMD is not held to this.
        if (verb == PB_VERB_EDIT && c && (c->Flags & CURVE_FLAG_MODBUS) && n != c->PointCount) return fail(29);
        if (n > 0) {
          auto* p = static_cast<const InterpPoint*>(v->Value.Elements);
          points.assign(p, p + n);
        } else if (!curve_RestoreLike(verb)) {
          return fail(PB_RESULT_VALUES);
        }
        break;
      }
      case CURVE_COL_POINTDECIMALS:
        if (v->Value.Int < -10 || v->Value.Int > 10) return fail(PB_RESULT_VALUES);
        break;
      case CURVE_COL_FLAGS:
        // Flags pass verification only in restore-like verbs, and curve_RestoreField still keeps
        // them out of memory.
        if (!curve_RestoreLike(verb)) return fail(21);
        break;
      default:
        if (v->ColumnId >= CURVE_COL_NAME_LANG && v->ColumnId <= CURVE_COL_YLABEL_ALL) {
          // A language column and its upper-case twin exclude each other.
          int twin = v->ColumnId + ((v->ColumnId - CURVE_COL_NAME_LANG) % 2 == 0 ? 1 : -1);
          if (lang[twin - CURVE_COL_NAME_LANG]) return fail(PB_RESULT_VALUES);
          lang[v->ColumnId - CURVE_COL_NAME_LANG] = true;
        }
        break;
    }
  }
  // The client may never send the index column.
  if (hasIndex) return fail(PB_RESULT_VALUES);
  if ((verb == PB_VERB_NEW || curve_RestoreLike(verb)) && (!hasApp || !hasPoints)) return fail(PB_RESULT_MISSING);
  // The check runs on the merged set. An EDIT that only lowers MaxX to 0.5 fails when a stored
  // point has x equal to 1, even though no points were sent.
  if (!curve_ValidPoints(points.data(), static_cast<int>(points.size()), minX, minY, maxX, maxY))
    return fail(PB_RESULT_VALUES);
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId != CURVE_COL_POINTS) continue;
    // The row keeps the points in the order memory holds them.
    if (v->Count > 0) Interpolation_SortPoints(static_cast<InterpPoint*>(v->Value.Elements), v->Count / 2);
    // An empty list in a restore takes the working points.
    if (curve_RestoreLike(verb) && v->Count == 0) {
      auto* copy = static_cast<double*>(PBReqCommon_Alloc(sizeof(InterpPoint) * points.size()));
      if (!copy) return fail(12);
      memcpy(copy, points.data(), sizeof(InterpPoint) * points.size());
      v->Value.Elements = copy;
      v->Count = static_cast<int32_t>(points.size() * 2);
    }
  }
  // Success goes through the same helper, so the result code is recorded and 0 is returned.
  return fail(PB_RESULT_OK);
}

// Curve_Create both writes the row and fills memory from this item. A missing AppIndex becomes -1,
// which verification would already have refused.
int curve_PutNew(PutRequestItem* item, int* result) {
  if (!item->Values) {
    *result = item->ResultCode = PB_RESULT_FAILED;
    return -1;
  }
  const PutValue* app = curve_FindValue(item, CURVE_COL_APPINDEX);
  const PutValue* id = curve_FindValue(item, CURVE_COL_IDENTIFIER);
  int index = Curve_Create(id ? id->Value.Text : nullptr, app ? app->Value.Int : -1, 0, item);
  if (index < 0) {
    *result = item->ResultCode = PB_RESULT_CREATE;
    return -1;
  }
  item->Index = index;
  // Points into the record's own buffer, so it stays valid until the curve is freed.
  item->Identifier = curveTable[index]->Identifier;
  *result = item->ResultCode = PB_RESULT_OK;
  return index;
}

// The database is written before memory, so a failed write leaves the record untouched. Memory
// updates here do not set ChangeFlags, because the row is already current.
int curve_PutEdit(PutRequestItem* item, int* result) {
  if (!Curve_Get(item->Index)) {
    *result = item->ResultCode = PB_RESULT_INDEX;
    return -1;
  }
  if (!curve_WriteItem(item)) {
    *result = item->ResultCode = PB_RESULT_FAILED;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) Curve_SetField(item->Index, v);
  *result = item->ResultCode = PB_RESULT_OK;
  return 0;
}

// The shared delete path checks the slot with Curve_IndexStatus, removes language strings through
// the hook, and releases the record with Curve_Free.
int curve_PutDelete(PutRequestItem* item, int* result) {
  PBResourceUtil_ExecDelete(item, result, "CURVE", Curve_IndexStatus, nullptr, PBResourceUtil_LangStringsHook,
                            Curve_Free);
  item->ResultCode = *result;
  if (*result != PB_RESULT_OK) return -1;
  OpMenu_UpdateIsDirty();
  return 0;
}

// A restore never puts Flags into memory, even though curve_Verify lets a restore item carry them.
void curve_RestoreField(int index, const PutValue* v) {
  if (v->ColumnId != CURVE_COL_FLAGS) Curve_SetField(index, v);
}

int curve_PutRestore(PutRequestItem* item, int* result) {
  if (!item->Values) {
    *result = item->ResultCode = PB_RESULT_FAILED;
    return -1;
  }
  PBResourceUtil_ExecRestore(item, result, "CURVE", curve_AllocVoid, curve_RestoreField, curve_FreeVoid,
                             PBResourceUtil_LangStringsHook);
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

// Every write item of the type goes to the change log.
int curve_ChangeLog(PutRequestItem* item, int* code) {
  // A NEW item is logged with index 0 instead of item->Index, and the application is taken from
  // the AppIndex column.
  CLUpdateHandler_InsertChangeEntry(item, code, "Curve", curve_GetValue, item->Verb == PB_VERB_NEW ? 0 : item->Index,
                                    CURVE_COL_APPINDEX, "Application", CURVE_COL_APPINDEX);
  return 0;
}

// Template NEW and EDIT reuse the ordinary NEW and EDIT handlers. The type has no command handler.
void curve_SetItemCallbacks(PutRequestItem* item) {
  item->PutEdit = curve_PutEdit;
  item->PutVerify = curve_Verify;
  item->PutNew = curve_PutNew;
  item->PutDelete = curve_PutDelete;
  item->PutCmd = nullptr;
  item->PutChangeLog = curve_ChangeLog;
  item->PutRestore = curve_PutRestore;
  item->PutTemplateNew = curve_PutNew;
  item->PutTemplateEdit = curve_PutEdit;
  item->LangOwnerType = curve_RefType;
  item->Columns = curveColumns;
}

PutRequestItem* curve_PutParser(Tokenizer* tok, int* status) {
  // Gives the shared put parser the keyword, the item wiring, the free-slot test, an existence
  // test, and a setter that stamps a fresh delete mark on a curve.
  static const ResourcePutParserSpec spec = {
      "CURVE",
      curve_SetItemCallbacks,
      Curve_IsIndexFree,
      [](int index) { return Curve_Get(index) != nullptr; },
      [](int index) { curveTable[index]->DeleteMark = ParBank_NewDeleteMark(); },
      curve_RefType,
  };
  return Resource_ParsePutItem(tok, status, spec);
}

}  // namespace

// Appends DELETE items for every curve of the application after *chain and moves *chain to the new
// tail. A curve already carrying the current delete mark is skipped, so none is queued twice in
// one pass. Returns 0 when chain or *chain is null and on any failure, in which case the chain may
// already be partly extended.
int Curve_AppendDependentDeletes(int appIndex, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= CURVE_MAX; i++) {
    Curve* c = Curve_Get(i);
    if (!c || c->AppIndex != appIndex || c->DeleteMark == mark) continue;
    c->DeleteMark = mark;
    // The instance's own dependants go before its DELETE.
    if (!Resource_AddDependentDeletes(curve_RefType, i, chain)) return 0;
    PutRequestItem* item = PBReqPutParser_NewRequest(curveColumns, i, PB_VERB_DELETE, PB_ALLOC_POOL);
    if (!item) return 0;
    curve_SetItemCallbacks(item);
    (*chain)->Next = item;
    *chain = item;
  }
  return 1;
}

int Curve_IsInAppSubtree(int index, int appIndex) {
  const Curve* c = Curve_Get(index);
  // Tests the curve's own application against the whole subtree, unlike Curve_ClearDeclared, which
  // matches the application exactly.
  return c && ResourceApp().IsInSubtree(c->AppIndex, appIndex) ? 1 : 0;
}

// Only curves of exactly this application lose the flag. Curve_Declaration_Parse is the only place
// that sets it again.
void Curve_ClearDeclared(int appIndex) {
  for (int i = 1; i <= CURVE_MAX; i++) {
    Curve* c = Curve_Get(i);
    if (c && c->AppIndex == appIndex) c->Flags &= ~CURVE_FLAG_DECLARED;
  }
}

// The application's path must end in a closing quote, which is overwritten. For example, a path
// "P" becomes "P.CURVE(Crv3)". Returns the new length, or -1.
int Curve_PrintTemplatePath(int index, int templateRoot, char* buffer) {
  const Curve* c = Curve_Get(index);
  if (!c || !buffer) return -1;
  int n = ResourceApp().PrintTemplatePath(c->AppIndex, templateRoot, buffer);
  if (n <= 0 || buffer[n - 1] != '"') return -1;
  return n - 1 + sprintf(buffer + n - 1, ".CURVE(%s)\"", c->Identifier);
}

// The application is resolved first. The cursor must then be at CURVE( followed by the identifier
// and ). The cursor moves past ) and one optional "." even when no curve has that identifier, in
// which case -1 is returned.
int Curve_ResolveTemplatePath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  int app = ResourceApp().ResolveTemplatePath(cursor);
  // Application results of 1 or below are refused.
  if (app <= 1) return -1;
  const char* at = *cursor;
  const char* open = strchr(at, '(');
  if (!open || open - at != 5 || strncmp(at, "CURVE", 5) != 0) return -1;
  const char* close = strchr(open + 1, ')');
  if (!close) return -1;
  std::string identifier(open + 1, static_cast<size_t>(close - open - 1));
  int index = Curve_FindByIdentifier(identifier.c_str(), app);
  *cursor = close + 1;
  if (**cursor == '.') ++*cursor;
  return index;
}

// ---------------------------------------------------------------------------------------------
// Database table, load, write-back and backups

namespace {

int curve_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  return DBInterf_UpdateTable(db, "CURVE", curveTableSteps);
}

// Any earlier statement is finalized first. When preparing fails, the handle stays null.
void curve_InitPrepStatement() {
  if (curveWriteStmt) {
    int rc = sqlite3_finalize(curveWriteStmt);
    curveWriteStmt = nullptr;
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db || sqlite3_prepare_v2(db, "UPDATE CURVE SET Points = ?1 WHERE i = ?2", -1, &curveWriteStmt, nullptr) !=
                 SQLITE_OK) {
    curveWriteStmt = nullptr;
    printf("%s: error\n", "curve_InitPrepStatement");
  }
}

int curve_PostInit() {
  // No write-back statement is prepared while a template restore runs.
  if (!System_IsTemplateRestoreRunning()) curve_InitPrepStatement();
  return 0;
}

// Loads every row in index order. Rows whose index is outside 1..CURVE_MAX are skipped by
// curve_Alloc. Flags and Modbus uses are not loaded and start at 0.
int curve_InitData() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  sqlite3_stmt* st = nullptr;
  if (db && sqlite3_prepare_v2(db,
                               "SELECT i, AppIndex, Identifier, MinX, MinY, MaxX, MaxY, Points, PointDecimals, "
                               "AccessLevel FROM CURVE ORDER BY i ASC",
                               -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Curve* c = curve_Alloc(sqlite3_column_int(st, 0));
      if (!c) continue;
      c->AppIndex = sqlite3_column_int(st, 1);
      const unsigned char* id = sqlite3_column_text(st, 2);
      snprintf(c->Identifier, sizeof c->Identifier, "%s", id ? reinterpret_cast<const char*>(id) : "");
      c->MinX = sqlite3_column_double(st, 3);
      c->MinY = sqlite3_column_double(st, 4);
      c->MaxX = sqlite3_column_double(st, 5);
      c->MaxY = sqlite3_column_double(st, 6);
      // The BLOB holds little-endian doubles, the controller's own order.
      int bytes = sqlite3_column_bytes(st, 7);
      const void* blob = sqlite3_column_blob(st, 7);
      // Only whole x,y pairs within the limit are taken. For example, 64 bytes give 8 doubles,
      // which is 4 points. Any other BLOB leaves the curve without points.
      if (blob && bytes > 0 && bytes % 16 == 0 && bytes / 8 <= curve_MaxDoubles)
        curve_SetPoints(c, static_cast<const double*>(blob), bytes / 8);
      c->PointDecimals = sqlite3_column_int(st, 8);
      c->AccessLevel = sqlite3_column_int(st, 9);
    }
  }
  // Finalizing a null statement does nothing in SQLite, so a failed prepare needs no separate
  // branch.
  sqlite3_finalize(st);
  curve_PostInit();
  return 0;
}

// The table is emptied only when every record was freed. Otherwise -1 is returned and the rows are
// kept.
int curve_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could get handle to the parameter database!");
    return -1;
  }
  int result = 0;
  for (int i = 1; i <= CURVE_MAX; i++) {
    // Empty or foreign slots are skipped. Only a failed Curve_Free counts as an error.
    if (Curve_IndexStatus(i) != 0 || Curve_Free(i) == 0) continue;
    TVLOG_ERROR("Could not erase Curve with index %d!", i);
    result = -1;
  }
  if (result != 0) return result;
  int rc = DBInterf_Exec(db, "DELETE FROM CURVE;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to delete from the table CURVE in the database pbank, error: %d.", rc);
    return -1;
  }
  return 0;
}

int32_t* curve_ChangeFlags(int index) {
  Curve* c = Curve_Get(index);
  return c ? &c->ChangeFlags : nullptr;
}

int curve_BindRow(sqlite3_stmt* st, int index) {
  const Curve* c = curveTable[index];
  // Binds PointCount times 16 bytes. SQLITE_TRANSIENT makes SQLite copy them, so the points may
  // change after binding.
  int rc = sqlite3_bind_blob(st, 1, c->Points, c->PointCount * static_cast<int>(sizeof(InterpPoint)), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? sqlite3_bind_int(st, 2, index) : rc;
}

// The write-back always scans the whole index range.
int curve_Highest() { return CURVE_MAX; }

// Descriptor for PBDBHandler_WriteBack, built from the prepared UPDATE, the highest index, each
// record's change flags, and the row binder. Curve_Init resets its Cursor to 1.
PBWriteBack curveWriteBack = {
    &curveWriteStmt,
    nullptr,
    CURVE_CHANGE_RETRY,
    nullptr,
    curve_Highest,
    curve_ChangeFlags,
    curve_BindRow,
    {"time to run is to small, MillisToRun=%lld ms", nullptr, nullptr, "update errors %i!\n"},
    1,
    {},
    {},
};

// The low 16 bits of the column select the column, and higher bits such as PB_COLFLAG_REFERENCE
// change the format. Points are printed in the bracketed x=;y=; form that Curve_ParsePoints reads
// back without an "=". A curve without points prints {, [] and } on three lines.
int curve_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out) {
  const Curve* c = Curve_Get(rowIndex);
  if (!c) return -1;
  switch (column & 0xffff) {
    case CURVE_COL_POINTS: {
      if (!c->PointCount) return sprintf(out, "{\n[]\n}");
      int n = 0;
      for (int i = 0; i < c->PointCount; i++)
        n += sprintf(out + n, "%s[x=%e;y=%e;]", i ? ",\n" : "{\n", c->Points[i].x, c->Points[i].y);
      return n + sprintf(out + n, "\n}");
    }
    case CURVE_COL_APPINDEX: {
      // With the reference flag, the application is written as a template path relative to
      // templateApp. Without it, the raw index is written.
      if (!(column & PB_COLFLAG_REFERENCE)) return sprintf(out, "=%d;", c->AppIndex);
      out[0] = '=';
      int n = ResourceApp().PrintTemplatePath(c->AppIndex, templateApp, out + 1);
      if (n < 0) return -1;
      return n + 1 + sprintf(out + n + 1, ";");
    }
    case CURVE_COL_NAME_ALL:
    case CURVE_COL_DESCRIPTION_ALL:
    case CURVE_COL_XLABEL_ALL:
    case CURVE_COL_YLABEL_ALL:
      // Only the all-languages columns are backed up. The sub-index comes from the column offset,
      // as in curve_PrintValue.
      return LangRes_PrintBackupStrings(curve_RefType, (static_cast<int>(column & 0xffff) - CURVE_COL_NAME_LANG) / 2,
                                        rowIndex, nullptr, "", out, nullptr);
    default: return -1;
  }
}

int curve_BackupPrint(int index, int capacity, char* buffer, int* length) {
  if (!Curve_Get(index)) return 0;
  return System_CommonBackupFunc(index, capacity, buffer, length, curve_BackupData, curveColumns, "CURVE");
}

int curve_GetRequest(Tokenizer* tok, int mode) {
  // Pools are reset before parsing, so memory from earlier requests is reused.
  PBReqCommon_ResetPools();
  ParsedGetRequest* request = PBReqCommon_ParseGetRequest("CURVE", curveColumns, tok);
  if (!request) return -1;
  curveReplyMode = mode;
  return PBReqReply_MakeReply(request, mode, "CURVE", curveColumns, curve_GetValue, curve_PrintValue);
}

int curve_Membership(int index, int appIndex) { return Curve_IsInAppSubtree(index, appIndex); }

void* curve_GetInfo(int what) {
  // Static so that the pointer returned for PB_INFO_CAPACITY stays valid.
  static const int capacity = CURVE_MAX;
  switch (what) {
    case PB_INFO_KEYWORD: return const_cast<char*>("CURVE");
    case PB_INFO_CAPACITY: return const_cast<int*>(&capacity);
    case PB_INFO_MEMBERSHIP: return reinterpret_cast<void*>(&curve_Membership);
    default: return nullptr;
  }
}

}  // namespace

void Curve_Shutdown() {
  sqlite3_finalize(curveWriteStmt);
  curveWriteStmt = nullptr;
}

// Passes the time budget straight to the shared write-back.
int Curve_UpdateValuesToDb(int budgetMs) { return PBDBHandler_WriteBack(&curveWriteBack, budgetMs); }

// ---------------------------------------------------------------------------------------------
// Script binding: CURVES declarations and the curve expression

namespace {

// Index is fixed when the script is parsed. Argument is the expression whose value becomes the x.
struct CurveExpr : Expr {
  int32_t Index;
  Expr* Argument;
};

Expr* curve_ExprParse(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  // Anything other than a name bound in scope to the curve identifier type is given back to the
  // tokenizer, and null is returned.
  if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3) || type != curveIdentType) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  char name[CURVE_IDENTIFIER_SIZE];
  // Copied before Tokenizer_Accept and used in error messages after it.
  snprintf(name, sizeof name, "%s", t);
  Tokenizer_Accept(tok);
  // The curve must exist when parsing. curve_ExprInterpret checks it again at run time.
  if (!Curve_Get(index)) {
    ParserPrint_Error(tok, name, "Curve does not exist.");
    return nullptr;
  }
  if (!Accept_Keyword(tok, "(")) return nullptr;
  Expr* argument = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!argument) {
    ParserPrint_Error(tok, name, "Expected an expression!");
    return nullptr;
  }
  auto* n = Accept_Keyword(tok, ")") ? static_cast<CurveExpr*>(ParserPrint_Alloc(tok, sizeof(CurveExpr))) : nullptr;
  if (!n) {
    Expr_Destroy(argument);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = curveExprKind;
  n->Index = index;
  n->Argument = argument;
  return n;
}

// Evaluates the argument and interpolates it on the curve. A wrong node or a vanished curve raises
// an internal error and yields 0.
double curve_ExprInterpret(Expr* e) {
  if (!Expr_IsKind(e, curveExprKind)) {
    Script_InternalError("Internal error in Curve_ExprVal_Interpret: Expr E = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<CurveExpr*>(e);
  if (!Curve_Get(n->Index)) {
    Script_InternalError("Internal error in Curve_ExprVal_Interpret: Curve error!");
    return 0;
  }
  return Curve_Interpolate(n->Index, Expr_Interpret(n->Argument));
}

int curve_ExprDestroy(Expr* e) {
  if (!Expr_IsKind(e, curveExprKind)) {
    Script_InternalError("Internal error in Curve_ExprVal_Destroy: Expr E = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<CurveExpr*>(e);
  // Returns the argument's destroy result, or 1 when there is no argument.
  int result = n->Argument ? Expr_Destroy(n->Argument) : 1;
  n->StructID = 0;
  free(n);
  return result;
}

int curve_ExprSize(Expr* e) {
  if (!Expr_IsKind(e, curveExprKind)) {
    Script_InternalError("Internal error in Curve_ExprVal_Size: Expr E = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<CurveExpr*>(e);
  // Counts the node plus its argument subtree.
  return static_cast<int>(sizeof(CurveExpr)) + Expr_Size(n->Argument);
}

}  // namespace

int Curve_RegisterExprKind() {
  curveExprKind = Expr_RegisterKind(curve_ExprDestroy, curve_ExprParse, curve_ExprInterpret, curve_ExprSize);
  return curveExprKind;
}

// Accepts "name;", which looks up the curve by identifier in the application and creates it on the
// heap when create is set. It also accepts "name = other;", which binds name to the curve that
// other already names in scope. Returns 1 after adding the identifier and marking the curve
// declared, and 0 otherwise.
int Curve_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create) {
  // A curve that is neither there nor to be made is refused before anything is read, so that the
  // compile's message points at its name.
  if (!create) {
    int kind;
    const char* t = Tokenizer_PeekToken(tok, &kind);
    // Copied because the second peek may reuse the token text.
    std::string peeked = t && kind == TOKEN_NAME ? t : "";
    const char* next = Tokenizer_PeekToken(tok, &kind);
    bool alias = next && strcmp(next, "=") == 0;
    Tokenizer_Reject(tok);
    // Without create, a plain declaration of an unknown identifier returns 0 at once. An alias
    // goes on to be checked below.
    if (!alias && !peeked.empty() && Curve_FindByIdentifier(peeked.c_str(), appIndex) < 0) return 0;
  }
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[CURVE_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", token);
  int index;
  if (curve_PeekIs(tok, "=")) {
    curve_TokenIs(tok, "=");
    index = Accept_IdentifierIndex(tok, scope, curveIdentType);
    // The alias target must be a live curve and the declaration must end with ";".
    if (!Curve_Get(index) || !Accept_Keyword(tok, ";")) return 0;
  } else {
    if (!Accept_Keyword(tok, ";")) return 0;
    index = Curve_FindByIdentifier(name, appIndex);
    if (index < 0 && create) index = Curve_Create(name, appIndex, 1, nullptr);
    if (index < 0) return 0;
  }
  if (!Scope_AddIdentifier(scope, name, curveIdentType, index, 0, 0)) return 0;
  // Once marked, curve_Verify refuses a DELETE of this curve until Curve_ClearDeclared clears the
  // flag.
  curveTable[index]->Flags |= CURVE_FLAG_DECLARED;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Registration

int Curve_Init() {
  Mutex_InitQuiet(&curveMutex, 1);
  // Releases records and points left from an earlier Curve_Init, so initialization can run again.
  for (int i = 1; i <= CURVE_MAX; i++) {
    if (curveTable[i]) free(curveTable[i]->Points);
    free(curveTable[i]);
    curveTable[i] = nullptr;
  }
  curveWriteBack.Cursor = 1;
  // Registered once, and kept across later calls.
  if (curveIdentType < 0) curveIdentType = IdentifierType_Register("CURVES");
  // Supplies the type's request handler, table check, loader, put parser, status test, backup
  // printer, info query, eraser and post-init step.
  static const ResourceTypeDesc desc = {.Own = {curve_GetRequest, curve_CheckTable, curve_InitData, curve_PutParser, Curve_IndexStatus, curve_BackupPrint, curve_GetInfo, curve_EraseAll, curve_PostInit}};
  curveResourceType = ParBank_RegisterResourceType(&desc);
  // Registration of the expression kind is handed to Expr_SetKindRegistration, which calls
  // Curve_RegisterExprKind to fill curveExprKind.
  Expr_SetKindRegistration(CURVE_EXPR_KIND, Curve_RegisterExprKind);
  return curveResourceType;
}
