// The CURVE resource type: records and slots, the column table with the points list, its own
// request rules (verify, the points syntax and replies), the point setters and the write-back of
// points. The standard handlers run it from the descriptor at the bottom; what it shares with
// channels is in AppOwned, its script binding in CurveScript.cpp.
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
#include "AppOwned.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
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

// Declared ahead of its definition at the bottom of the file so that curve_Owned and
// curve_Dependants can point at the descriptor.
extern const ResourceTypeDesc Curve_Type;

namespace {

// Default Identifier column value; it is also handed to the AppOwned helpers in curve_Owned.
constexpr const char* curve_Prefix = "Crv";
// A point is stored as an x and a y double, so a points list may hold at most 2 * CURVE_MAX_POINTS
// doubles.
constexpr int curve_MaxDoubles = 2 * CURVE_MAX_POINTS;
constexpr int curve_GrowPoints = 10;

// Indexed directly by record index 1..CURVE_MAX, so slot 0 stays unused; a null slot is a free
// index.
Curve* curveTable[CURVE_MAX + 1];
// Tells the shared AppOwned code where Flags and DeleteMark sit in a Curve, which descriptor and
// prefix to use, and how to create a record.
const AppOwnedType curve_Owned = {&Curve_Type, offsetof(Curve, Flags), offsetof(Curve, DeleteMark), nullptr,
                                  curve_Prefix, Curve_Create};
// AppOwned code reads AppIndex and Identifier through an AppOwnedHead view of a Curve, so both the
// field offsets and the column ids must match or shared reads and writes would hit the wrong
// fields.
static_assert(offsetof(Curve, AppIndex) == offsetof(AppOwnedHead, AppIndex) &&
              offsetof(Curve, Identifier) == offsetof(AppOwnedHead, Identifier) &&
              CURVE_COL_APPINDEX == APPOWNED_COL_APPINDEX && CURVE_COL_IDENTIFIER == APPOWNED_COL_IDENTIFIER);
// Held while a slot pointer is cleared in Curve_Free and around the Modbus use count and flag.
pthread_mutex_t curveMutex;
// Stays -1 until Curve_Init registers the type with the parameter bank.
int curveResourceType = -1;
// The prepared UPDATE used by the write-back; null until curve_InitPrepStatement succeeds and
// again after Curve_Shutdown.
sqlite3_stmt* curveWriteStmt;

// Two points, (0,0) and (1,0), the smallest list curve_ValidPoints accepts; curve_Verify starts
// new curves from the same pair.
constexpr double curve_DefaultPoints[4] = {0, 0, 1, 0};

// Scoped lock: curveMutex is taken on construction and released when the guard leaves scope.
struct curve_Lock : MutexGuard {
  curve_Lock() : MutexGuard(&curveMutex) {}
};


// The AppIndex parser is the application type's own, so a curve names its application the same way
// every app-owned resource does.
int curve_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }
SubQuery* curve_ReadPointsList(Tokenizer* tok, int columnId, SelectedField* field);

