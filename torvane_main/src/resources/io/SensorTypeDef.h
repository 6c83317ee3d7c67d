// Sensor definitions: conversion tables (a raw quantity to a physical value) read from the
// system's own JSON files and from uploaded files of the sensor-definition kind. SENSORTYPEDEF is
// a read-only resource type without a table: 256 slots in memory.
#pragma once

#include <cstdint>

struct InterpPoint;
struct ResourceTypeDesc;

constexpr uint32_t SENSORTYPEDEF_STRUCT_ID = 0x83846869;
constexpr int SENSORTYPEDEF_MAX = 256;
constexpr int SENSORTYPEDEF_MAX_POINTS = 4096;
constexpr const char* SENSORTYPEDEF_DIR = "/usr/local/www/default/SensorTypeDef";

// Load modes.
enum : int { SENSORTYPEDEF_LOAD = 0, SENSORTYPEDEF_REPLACE = 1, SENSORTYPEDEF_VERIFY_NEW = 3,
             SENSORTYPEDEF_VERIFY_REPLACE = 4 };

struct SensorTypeDefRecord {
  uint32_t StructID;
  char Identifier[32];
  char File[255];
  char WebPath[255];
  char FromUnit[255];
  char ToUnit[32];
  InterpPoint* Table;
  int32_t Count;
  int32_t AccessLevel;
  int32_t System;
};

extern const ResourceTypeDesc SensorTypeDef_Type;

int SensorTypeDef_LoadFile(const char* path, int mode);    // the slot, or -1
int SensorTypeDef_VerifyFile(const char* path, int mode);  // 0 when the file is good, else -1
int SensorTypeDef_FindByFile(const char* path);
int SensorTypeDef_FindByIdentifier(const char* identifier);  // slot of a loaded definition, or -1
int SensorTypeDef_Free(int index);
int SensorTypeDef_IndexStatus(int index);
const SensorTypeDefRecord* SensorTypeDef_Get(int index);
// Replaces *out by the table value of x: 0; -1 (out untouched) when the slot holds no definition.
int SensorTypeDef_Convert(int slot, double* out, double x);
int SensorTypeDef_GetFileResIndex(int slot);
