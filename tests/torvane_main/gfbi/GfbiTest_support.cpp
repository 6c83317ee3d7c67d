/*
 * Gives the tests a one-time install of the field bus's value services and script kinds, a TestDef
 * that owns an environment with one pushed local scope in which a whole device definition is
 * parsed, and standalone helpers that compile one CHECKSUM statement and turn hex text into bytes.
 * Both parsers print their messages into a stack buffer that is registered with ParserPrint for
 * the parse only and copied into a string afterwards.
 */
#include "GfbiTest.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "GfbiChecksum.h"
#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "Tokenizer.h"

namespace {
// Aggregate initialisation fills GfbiValueServices in declaration order, so each function here
// must stay in the position of the member it serves.
const GfbiValueServices testValueServices = {
    StringRes_Create,          StringRes_SetString,            StringRes_Free,
    ShowResDef_CreateFormat,   ShowResDef_FreeFormat,          ShowResDef_SetFormatDecimals,
    ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits, ShowResDef_StartFormatList,
    ShowResDef_AddFormatListItem, StringRes_GetString,     ShowResDef_FormatValue};
}

void GfbiTest_Setup() {
  // call_once lets every fixture and every TestDef call this freely while the services and script
  // kinds are installed once per program, even when several threads call it.
  static std::once_flag once;
  std::call_once(once, [] {
    GFBI_SetValueServices(&testValueServices);
    GFBI_InstallScriptKinds();
  });
}

TestDef::TestDef() {
  GfbiTest_Setup();
  env = Environment_Create(0);
  local = LocalEnvironment_Create(4);
  Environment_PushLocal(env, local);
}

// Teardown reverses construction: the parsed definition goes first, then the local scope is popped
// from the environment before either is destroyed.
TestDef::~TestDef() {
  if (def) GFBI_DevDef_Destroy(def);
  Environment_PopLocal(env);
  LocalEnvironment_Destroy(local);
  Environment_Destroy(env);
}

GFBI_DevDef* TestDef::compile(const std::string& text) {
  char buffer[4096] = "";
  // The buffer lives on this stack frame, so it is unregistered before returning; otherwise later
  // parser output would write into a dead frame.
  ParserPrint_SetBufferSize(buffer, sizeof buffer);
  Tokenizer* tok = Tokenizer_CreateFromBuff("def", text.c_str(), static_cast<int>(text.size()));
  def = GFBI_DevDef_Parse(tok, env);
  Tokenizer_Destroy(tok);
  ParserPrint_SetBuffer(nullptr);
  msg = buffer;
  return def;
}

GFBI_Checksum* GfbiTest_Checksum(const std::string& text, std::string* messages) {
  GfbiTest_Setup();
  GFBI_DevDef_RegisterKeywords();
  char buffer[1024] = "";
  ParserPrint_SetBufferSize(buffer, sizeof buffer);
  Tokenizer* tok = Tokenizer_CreateFromBuff("ck", text.c_str(), static_cast<int>(text.size()));
  GFBI_Checksum* c = CRCScript_Parse(tok);
  Tokenizer_Destroy(tok);
  ParserPrint_SetBuffer(nullptr);
  if (messages) *messages = buffer;
  return c;
}

std::vector<uint8_t> GfbiTest_Bytes(const std::string& hex) {
  // Reads blank-separated hex numbers, e.g. "05 3 ff" gives 5, 3, 255; a value above ff keeps only
  // its low byte, and reading stops at the first token that is not hex.
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  unsigned v;
  while (in >> std::hex >> v) out.push_back(static_cast<uint8_t>(v));
  return out;
}
