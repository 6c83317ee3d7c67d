// The panel's keyword table: compaction of written markers and translation.
#include <gtest/gtest.h>

#include <string>

#include "LangUtils.h"
#include "LogCapture.h"
#include "OpMenuRecords.h"

namespace {

// Compaction shortens the text in place, so the string is rebuilt up to the new terminator to drop
// the leftover tail.
std::string compact(std::string text) {
  LangUtils_CompactMarkers(text.data());
  return std::string(text.c_str());
}

TEST(LangUtils, MarkersBecomeTwoBytesWhenTheWholeNameIsAKeyword) {
  // Init builds the keyword table before any lookup.
  LangUtils_Init();
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"@ACTIVE_ALARM", "\xFF\x04"},
      {"@ACTIVE.", "\xFF\x08."},
      {"@ALARM_LIM1 (@SEC)", "\xFF\x33 (\xFF\x61)"},
      {"@PHONE", "\xFF\x7C"},
      {"@NOKEYWORD and @", "@NOKEYWORD and @"},
      {"a @ b", "a @ b"},
      {"@ACTIVE_ALARMS", "@ACTIVE_ALARMS"},
      {"x@OFF@ON", "x\xFF\x32\xFF\x31"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
  EXPECT_EQ(LangUtils_FindKeyword("SEC"), 97);
  // An empty or null name finds nothing and gives 0.
  EXPECT_EQ(LangUtils_FindKeyword(""), 0);
  EXPECT_EQ(LangUtils_FindKeyword(nullptr), 0);
}

// A translation source with Swedish texts for a few keywords.
void* fakeRead(const char* keyword) {
  // The translation handle is the keyword pointer itself for YES and NO; a null handle means the
  // keyword has no translations.
  return std::string(keyword) == "YES" || std::string(keyword) == "NO" ? const_cast<char*>(keyword) : nullptr;
}
// Returns Swedish text when "sv" appears anywhere in the language list, otherwise the fallback.
const char* fakeText(void* t, const char* languages, const char* fallback) {
  std::string k = static_cast<const char*>(t);
  if (std::string(languages).find("sv") == std::string::npos) return fallback;
  return k == "YES" ? "Ja" : "Nej";
}
// The handles point at the caller's keyword strings, so there is nothing to free.
void fakeFree(void*) {}

TEST(LangUtils, TranslationsAndTheirFallbacks) {
  OpMenuHooks hooks{};
  hooks.ReadTranslation = fakeRead;
  hooks.TranslationText = fakeText;
  hooks.FreeTranslation = fakeFree;
  OpMenu_SetHooks(&hooks);
  LangUtils_Init();
  EXPECT_STREQ(LangUtils_Translate("en,sv", LangUtils_FindKeyword("YES")), "Ja");
  EXPECT_STREQ(LangUtils_TranslateName("sv", "NO"), "Nej");
  EXPECT_STREQ(LangUtils_TranslateName("en", "NO"), "NO");
  // SEC has no translation handle, so its own name is returned; text that is not a keyword comes
  // back unchanged.
  EXPECT_STREQ(LangUtils_TranslateName("sv", "SEC"), "SEC");  // no translations: its own name
  EXPECT_STREQ(LangUtils_TranslateName("sv", "plain text"), "plain text");
  LogCapture log;
  // Indices outside 0 to 124 give an empty string and log one message each.
  EXPECT_STREQ(LangUtils_Translate("sv", 125), "");
  EXPECT_STREQ(LangUtils_Translate("sv", -1), "");
  EXPECT_EQ(log.Count("String index 125 out of range (0..124)!"), 1);
  EXPECT_EQ(log.Count("String index -1 out of range (0..124)!"), 1);
  // Clearing the hooks and running Init again leaves later tests with a table built without
  // translations.
  OpMenu_SetHooks(nullptr);
  LangUtils_Init();
}

}  // namespace
