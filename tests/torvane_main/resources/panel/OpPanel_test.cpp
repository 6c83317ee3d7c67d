// OPPANEL's own rules: restores, the default code from the settings file, loading, erasing, and
// the live columns against a fixed clock.
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "OpMenuStubBank.h"
#include "OpMenuTree.h"
#include "OpPanel.h"
#include "ParBankModules.h"
#include "Secrets.h"
#include "WholeBank.h"

namespace {

class OpPanelTest : public WholeBankTest {
 protected:
  void TearDown() override {
    OpPanel_SetClock(nullptr);
    opMenu_SetStatusSources(nullptr);
    WholeBankTest::TearDown();
    Secrets_Reload();
  }
  // A restore item as the restore job sends it: in system mode while a system restore runs.
  std::string restore(const std::string& item) {
    const ParBankModules saved = ParBank_GetModules();
    ParBankModules restoring = saved;
    restoring.IsSystemRestoreRunning = [] { return 1; };
    ParBank_SetModules(&restoring);
    PBAccess_SetSystemMode();
    std::string codes = RequestHarness::Codes(RequestHarness::Write("{" + item + "}"));
    PBAccess_ClearSystemMode();
    ParBank_SetModules(&saved);
    return codes;
  }
  // The bank stopped and started again on the same database, as after a restart of the program.
  void restart() {
    WholeBank::Stop();
    Resources_Connect();
    RequestHarness::Install();
    PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "tester");
    WholeBank::Start();
  }
  json_t* row() {
    json_t* doc = json_loads(RequestHarness::Read("OPPANEL{i>0;Language;Password;AccessLevel;Connected;LastCommTime;}").c_str(), 0, nullptr);
    json_t* r = json_incref(json_array_get(json_object_get(doc, "OPPANEL"), 0));
    json_decref(doc);
    return r;
  }
  std::string text(const char* column) {
    json_t* r = row();
    std::string s = json_string_value(json_object_get(r, column)) ? json_string_value(json_object_get(r, column)) : "?";
    json_decref(r);
    return s;
  }
  long integer(const char* column) {
    json_t* r = row();
    long v = static_cast<long>(json_integer_value(json_object_get(r, column)));
    json_decref(r);
    return v;
  }
};

TEST_F(OpPanelTest, RestoresMustCarryLanguageAndCode) {
  EXPECT_EQ(restore(R"(RESTORE OPPANEL(1){Language="en";})"), "7");
  EXPECT_EQ(restore(R"(RESTORE OPPANEL(1){Password="1357";})"), "7");
  EXPECT_EQ(restore(R"(RESTORE OPPANEL(1){Password="****";})"), "7");
  EXPECT_EQ(restore(R"(RESTORE OPPANEL(2){Language="en";Password="1357";})"), "5");
  EXPECT_EQ(restore(R"(RESTORE OPPANEL(1){Language="def";Password="1357";AccessLevel=50;})"), "0");
  EXPECT_EQ(text("Language"), "sv");
  EXPECT_EQ(text("Password"), "****");
  EXPECT_EQ(integer("AccessLevel"), 50);
  EXPECT_STREQ(OpPanel_GetPassword(), "1357");
  // A backup of a panel without a code comes back.
  EXPECT_EQ(restore(R"(RESTORE OPPANEL(1){Language="en";Password="";})"), "0");
  EXPECT_EQ(text("Password"), "");
  EXPECT_STREQ(OpPanel_GetPassword(), "");
  // A language is cut to its nine characters in the row as in memory.
  EXPECT_EQ(RequestHarness::Codes(RequestHarness::Write(R"({EDIT OPPANEL(1){Language="abcdefghijkl";}})")), "0");
  restart();
  EXPECT_EQ(text("Language"), "abcdefghi");
  // An over-long code in a restore is taken unchecked; at the next load the default replaces it.
  LogCapture log;
  EXPECT_EQ(restore(R"(RESTORE OPPANEL(1){Language="en";Password="abcdefghijklmnopqrstuvwxyz0123";})"), "0");
  EXPECT_EQ(log.Count("Password is to long, skipping the verify of it!"), 1);
  restart();
  EXPECT_EQ(text("Language"), "en");
  EXPECT_EQ(text("Password"), "");  // this root's settings give no default code
}

