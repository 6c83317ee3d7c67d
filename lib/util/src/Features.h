// The few switches the main program takes from the web server's feature file. Loaded once at
// program start, before any thread exists; read-only for everybody afterwards.
#pragma once

#include <cstdint>
#include <cstdio>

#define FEATURES_FILE "/usr/local/www/default/fcgi/features.json"

struct FeaturesRecord {
  char BRANDED[64];  // branding text, held for readers only
  int32_t MCUDEBUG;  // non-zero: the measurement microcontroller is being debugged, never reset it
};

extern FeaturesRecord Features;

// Loads the file (an absolute path is taken below the root) into Features: 0, or -1 when it
// cannot be opened or read or is not a valid feature file; Features is then all cleared.
int Features_Load(const char* path);
// The same on an open stream (the caller closes it).
int Features_LoadStream(FILE* file);
