// Sensor definitions: conversion tables loaded from files of the sensor-definition kind.
#pragma once

int SensorTypeDef_LoadFile(const char* path, int mode);
int SensorTypeDef_VerifyFile(const char* path, int mode);
int SensorTypeDef_FindByFile(const char* path);
int SensorTypeDef_Free(int index);
