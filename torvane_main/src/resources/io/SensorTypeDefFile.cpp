/*
 * Reads a sensor definition with the callback-driven JSON reader: each callback handles one member
 * or array element and returns the callback for the next one, or null to end the read as a
 * failure. The callbacks carry no context, so SensorTypeDef_ParseText points a thread-local
 * pointer at its state for the length of the read and restores the earlier pointer after it. The
 * member callback fills the text record, reads TABLE through the point and coordinate callbacks,
 * and skips every other value, nested arrays and objects included.
 */
#include "SensorTypeDefFile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "JsonReader.h"
#include "Tokenizer.h"

namespace {

// Equal to SENSORTYPEDEF_MAX_POINTS; a 4097th point fails the whole read.
constexpr size_t sensorTypeDefFile_MaxPoints = 4096;

// The text being read; the JSON reader's callbacks carry no context of their own.
struct sensorTypeDefFile_State {
  SensorTypeDefText* Out;
  bool HaveIdentifier;
  bool HaveTable;
  InterpPoint Point;
  int Coordinates;
};
thread_local sensorTypeDefFile_State* sensorTypeDefFile_Current;

JsonReaderNext sensorTypeDefFile_Skip(const char*, JsonReaderValue* value);

// Arrays and objects nobody asked for are read through to their end.
bool sensorTypeDefFile_SkipValue(JsonReaderValue* value) {
  if (value->Kind == JSON_ARRAY) return JsonReader_ParseArray(value->Value.Tok, sensorTypeDefFile_Skip) != 0;
  if (value->Kind == JSON_OBJECT) return JsonReader_ParseObject(value->Value.Tok, sensorTypeDefFile_Skip) != 0;
  return true;
}

JsonReaderNext sensorTypeDefFile_Skip(const char*, JsonReaderValue* value) {
  return {sensorTypeDefFile_SkipValue(value) ? sensorTypeDefFile_Skip : nullptr};
}

JsonReaderNext sensorTypeDefFile_Coordinate(const char*, JsonReaderValue* value) {
  sensorTypeDefFile_State& s = *sensorTypeDefFile_Current;
  // A non-number or a third number fails the read, so [1, 2, 3] is an error.
  if (value->Kind != JSON_NUMBER || s.Coordinates >= 2) return {nullptr};
  (s.Coordinates == 0 ? s.Point.x : s.Point.y) = value->Value.Number;
  s.Coordinates++;
  return {sensorTypeDefFile_Coordinate};
}

// A point of one number is not counted: the next point takes its place.
JsonReaderNext sensorTypeDefFile_Point(const char*, JsonReaderValue* value) {
  sensorTypeDefFile_State& s = *sensorTypeDefFile_Current;
  if (value->Kind != JSON_ARRAY) return {nullptr};
  s.Coordinates = 0;
  if (!JsonReader_ParseArray(value->Value.Tok, sensorTypeDefFile_Coordinate)) return {nullptr};
  // [5] leaves one coordinate and [] none; neither is added and neither fails.
  if (s.Coordinates == 2) {
    if (s.Out->Points.size() >= sensorTypeDefFile_MaxPoints) return {nullptr};
    s.Out->Points.push_back(s.Point);
  }
  return {sensorTypeDefFile_Point};
}

JsonReaderNext sensorTypeDefFile_Member(const char* name, JsonReaderValue* value) {
  sensorTypeDefFile_State& s = *sensorTypeDefFile_Current;
  SensorTypeDefText& out = *s.Out;
  const bool text = value->Kind == JSON_STRING;
  const std::string n = name ? name : "";
  if (n == "IDENTIFIER" && text) {
    snprintf(out.Identifier, sizeof out.Identifier, "%s", value->Value.Text);
    s.HaveIdentifier = true;
  } else if (n == "FROMUNIT" && text) {
    // FROMUNIT, TOUNIT and TABLE fail when they come before IDENTIFIER.
    if (!s.HaveIdentifier) return {nullptr};
    snprintf(out.FromUnit, sizeof out.FromUnit, "%s", value->Value.Text);
  } else if (n == "TOUNIT" && text) {
    if (!s.HaveIdentifier) return {nullptr};
    snprintf(out.ToUnit, sizeof out.ToUnit, "%s", value->Value.Text);
  } else if (n == "TABLE" && value->Kind == JSON_ARRAY) {
    if (!s.HaveIdentifier) return {nullptr};
    // A second TABLE replaces the points of the first.
    out.Points.clear();
    // A table left without a two-number point fails, as does one over the point limit.
    if (!JsonReader_ParseArray(value->Value.Tok, sensorTypeDefFile_Point) || out.Points.empty()) return {nullptr};
    s.HaveTable = true;
  } else if (!sensorTypeDefFile_SkipValue(value)) {
    return {nullptr};
  }
  return {sensorTypeDefFile_Member};
}

}  // namespace

int SensorTypeDef_ParseText(Tokenizer* tok, SensorTypeDefText* out) {
  if (!tok || !out) return 0;
  *out = SensorTypeDefText{};
  sensorTypeDefFile_State state{out, false, false, {}, 0};
  sensorTypeDefFile_State* previous = sensorTypeDefFile_Current;
  sensorTypeDefFile_Current = &state;
  // Set before the object is read.
  Tokenizer_SetBracesAsSymbols(tok);
  const int rc = JsonReader_ParseObject(tok, sensorTypeDefFile_Member);
  sensorTypeDefFile_Current = previous;
  // Success needs a good parse, an identifier and a non-empty table; units may be missing and stay
  // empty.
  return rc && state.HaveIdentifier && state.HaveTable ? 1 : 0;
}