// Short names for the backup and reference flag sets, keeping the column table readable.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
constexpr uint32_t B = PB_COLFLAG_BACKUP_B;
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;
// Column order matters: each mixed-case language column is followed by its upper-case twin,
// starting at CURVE_COL_NAME_LANG, and curve_PrintValue, curve_Verify and curve_BackupData compute
// sub-resource and twin from that offset.
const ColumnDef curveColumns[] = {
    PB_Column(CURVE_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(CURVE_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0), R, nullptr,
              curve_ParseAppIndex),
    PB_Column(CURVE_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(curve_Prefix),
              A),
    PB_Column(CURVE_COL_NAME_LANG, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("Curve"), 0,
              nullptr, LangRes_ParseColumn<LANGRES_CURVE, 0>),
    PB_Column(CURVE_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_CURVE, 0>),
    PB_Column(CURVE_COL_DESCRIPTION_LANG, "Description", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              0, nullptr, LangRes_ParseColumn<LANGRES_CURVE, 1>),
    PB_Column(CURVE_COL_DESCRIPTION_ALL, "DESCRIPTION", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_CURVE, 1>),
    PB_Column(CURVE_COL_XLABEL_LANG, "XLabel", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("X"), 0,
              nullptr, LangRes_ParseColumn<LANGRES_CURVE, 2>),
    PB_Column(CURVE_COL_XLABEL_ALL, "XLABEL", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_CURVE, 2>),
    PB_Column(CURVE_COL_YLABEL_LANG, "YLabel", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("Y"), 0,
              nullptr, LangRes_ParseColumn<LANGRES_CURVE, 3>),
    PB_Column(CURVE_COL_YLABEL_ALL, "YLABEL", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_CURVE, 3>),
    PB_Column(CURVE_COL_MINX, "MinX", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), A),
    PB_Column(CURVE_COL_MINY, "MinY", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(-1000), A),
    PB_Column(CURVE_COL_MAXX, "MaxX", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(1000), A),
    PB_Column(CURVE_COL_MAXY, "MaxY", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(1000), A),
    PB_Column(CURVE_COL_POINTCOUNT, "PointCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(CURVE_COL_POINTS, "Points", PB_VK_POINTS, PB_FK_EQUAL, PB_STORE_BOTH,
              PB_DefaultPtr(curve_DefaultPoints), B, curve_ReadPointsList, Curve_ParsePoints, 4),
    PB_Column(CURVE_COL_POINTDECIMALS, "PointDecimals", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(2), A),
    PB_Column(CURVE_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(CURVE_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(CURVE_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// Numbered schema steps: step 1 creates the table, step 2 rebuilds it with i as primary key and
// the Flags and AccessLevel columns, copying old rows with Flags 0 and AccessLevel 50; the zero
// entry ends the list.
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

// At least two points, no two with the same x, every point inside the rectangle. The points
// need not be sorted.
bool curve_ValidPoints(const InterpPoint* points, int count, double minX, double minY, double maxX, double maxY) {
  // A null list or fewer than two points is never valid.
  if (!points || count < 2) return false;
  std::vector<double> xs;
  xs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    const InterpPoint& p = points[i];
    // Written as a negated conjunction so a NaN coordinate, for which every comparison is false,
    // is rejected too.
    if (!(p.x >= minX && p.x <= maxX && p.y >= minY && p.y <= maxY)) return false;
    xs.push_back(p.x);
  }
  // Duplicates are found after sorting a copy of the x values, e.g. x values 0, 1, 0 sort to 0, 0,
  // 1 and adjacent_find reports the pair.
  std::sort(xs.begin(), xs.end());
  return std::adjacent_find(xs.begin(), xs.end()) == xs.end();
}

// Checks a record's current points against its own rectangle.
bool curve_Valid(const Curve* c) { return curve_ValidPoints(c->Points, c->PointCount, c->MinX, c->MinY, c->MaxX, c->MaxY); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and slots

int Curve_GetResourceType() { return curveResourceType; }
// Raw table for callers that scan every slot; it includes slot 0.
Curve** Curve_GetTable() { return curveTable; }

int Curve_IndexStatus(int index) { return ResourceType_IndexStatus(&Curve_Type, index); }

// -2 outside 1..CURVE_MAX, 1 for an empty slot, 0 for an occupied one without checking its struct
// id.
int Curve_IsIndexFree(int index) {
  if (index < 1 || index > CURVE_MAX) return -2;
  return curveTable[index] ? 0 : 1;
}

// Returns whatever ResourceType_Object gives for the index, so callers here test for null before
// use.
Curve* Curve_Get(int index) { return static_cast<Curve*>(ResourceType_Object(&Curve_Type, index)); }

namespace {

// Returns the existing record unchanged when the slot already holds a valid curve; otherwise a
// zeroed record is made (no points, count 0) and stamped with the struct id.
Curve* curve_Alloc(int index) {
  if (index < 1 || index > CURVE_MAX) return nullptr;
  if (Curve_IndexStatus(index) == 0) return curveTable[index];
  auto* c = static_cast<Curve*>(calloc(1, sizeof(Curve)));
  if (!c) return nullptr;
  // Releases whatever non-valid record the slot held before it is replaced; free of a null slot
  // does nothing.
  free(curveTable[index]);
  c->StructID = CURVE_STRUCT_ID;
  curveTable[index] = c;
  return c;
}

// The descriptor's allocator only fills slots that are free, returning null for occupied or
// out-of-range indexes.
void* curve_AllocVoid(int index) { return Curve_IsIndexFree(index) == 1 ? curve_Alloc(index) : nullptr; }
// No range check: the index must lie in 0..CURVE_MAX because the table is read directly.
void* curve_Slot(int index) { return curveTable[index]; }

// Replaces the points by a copy of count doubles, sorted by x; false when memory runs out.
bool curve_SetPoints(Curve* c, const double* doubles, int count) {
  // An odd count drops the last double: a count of 5 gives 2 points.
  int points = count / 2;
  InterpPoint* copy = nullptr;
  if (points > 0) {
    copy = static_cast<InterpPoint*>(malloc(sizeof(InterpPoint) * static_cast<size_t>(points)));
    // When memory runs out the old points stay in place untouched.
    if (!copy) return false;
    // The copy relies on InterpPoint being laid out as an x double then a y double, matching the
    // flat list.
    memcpy(copy, doubles, sizeof(InterpPoint) * static_cast<size_t>(points));
    Interpolation_SortPoints(copy, points);
  }
  // A count of 0 leaves Points null and PointCount 0.
  free(c->Points);
  c->Points = copy;
  c->PointCount = points;
  return true;
}

}  // namespace

// Any status other than 0 (out of range, free, wrong struct id) is returned unchanged and nothing
// is freed.
int Curve_Free(int index) {
  int status = Curve_IndexStatus(index);
  if (status != 0) return status;
  Curve* c = curveTable[index];
  {
    // The slot is emptied under curveMutex; the record itself is cleared and freed after the lock
    // is dropped.
    curve_Lock lock;
    curveTable[index] = nullptr;
  }
  // Struct id is zeroed before free so a stale pointer no longer matches CURVE_STRUCT_ID.
  c->StructID = 0;
  free(c->Points);
  free(c);
  return 0;
}

// Columns shared by app-owned types are handled by AppOwned_SetField first; a true result ends the
// call.
void Curve_SetField(int index, const PutValue* v) {
  if (AppOwned_SetField(curve_Owned, index, v)) return;
  Curve* c = Curve_Get(index);
  switch (v->ColumnId) {
    case CURVE_COL_MINX: c->MinX = v->Value.Double; break;
    case CURVE_COL_MINY: c->MinY = v->Value.Double; break;
    case CURVE_COL_MAXX: c->MaxX = v->Value.Double; break;
    case CURVE_COL_MAXY: c->MaxY = v->Value.Double; break;
    case CURVE_COL_POINTDECIMALS: c->PointDecimals = v->Value.Int; break;
    case CURVE_COL_ACCESSLEVEL: c->AccessLevel = v->Value.Int; break;
    case CURVE_COL_POINTS: {
      // An over-long list is ignored and the old points are kept.
      if (v->Count > curve_MaxDoubles) break;
      int before = c->PointCount;
      curve_SetPoints(c, static_cast<const double*>(v->Value.Elements), v->Count);
      // The operator menu is flagged dirty only when the number of points changes, not when
      // coordinates move.
      if (c->PointCount != before) OpMenu_UpdateIsDirty();
      break;
    }
    // Language texts live in the language resources, so a write here only flags the operator menu
    // dirty.
    case CURVE_COL_NAME_LANG:
    case CURVE_COL_NAME_ALL:
    case CURVE_COL_XLABEL_LANG:
    case CURVE_COL_XLABEL_ALL:
    case CURVE_COL_YLABEL_LANG:
    case CURVE_COL_YLABEL_ALL: OpMenu_UpdateIsDirty(); break;
    default: break;
  }
}

// Creation and lookup go through the shared AppOwned code with this type's settings.
int Curve_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item) {
  return AppOwned_Create(curve_Owned, identifier, appIndex, heap, item);
}

int Curve_FindByIdentifier(const char* identifier, int appIndex) {
  return AppOwned_Find(curve_Owned, identifier, appIndex);
}

// ---------------------------------------------------------------------------------------------
// Points: setters, values and the request syntax

namespace {

// Returns -1 for a missing curve or a point outside 0..PointCount-1, and 0 with no change flag
// when the value is already equal.
int curve_SetCoordinate(int index, int point, double value, bool x) {
  Curve* c = Curve_Get(index);
  if (!c || point < 0 || point >= c->PointCount) return -1;
  double& at = x ? c->Points[point].x : c->Points[point].y;
  if (at == value) return 0;
  double old = at;
  // The value is written first so curve_Valid can judge the whole record, then written back to the
  // old value on failure.
  at = value;
  // Interpolation needs ascending x: a point may not pass its neighbours.
  bool ordered = !x || ((point == 0 || c->Points[point - 1].x < value) &&
                        (point == c->PointCount - 1 || value < c->Points[point + 1].x));
  // For x, e.g. x values 0, 1, 2: moving point 1 to 2 is refused because it must stay below its
  // right neighbour; y moves are judged only by the rectangle.
  if (!ordered || !curve_Valid(c)) {
    at = old;
    return -1;
  }
  // The flag tells the write-back that this record's points row must be written.
  c->ChangeFlags |= CURVE_CHANGE_POINTS;
  return 0;
}

}  // namespace

// Public setters for one coordinate of a stored point; both share the checks and rollback in
// curve_SetCoordinate.
int Curve_SetPointX(int index, int point, double x) { return curve_SetCoordinate(index, point, x, true); }
int Curve_SetPointY(int index, int point, double y) { return curve_SetCoordinate(index, point, y, false); }

// A use count: the first use sets CURVE_FLAG_MODBUS, so repeated users share one flag.
void Curve_AddModbusUse(int index) {
  Curve* c = Curve_Get(index);
  if (!c) return;
  curve_Lock lock;
  if (c->ModbusUses++ == 0) c->Flags |= CURVE_FLAG_MODBUS;
}

// The count never goes below zero, and the flag is cleared whenever the count is zero after the
// call.
void Curve_ReleaseModbusUse(int index) {
  Curve* c = Curve_Get(index);
  if (!c) return;
  curve_Lock lock;
  if (c->ModbusUses > 0) c->ModbusUses--;
  if (c->ModbusUses == 0) c->Flags &= ~CURVE_FLAG_MODBUS;
}

// Reads the flag under the lock; 0 for a missing curve.
int Curve_IsUsedByModbus(int index) {
  const Curve* c = Curve_Get(index);
  if (!c) return 0;
  curve_Lock lock;
  return (c->Flags & CURVE_FLAG_MODBUS) ? 1 : 0;
}

// Scales by ten per decimal, rounds, and scales back; e.g. 0.125 with 2 decimals gives 12.5,
// rounded to 13, printed as 0.13.
double Curve_RoundValue(double value, int decimals) {
  if (decimals >= 0) {
    for (int i = 0; i < decimals; i++) value *= 10;
    // Halves go toward positive infinity: -0.125 with 2 decimals gives -12.5, floor -13, fraction
    // 0.5, so ceil yields -0.12.
    value = value - std::floor(value) >= 0.5 ? std::ceil(value) : std::floor(value);
    for (int i = 0; i < decimals; i++) value /= 10;
    return value;
  }
  // Negative decimals round to tens, hundreds and so on with std::round, where halves go away from
  // zero: -1250 with -2 gives -12.5, then -13, then -1300.
  for (int i = 0; i < -decimals; i++) value /= 10;
  value = std::round(value);
  for (int i = 0; i < -decimals; i++) value *= 10;
  return value;
}

// Returns 0 both for a missing curve and for a failed interpolation, so 0 cannot tell those from a
// real result.
double Curve_Interpolate(int index, double x) {
  const Curve* c = Curve_Get(index);
  double y = 0;
  if (!c || Interpolation_Linear(c->Points, c->PointCount, x, &y) != 0) return 0;
  return y;
}

namespace {

// Consumes one token and reports whether it equals text; a missing token counts as no match.
bool curve_TokenIs(Tokenizer* tok, const char* text) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, text) == 0;
}

// Looks ahead without consuming: the peeked token is always put back with Tokenizer_Reject, and
// the end token never matches.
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

// Accepts an optional "=", then "{", one or more "[...]" items separated by ",", then "}" and an
// optional ";"; any other token makes the result 0.
int Curve_ParsePoints(Tokenizer* tok, PutValue* value) {
  if (!tok || !value) return 0;
  if (curve_PeekIs(tok, "=")) curve_TokenIs(tok, "=");  // backups write the list without "="
  if (!curve_TokenIs(tok, "{")) return 0;
  double* doubles = nullptr;
  int count = 0, capacity = 0;
  for (bool first = true;; first = false) {
    if (!curve_TokenIs(tok, "[")) return 0;
    // "[]" is accepted only as the first item and must be followed at once by "}", giving Count 0
    // with Elements null.
    if (first && curve_PeekIs(tok, "]")) {  // "[]": the empty list
      curve_TokenIs(tok, "]");
      if (!curve_TokenIs(tok, "}")) return 0;
      break;
    }
    int kind;
    const char* t = Tokenizer_PeekToken(tok, &kind);
    Tokenizer_Reject(tok);
    // Each item may name x or y first; e.g. "[y=2;x=1;]" still stores 1 then 2.
    bool xFirst = t && strcmp(t, "x") == 0;
    double a = 0, b = 0;
    if (!curve_ReadCoordinate(tok, xFirst ? "x" : "y", &a) || !curve_ReadCoordinate(tok, xFirst ? "y" : "x", &b) ||
        !curve_TokenIs(tok, "]"))
      return 0;
    // More than curve_MaxDoubles doubles makes the whole list fail rather than being cut short.
    if (count + 2 > curve_MaxDoubles) return 0;
    if (count + 2 > capacity) {
      // Grows by ten points at a time in the request pool.
      capacity += 2 * curve_GrowPoints;
      // The larger buffer comes from the request pool and the old contents are copied into it; the
      // old buffer is not released here.
      auto* grown = static_cast<double*>(PBReqCommon_Alloc(sizeof(double) * static_cast<size_t>(capacity)));
      if (!grown) return 0;
      if (count) memcpy(grown, doubles, sizeof(double) * static_cast<size_t>(count));
      doubles = grown;
    }
    doubles[count++] = xFirst ? a : b;
    doubles[count++] = xFirst ? b : a;
    t = Tokenizer_GetToken(tok, &kind);
    // After each item the next token must be "}" to end or "," to continue, e.g.
    // "{[x=0;y=0;],[x=1;y=5;]}" yields doubles 0,0,1,5 and Count 4.
    if (t && strcmp(t, "}") == 0) break;
    if (!t || strcmp(t, ",") != 0) return 0;
  }
  if (curve_PeekIs(tok, ";")) curve_TokenIs(tok, ";");
  value->Value.Elements = doubles;
  value->Count = count;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Replies

namespace {

// Holds the computed WAccess answer; the pointer curve_GetValue returns for it stays valid only
// until the next call.
int32_t curve_ValueInt;

// Shared columns are answered by AppOwned_GetValue; the points columns return the whole record
// because curve_PrintPoints reads the record, not a single field.
const void* curve_GetValue(int index, int columnId, int* status) {
  bool shared;
  const void* value = AppOwned_GetValue(curve_Owned, index, columnId, status, &shared);
  Curve* c = Curve_Get(index);
  if (shared || !c) return value;
  switch (columnId) {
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
      // WAccess is 1 when the reader's access level reaches the curve's AccessLevel, else 0.
      curve_ValueInt = PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel)) ? 1 : 0;
      return &curve_ValueInt;
    default: return nullptr;
  }
}

// An empty curve prints nothing; otherwise every point is rounded to PointDecimals and printed
// with %f, so 0.13 appears as 0.130000.
int curve_PrintPoints(const Curve* c, int columnId, char* out, size_t room) {
  if (!c->PointCount) return 0;
  int n = PBReqReply_Format(out, room, 0, "\"Points\":[");
  for (int i = 0; i < c->PointCount; i++) {
    double x = Curve_RoundValue(c->Points[i].x, c->PointDecimals);
    double y = Curve_RoundValue(c->Points[i].y, c->PointDecimals);
    const char* sep = i ? "," : "";
    // The column id picks x only, y only, or both coordinates per point.
    if (columnId == CURVE_COL_POINTS_X)
      n += PBReqReply_Format(out, room, n, "%s{\"x\":%f}", sep, x);
    else if (columnId == CURVE_COL_POINTS_Y)
      n += PBReqReply_Format(out, room, n, "%s{\"y\":%f}", sep, y);
    else
      n += PBReqReply_Format(out, room, n, "%s{\"x\":%f,\"y\":%f}", sep, x, y);
  }
  return n + PBReqReply_Format(out, room, n, "]");
}

int curve_PrintValue(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  const Curve* c = Curve_Get(index);
  if (!c) return 0;
  // Points columns bypass the value pointer and column lookup.
  if (columnId == CURVE_COL_POINTS || columnId == CURVE_COL_POINTS_X || columnId == CURVE_COL_POINTS_Y)
    return curve_PrintPoints(c, columnId, out, room);
  const ColumnDef* col = ParBank_FindColumnById(curveColumns, columnId);
  // Apart from language texts, a column with no value or no storage prints nothing.
  if (!col || (valueKind != PB_VK_LANGSTR && (!value || col->Storage == PB_STORE_NONE))) return 0;
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  if (valueKind == PB_VK_LANGSTR) {
    // Mixed case: the reader's language; upper case: every language.
    int sub = (columnId - CURVE_COL_NAME_LANG) / 2;
    bool all = (columnId - CURVE_COL_NAME_LANG) % 2 == 1;
    static const char* const fallbacks[] = {nullptr, "", "X", "Y"};
    // Fallback text: Name uses the Identifier, Description is empty, the labels use "X" and "Y";
    // the all-language form falls back to empty.
    const char* fallback = all ? "" : sub == 0 ? c->Identifier : fallbacks[sub];
    return n + LangRes_PrintJsonString(LANGRES_CURVE, sub, index, all ? nullptr : PBAccess_GetLanguage(), fallback,
                                       out + n, room - n, nullptr);
  }
  return n + PBReqReply_PrintValue(valueKind, value, out + n, room - n);
}
// The JSON form puts the quoted column name before the value.
int curve_PrintJson(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return curve_PrintValue(index, columnId, valueKind, value, out, room, true);
}
// The flat form prints the value without the column name.
int curve_PrintFlat(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return curve_PrintValue(index, columnId, valueKind, value, out, room, false);
}

// Reads "Points" with an optional "{x;}", "{y;}" or "{x;y;}" selector; a repeated or unknown name
// makes the result null.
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
  // Builds a one-column get request in the request pool whose single condition carries the chosen
  // points column.
  auto* r = static_cast<ParsedGetRequest*>(PBReqCommon_Alloc(sizeof(ParsedGetRequest)));
  if (!r) return nullptr;
  r->StructID = PARSEDGETREQUEST_STRUCT_ID;
  r->Columns = curveColumns;
  SubQuery* sq = PBReqCommon_NewSubQuery(r, "Points", 1, curve_GetValue, curve_PrintJson);
  GetCondition* c = sq ? PBReqCommon_AddCondition(r) : nullptr;
  if (!c) return nullptr;
  // Neither or both selected give the full list, so "Points{}" equals "Points".
  c->ColumnId = x == y ? CURVE_COL_POINTS : x ? CURVE_COL_POINTS_X : CURVE_COL_POINTS_Y;
  c->ValueKind = PB_VK_POINTS;
  return sq;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Write items

namespace {

// Collects the request's values into a working copy of points and rectangle and judges them
// together, so a request that sets MaxX and Points at once is checked on the combined result.
int curve_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return AppOwned_Answer(item, result, code); };
  // A result other than 1 from the common checks ends verification with that result.
  int go = AppOwned_VerifyCommon(curve_Owned, item, result, CURVE_COL_ACCESSLEVEL);
  if (go != 1) return go;
  uint32_t verb = item->Verb;
  Curve* c = Curve_Get(item->Index);

  // Edits and commands of an existing curve start from its stored state; other verbs start from
  // the column defaults.
  bool existing = (verb == PB_VERB_EDIT || verb == PB_VERB_CMD) && c;
  std::vector<InterpPoint> points;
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
    // Any text value longer than CURVE_IDENTIFIER_SIZE - 1 characters is rejected.
    if (col && col->ValueKind == PB_VK_TEXT && v->Value.Text && strlen(v->Value.Text) > CURVE_IDENTIFIER_SIZE - 1)
      return fail(PB_RESULT_VALUES);
    switch (v->ColumnId) {
      case CURVE_COL_I: hasIndex = true; break;
      case CURVE_COL_APPINDEX:
        // AppIndex must name a valid application.
        if (ResourceApp().IndexStatus(v->Value.Int) != 0) return fail(PB_RESULT_INDEX);
        hasApp = true;
        break;
      case CURVE_COL_MINX: minX = v->Value.Double; break;
      case CURVE_COL_MINY: minY = v->Value.Double; break;
      case CURVE_COL_MAXX: maxX = v->Value.Double; break;
      case CURVE_COL_MAXY: maxY = v->Value.Double; break;
      case CURVE_COL_POINTCOUNT: return fail(PB_RESULT_NOT_WRITABLE);
      case CURVE_COL_POINTS: {
        hasPoints = true;
        int n = v->Count / 2;
        // While the curve is Modbus-mapped, an edit may move points but not change how many there
        // are.
        if (verb == PB_VERB_EDIT && c && (c->Flags & CURVE_FLAG_MODBUS) && n != c->PointCount) return fail(PB_RESULT_MODBUS_MAPPED);
        if (n > 0) {
          auto* p = static_cast<const InterpPoint*>(v->Value.Elements);
          points.assign(p, p + n);
        } else if (!AppOwned_RestoreLike(verb)) {
          return fail(PB_RESULT_VALUES);
        }
        break;
      }
      case CURVE_COL_POINTDECIMALS:
        // PointDecimals is limited to -10..10, matching the range Curve_RoundValue is given.
        if (v->Value.Int < -10 || v->Value.Int > 10) return fail(PB_RESULT_VALUES);
        break;
      case CURVE_COL_FLAGS:
        // Flags are in-memory state and can be set only by restore-like verbs.
        if (!AppOwned_RestoreLike(verb)) return fail(PB_RESULT_NOT_WRITABLE);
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
  // The i column is never writable.
  if (hasIndex) return fail(PB_RESULT_VALUES);
  // New curves and restores must name both their application and their points.
  if ((verb == PB_VERB_NEW || AppOwned_RestoreLike(verb)) && (!hasApp || !hasPoints)) return fail(PB_RESULT_MISSING);
  // For an edit with no points value, the stored points are checked against the new rectangle.
  if (!curve_ValidPoints(points.data(), static_cast<int>(points.size()), minX, minY, maxX, maxY))
    return fail(PB_RESULT_VALUES);
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId != CURVE_COL_POINTS) continue;
    // The row keeps the points in the order memory holds them.
    if (v->Count > 0) Interpolation_SortPoints(static_cast<InterpPoint*>(v->Value.Elements), v->Count / 2);
    // An empty list in a restore takes the working points.
    if (AppOwned_RestoreLike(verb) && v->Count == 0) {
      // Since an empty list leaves the working points untouched, a restore of a new record
      // receives the default pair (0,0),(1,0).
      auto* copy = static_cast<double*>(PBReqCommon_Alloc(sizeof(InterpPoint) * points.size()));
      if (!copy) return fail(PB_RESULT_NO_MEMORY);
      memcpy(copy, points.data(), sizeof(InterpPoint) * points.size());
      v->Value.Elements = copy;
      v->Count = static_cast<int32_t>(points.size() * 2);
    }
  }
  // Verification ends by answering OK through the same helper as the failures.
  return fail(PB_RESULT_OK);
}

