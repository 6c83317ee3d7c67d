// Sensor definitions: conversion tables loaded from files of the sensor-definition kind.
#pragma once

int SensorTypeDef_LoadFile(const char* path, int mode);
int SensorTypeDef_VerifyFile(const char* path, int mode);
int SensorTypeDef_FindByFile(const char* path);
int SensorTypeDef_Free(int index);
int SensorTypeDef_FindByIdentifier(const char* identifier);  // slot of a loaded definition, or -1
// Replaces *out by the table value of x; leaves it alone when the slot holds no definition.
void SensorTypeDef_Convert(int slot, double* out, double x);
int SensorTypeDef_GetFileResIndex(int slot);