TEST_F(OpPanelTest, TheDefaultCodeComesFromTheSettingsFileAndComesBackAtErase) {
  EXPECT_STREQ(OpPanel_DefaultPassword(), "");
  EXPECT_EQ(text("Password"), "");
  root.write("/usr/local/etc/torvane/secrets.conf", "oppanel.default_password = 2580\n");
  Secrets_Reload();
  EXPECT_STREQ(OpPanel_DefaultPassword(), "2580");
  EXPECT_EQ(RequestHarness::Codes(RequestHarness::Write(R"({EDIT OPPANEL(1){Language="en";Password="1111";}})")), "0");
  // Erase resets the row and drops the table; the next check makes the default row again.
  const int type = [] {
    for (int t = 0; t < ParBank_GetResourceTypeCount(); t++)
      if (const char* k = ParBank_GetType(t)->Keyword; k && std::string(k) == "OPPANEL") return t;
    return -1;
  }();
  ASSERT_GE(type, 0);
  ASSERT_EQ(ParBank_EraseAll(type, 0), 0);
  EXPECT_STREQ(OpPanel_GetPassword(), "2580");
  EXPECT_STREQ(OpPanel_GetLanguage(), "sv");
  restart();
  EXPECT_EQ(text("Language"), "sv");
  EXPECT_EQ(text("Password"), "****");
  EXPECT_STREQ(OpPanel_GetPassword(), "2580");
  // A settings value that is not four digits gives no default.
  root.write("/usr/local/etc/torvane/secrets.conf", "oppanel.default_password = 12345\n");
  Secrets_Reload();
  EXPECT_STREQ(OpPanel_DefaultPassword(), "");
}

long panelHeard() { return 1000000; }
time_t clockNow = 0;
time_t panelClock() { return clockNow; }

TEST_F(OpPanelTest, APanelCountsAsConnectedForTenSecondsAfterItsLastFrame) {
  EXPECT_EQ(integer("Connected"), 0);
  EXPECT_EQ(text("LastCommTime"), "");
  const OpMenuStatusSources sources{panelHeard, nullptr, nullptr};
  opMenu_SetStatusSources(&sources);
  OpPanel_SetClock(panelClock);
  clockNow = 1000009;
  EXPECT_EQ(integer("Connected"), 1);
  clockNow = 1000010;
  EXPECT_EQ(integer("Connected"), 0);
  EXPECT_EQ(text("LastCommTime").size(), 19u);
}

}  // namespace

// ---- the panel's view of a configuration written to the bank

namespace {

class OpPanelConfigTest : public OpPanelTest {
 protected:
  std::string write(const std::string& text) {
    return RequestHarness::Codes(RequestHarness::Write(text));
  }
};

TEST_F(OpPanelConfigTest, ChangesThePanelShowsMarkItsMenusAndItsRootsAreFound) {
  // The panel's reads reach the bank over its socket, answered here by the bank itself.
  OpMenuStubBank bank(root);
  bank.answer = [](const std::string& q) { return RequestHarness::Read(q); };
  PBUtils_ClearSession(opMenu_BuildSession());
  const OpMenuHooks* hooks = opMenu_Hooks();
  ASSERT_NE(hooks->FindRefResByParentType, nullptr);
  EXPECT_EQ(hooks->FindRefResByParentType(113), 0);

  OpMenu_MenuSetClean();
  EXPECT_EQ(write("{NEW REFRES{ParentType=113;ParentIndex=0;ResType=112;ResIndex=0;PropType=3;}}"), "0");
  EXPECT_TRUE(OpMenu_MenuIsDirty());
  EXPECT_EQ(hooks->FindRefResByParentType(113), 1);
  EXPECT_EQ(hooks->FindRefResByParentType(115), 0);

  // The start page becomes the panel's root only with bit 8 of StartPageType.
  EXPECT_EQ(opMenu_Is_SP_MenuEnabled(), 0);
  OpMenu_MenuSetClean();
  EXPECT_EQ(write("{EDIT SYSTEM(1){StartPageType=256;}}"), "0");
  EXPECT_TRUE(OpMenu_MenuIsDirty());
  EXPECT_EQ(opMenu_Is_SP_MenuEnabled(), 1);

  // The panel's language: a change rebuilds the menus, the same language does not.
  OpMenu_MenuSetClean();
  EXPECT_EQ(write(R"({EDIT OPPANEL(1){Language="sv";}})"), "0");
  EXPECT_FALSE(OpMenu_MenuIsDirty());
  EXPECT_EQ(write(R"({EDIT OPPANEL(1){Language="en";}})"), "0");
  EXPECT_TRUE(OpMenu_MenuIsDirty());
  EXPECT_STREQ(opMenu_HookPanelLanguage(), "en");
  OpMenu_MenuSetClean();
}

}  // namespace
