// Curves: characteristic curves of applications, lists of (x, y) points inside a rectangle of
// allowed values through which scripts map a value by linear interpolation. CURVE is a resource
// type of the parameter bank with 128 slots; the points are stored as a BLOB of little-endian
// doubles, x then y per point. Everything runs on the application-motor thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Interpolation.h"

struct PutRequestItem;
struct PutValue;
struct Tokenizer;
struct Scope;
struct ColumnDef;

constexpr uint32_t CURVE_STRUCT_ID = 0x43555256;
constexpr int CURVE_MAX = 128;
constexpr int CURVE_IDENTIFIER_SIZE = 64;
constexpr int CURVE_MAX_POINTS = 256;

constexpr int32_t CURVE_FLAG_DECLARED = 1;
constexpr int32_t CURVE_FLAG_MODBUS = 64;  // mapped to Modbus registers: the point count may not change
constexpr int32_t CURVE_CHANGE_POINTS = 0x1;
constexpr int32_t CURVE_CHANGE_RETRY = 0x2;

struct Curve {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[CURVE_IDENTIFIER_SIZE];
  InterpPoint* Points;  // owned, PointCount points ascending in x after every whole-list write
  int32_t PointCount;
  int32_t PointDecimals;
  double MinX, MinY, MaxX, MaxY;
  int32_t AccessLevel;
  int32_t Flags;
  int32_t ModbusUses;
  int32_t ChangeFlags;
  int32_t DeleteMark;
};

enum : int {
  CURVE_COL_I = 1, CURVE_COL_APPINDEX, CURVE_COL_IDENTIFIER, CURVE_COL_NAME_LANG, CURVE_COL_NAME_ALL,
  CURVE_COL_DESCRIPTION_LANG, CURVE_COL_DESCRIPTION_ALL, CURVE_COL_XLABEL_LANG, CURVE_COL_XLABEL_ALL,
  CURVE_COL_YLABEL_LANG, CURVE_COL_YLABEL_ALL, CURVE_COL_MINX, CURVE_COL_MINY, CURVE_COL_MAXX, CURVE_COL_MAXY,
  CURVE_COL_POINTCOUNT, CURVE_COL_POINTS, CURVE_COL_POINTDECIMALS, CURVE_COL_FLAGS, CURVE_COL_ACCESSLEVEL,
  CURVE_COL_WACCESS,
  CURVE_COL_POINTS_X = 22,  // reply-only selections of the Points list
  CURVE_COL_POINTS_Y = 23,
};

int Curve_GetResourceType();
Curve** Curve_GetTable();
Curve* Curve_Get(int index);
int Curve_IndexStatus(int index);
int Curve_IsIndexFree(int index);
int Curve_FindByIdentifier(const char* identifier, int appIndex);
int Curve_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item);
int Curve_Free(int index);
void Curve_SetField(int index, const PutValue* value);
int Curve_SetPointX(int index, int point, double x);
int Curve_SetPointY(int index, int point, double y);
void Curve_AddModbusUse(int index);
void Curve_ReleaseModbusUse(int index);
int Curve_IsUsedByModbus(int index);
int Curve_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room);
int Curve_ResolveTemplatePath(const char** cursor);
int Curve_IsInAppSubtree(int index, int appIndex);
void Curve_ClearDeclared(int appIndex);
int Curve_AppendDependentDeletes(int appIndex, PutRequestItem** chain);
int Curve_UpdateValuesToDb(int budgetMs);
void Curve_Shutdown();
// The whole-list value of the Points column: "{[x=1;y=2;],[x=3;y=4;]}"; 1 when read.
int Curve_ParsePoints(Tokenizer* tok, PutValue* value);
// A coordinate as replies print it, rounded to the given decimals.
double Curve_RoundValue(double value, int decimals);
// The y of x on the curve's points (0 without points).
double Curve_Interpolate(int index, double x);

int Curve_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create);
int Curve_RegisterExprKind();
// Registers the identifier type and the expression kind at start.
void Curve_InitScript();
