// The text of a sensor definition file: one JSON object whose "IDENTIFIER" comes before its
// "FROMUNIT", "TOUNIT" and "TABLE" of 1 to 4096 [x, y] points. Other members are skipped.
#pragma once

#include <vector>

#include "Interpolation.h"

struct Tokenizer;

struct SensorTypeDefText {
  char Identifier[32];
  char FromUnit[255];
  char ToUnit[32];
  std::vector<InterpPoint> Points;  // in file order
};

// 1 when the text is a complete definition, else 0 (out then holds what was read).
int SensorTypeDef_ParseText(Tokenizer* tok, SensorTypeDefText* out);