// The write verbs themselves run in the shared AppOwned code with this type's settings.
int curve_PutNew(PutRequestItem* item, int* result) { return AppOwned_New(curve_Owned, item, result); }

int curve_PutEdit(PutRequestItem* item, int* result) { return AppOwned_Edit(curve_Owned, item, result); }
int curve_PutDelete(PutRequestItem* item, int* result) { return AppOwned_Delete(curve_Owned, item, result); }
int curve_PutRestore(PutRequestItem* item, int* result) { return AppOwned_Restore(curve_Owned, item, result); }
// The extra access check is delegated to AppOwned_RefuseDeclaredDelete.
int curve_ExtraAccess(const PutRequestItem* item, int* result) {
  return AppOwned_RefuseDeclaredDelete(curve_Owned, item, result);
}

}  // namespace

// Queues delete items for curves belonging to the application, for the application dependants list
// below.
int Curve_AppendDependentDeletes(int appIndex, PutRequestItem** chain) {
  return AppOwned_AppendDeletes(curve_Owned, appIndex, chain);
}

int Curve_IsInAppSubtree(int index, int appIndex) { return AppOwned_IsInAppSubtree(curve_Owned, index, appIndex); }

void Curve_ClearDeclared(int appIndex) { AppOwned_ClearDeclared(curve_Owned, appIndex); }

