// The four-byte signature at the end of the files the system makes and later takes back
// (backups, templates, module packets, load files, upgrade packages): the CRC-32 of the content
// continued over the 50-byte check constant of the file's kind, stored low byte first. It tells
// that the file is one of ours of the expected kind and that it was not damaged.
//
// The six constants live in the root-only settings file as "filesignature.key0" ... "key5",
// each 100 hexadecimal digits; every program and tool that signs files must hold the same values.
#pragma once

#include <cstdint>

constexpr int FILESIGNATURE_KEYS = 6;
constexpr int FILESIGNATURE_KEY_SIZE = 50;

// 1 when the last four bytes match the rest, 0 when they do not, -1 when the file cannot be read.
int FileSignature_Check(const char* path, int keyIndex);
// Signs the whole present file; 0, or non-zero on failure.
int FileSignature_Append(const char* path, int keyIndex);

int fileSignature_ReadTrailer(const char* path, uint8_t trailer[4]);
// Over the whole file (wholeFile set) or all but its last four bytes; 0 or -1.
int fileSignature_Compute(const char* path, int wholeFile, int keyIndex, uint32_t* result);