int Curve_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room) {
  return AppOwned_PrintTemplatePath(curve_Owned, index, templateRoot, buffer, room);
}

int Curve_ResolveTemplatePath(const char** cursor) { return AppOwned_ResolveTemplatePath(curve_Owned, cursor); }

// ---------------------------------------------------------------------------------------------
// Database table, load, write-back and backups

namespace {

// Any earlier statement is finalized first so a repeated call does not leave one behind.
void curve_InitPrepStatement() {
  if (curveWriteStmt) {
    int rc = sqlite3_finalize(curveWriteStmt);
    curveWriteStmt = nullptr;
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  // Only the Points blob is written by this statement; on failure the pointer stays null and an
  // error is printed.
  if (!db || sqlite3_prepare_v2(db, "UPDATE CURVE SET Points = ?1 WHERE i = ?2", -1, &curveWriteStmt, nullptr) !=
                 SQLITE_OK) {
    curveWriteStmt = nullptr;
    printf("%s: error\n", "curve_InitPrepStatement");
  }
}

int curve_PostInit() {
  // The statement is not prepared while a template restore is running.
  if (!System_IsTemplateRestoreRunning()) curve_InitPrepStatement();
  return 0;
}

// A stored row: points come as the BLOB's doubles, an x and a y per point.
void curve_LoadField(int index, const PutValue* v) {
  Curve* c = Curve_Get(index);
  if (!c) return;
  if (v->ColumnId != CURVE_COL_POINTS) {
    Curve_SetField(index, v);
  } else if (v->Value.Elements && v->Count > 0 && v->Count % 2 == 0 && v->Count <= curve_MaxDoubles) {
    curve_SetPoints(c, static_cast<const double*>(v->Value.Elements), v->Count);
  }
}


// Gives the write-back each record's change flags; null for an empty slot.
int32_t* curve_ChangeFlags(int index) {
  Curve* c = Curve_Get(index);
  return c ? &c->ChangeFlags : nullptr;
}

int curve_BindRow(sqlite3_stmt* st, int index) {
  const Curve* c = curveTable[index];
  // Binds PointCount * sizeof(InterpPoint) bytes as ?1; SQLITE_TRANSIENT makes SQLite copy them at
  // once, so later point changes do not alter the bound value.
  int rc = sqlite3_bind_blob(st, 1, c->Points, c->PointCount * static_cast<int>(sizeof(InterpPoint)), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? sqlite3_bind_int(st, 2, index) : rc;
}

// The write-back scans indexes up to CURVE_MAX.
int curve_Highest() { return CURVE_MAX; }

// Positional setup for PBDBHandler_WriteBack: the prepared UPDATE, the retry change flag, the
// highest index, the change-flag accessor, the row binder and log formats; Curve_Init resets
// Cursor to 1.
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

// Only the low 16 bits of column select the column; -1 means no curve or a column this function
// does not write.
int curve_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  const Curve* c = Curve_Get(rowIndex);
  if (!c) return -1;
  switch (column & 0xffff) {
    case CURVE_COL_POINTS: {
      // Points are written as "{", items such as "[x=...;y=...;]" joined by ",\n", then "}",
      // without "=", the form Curve_ParsePoints reads back.
      if (!c->PointCount) return Backup_Append(out, room, 0, "{\n[]\n}");
      int n = 0;
      for (int i = 0; i < c->PointCount; i++)
        n = Backup_Append(out, room, n, "%s[x=" BACKUP_DOUBLE_FORMAT ";y=" BACKUP_DOUBLE_FORMAT ";]", i ? ",\n" : "{\n", c->Points[i].x, c->Points[i].y);
      return Backup_Append(out, room, n, "\n}");
    }
    case CURVE_COL_APPINDEX: return AppOwned_BackupAppIndex(curve_Owned, rowIndex, column, templateApp, out, room);
    case CURVE_COL_NAME_ALL:
    case CURVE_COL_DESCRIPTION_ALL:
    case CURVE_COL_XLABEL_ALL:
    case CURVE_COL_YLABEL_ALL:
      // The upper-case language columns back up every language's text for the same sub-resource
      // offset as in curve_PrintValue.
      return LangRes_PrintBackupStrings(LANGRES_CURVE, (static_cast<int>(column & 0xffff) - CURVE_COL_NAME_LANG) / 2,
                                        rowIndex, nullptr, "", out, room, nullptr);
    default: return -1;
  }
}


}  // namespace

// Finalizing a null statement is harmless, so this may run even when preparation failed.
void Curve_Shutdown() {
  sqlite3_finalize(curveWriteStmt);
  curveWriteStmt = nullptr;
}

// Runs one write-back pass within budgetMs milliseconds.
int Curve_UpdateValuesToDb(int budgetMs) { return PBDBHandler_WriteBack(&curveWriteBack, budgetMs); }

// ---------------------------------------------------------------------------------------------
// Registration

int Curve_Init() {
  // Frees any records and their points from an earlier run, so the table starts empty.
  Mutex_InitQuiet(&curveMutex, 1);
  for (int i = 1; i <= CURVE_MAX; i++) {
    if (curveTable[i]) free(curveTable[i]->Points);
    free(curveTable[i]);
    curveTable[i] = nullptr;
  }
  // The write-back cursor starts again at index 1.
  curveWriteBack.Cursor = 1;
  // The registered type id is both stored and returned.
  curveResourceType = ParBank_RegisterResourceType(&Curve_Type);
  Curve_InitScript();
  return curveResourceType;
}

// ---------------------------------------------------------------------------------------------
// The descriptor

namespace {
// When an application is deleted, its curves are queued for deletion too; the empty entry ends the
// list.
constexpr ResourceDependant curve_Dependants[] = {{RES_REF_APPLICATION, Curve_AppendDependentDeletes, nullptr}, {}};
}  // namespace

// Connects every handler in this file to the generic resource machinery: slots, values, printing,
// schema steps, backups, access, references, language texts, write verbs, the change log and the
// timed write-back.
const ResourceTypeDesc Curve_Type = {
    .Keyword = "CURVE",
    .Columns = curveColumns,
    .Capacity = CURVE_MAX,
    .StructId = CURVE_STRUCT_ID,
    .Slots = {.Get = curve_Slot, .Alloc = curve_AllocVoid, .Free = Curve_Free, .Apply = Curve_SetField,
              .Load = curve_LoadField},
    .GetValue = curve_GetValue,
    .PrintJson = curve_PrintJson,
    .PrintFlat = curve_PrintFlat,
    .Updates = curveTableSteps,
    .BackupData = curve_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = CURVE_COL_ACCESSLEVEL,
    .ExtraAccess = curve_ExtraAccess,
    .Ref = {.RefType = RES_REF_CURVE,
            .TypeName = "Curve",
            .ParsePath = Curve_ResolveTemplatePath,
            .BelongsTo = Curve_IsInAppSubtree,
            .Dependants = curve_Dependants,
            .CascadeOrder = RES_CASCADE_CURVE},
    .LangOwner = LANGRES_CURVE,
    .MarkDelete = [](int index) { AppOwned_MarkDelete(curve_Owned, index); },
    .AfterLoad = curve_PostInit,
    .PutEdit = curve_PutEdit,
    .PutVerify = curve_Verify,
    .PutNew = curve_PutNew,
    .PutDelete = curve_PutDelete,
    .PutRestore = curve_PutRestore,
    .PutTemplateNew = curve_PutNew,
    .PutTemplateEdit = curve_PutEdit,
    .ChangeLog = {.TypeName = "Curve", .ParentAppColumn = CURVE_COL_APPINDEX, .ParentTypeName = "Application",
                  .ParentIndexColumn = CURVE_COL_APPINDEX},
    .WriteBack = {.Run = Curve_UpdateValuesToDb, .Offset = 10, .Period = 30, .Share = 10, .Order = 5},
};
// Registers the descriptor through the RESOURCE_TYPE_TIMED macro.
RESOURCE_TYPE_TIMED(Curve_Type);
