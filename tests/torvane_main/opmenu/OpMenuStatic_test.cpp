// The static menu file: what is accepted, what refuses the whole file, and what the items carry.
#include <gtest/gtest.h>

#include <string>

#include "LangUtils.h"
#include "LogCapture.h"
#include "OpMenuTree.h"
#include "TestRoot.h"

namespace {

struct Roots {
  OpStaticMenu* idle = opMenu_CreateEmptyStaticMenu();
  OpStaticMenu* pre = opMenu_CreateEmptyStaticMenu();
  OpStaticMenu* post = opMenu_CreateEmptyStaticMenu();
  ~Roots() {
    OpMenu_DestroyStaticMenuTree(&idle);
    OpMenu_DestroyStaticMenuTree(&pre);
    OpMenu_DestroyStaticMenuTree(&post);
  }
  // Returns the parser's code for the text, passing its size explicitly; in these tests 0 means
  // accepted and -1 means refused.
  int read(const std::string& text) {
    return opMenu_CreateStaticOpMenuFromText(text.data(), text.size(), idle, pre, post);
  }
  // Gives the first item of a root, or null when the root is empty. Callers check for null or
  // assert on the count before reading fields.
  OpStaticMenu* first(OpStaticMenu* root) { return reinterpret_cast<OpStaticMenu*>(root->SubMenu); }
  // Counts only the top-level chain reached through NextMenu, so sub-menu items are not included;
  // an empty root gives 0.
  int count(OpStaticMenu* root) {
    int n = 0;
    for (OpMenuHead* h = root->SubMenu; h; h = h->NextMenu) n++;
    return n;
  }
};

// One item in PREMENU, the other lists empty.
std::string pre(const std::string& item) { return "{\"IDLEMENU\":[],\"PREMENU\":[" + item + "],\"POSTMENU\":[]}"; }

// Joins n copies of one request with "|"; for example, n = 2 gives
// "SYSTEM{*i=1;UseNTP;}|SYSTEM{*i=1;UseNTP;}". The cases below show that 9 parts are accepted and
// 10 refuse the file.
std::string gets(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? "|" : "") + std::string("SYSTEM{*i=1;UseNTP;}");
  return s;
}

TEST(OpMenuStatic, ItemsThatRefuseTheWholeFileOrAreAccepted) {
  struct Case {
    std::string file;
    int rc;
    const char* message;  // logged when refused
  } cases[] = {
      {pre(R"({"NAME":"a","TYPE":"STRING"})"), 0, nullptr},
      {pre(R"({"NAME":"a","TYPE":"NAMED_LIST"})"), -1, "LIST is either missing or not defined properly"},
      {pre(R"({"NAME":"a","TYPE":"STRING","LIST":"x"})"), -1, "found LIST with invalid type (STRING)"},
      {pre(R"({"NAME":"a","TYPE":"REBOOT","LIST":"x"})"), -1, "CONFIRM is either missing or not defined properly"},
      {pre(R"({"NAME":"a","TYPE":"HEADER","CONFIRM":"x"})"), -1, "found CONFIRM with invalid type (HEADER)"},
      {pre(R"({"NAME":"a","TYPE":"STRING","MIN_VALUE":1})"), -1, "found MIN_VALUE with invalid type (STRING)"},
      {pre(R"({"NAME":"a","TYPE":"INTEGER","MAX_VALUE":"9"})"), -1, "MAX_VALUE is not defined properly"},
      {pre(R"({"NAME":"a","TYPE":"NOSUCH"})"), -1, "failed to create next-menu"},
      {pre(R"({"NAME":1,"TYPE":"STRING"})"), -1, "object does not have valid NAME and/or TYPE"},
      {pre(R"({"NAME":"s","TYPE":"SUBMENU"})"), -1, "SUBMENU 's' does not have a valid ITEMS"},
      {pre(R"({"NAME":"a","TYPE":"STRING","SHOWCOND_VALUE":"X{*i=1;V;}"})"), -1,
       "SHOWCOND_VALUE or SHOWCOND_COMPARE for rule are not defined properly"},
      {pre(R"({"NAME":"a","TYPE":"STRING","GET_REQ":5})"), -1, "GET_REQ for request is not defined properly"},
      {pre(R"({"NAME":"a","TYPE":"STRING","VALUE_FORMAT":"MIDDLE"})"), -1, "VALUE_FORMAT is not defined properly"},
      {pre(R"({"NAME":"a","TYPE":"STRING","SCREEN_FORMAT":"MIDDLE"})"), 0, nullptr},
      {pre(R"({"NAME":"a","TYPE":"STRING","INFO":[]})"), -1, "INFO is not defined properly"},
      {pre(R"({"NAME":"a","TYPE":"STRING","GET_REQS":")" + gets(9) + "\"}"), 0, nullptr},
      {pre(R"({"NAME":"a","TYPE":"STRING","GET_REQS":")" + gets(10) + "\"}"), -1, nullptr},
      {pre(R"({"NAME":"a","TYPE":"NOSUCH","DISABLE":1})"), 0, nullptr},
      {R"({"IDLEMENU":[],"PREMENU":[]})", -1, "failed to create post menu"},
      {R"({"IDLEMENU":{},"PREMENU":[],"POSTMENU":[]})", -1, "failed to create idle menu"},
      {"not json", -1, "failed to load definition file"},
  };
  // Each case gets its own log capture and roots, so a message counted once belongs to that case
  // alone, and no earlier case leaves items behind.
  for (const Case& c : cases) {
    LogCapture log;
    Roots r;
    EXPECT_EQ(r.read(c.file), c.rc) << c.file;
    if (c.message) {
      EXPECT_EQ(log.Count(c.message), 1) << c.file;
    }
    // Nothing of a refused file stays.
    if (c.rc != 0) {
      // This holds even when only a later part, such as POSTMENU, is at fault: items already read
      // into IDLEMENU or PREMENU are dropped as well.
      EXPECT_TRUE(!r.idle->SubMenu && !r.pre->SubMenu && !r.post->SubMenu) << c.file;
    }
  }
}

// A bare number and a quoted number are both accepted, but the two forms are not checked the same
// way: quoted "300" is refused while bare 300 is accepted and stored as 44. Names are matched
// whole, so "DEFAUL" and the empty string are accepted and both give 0.
TEST(OpMenuStatic, IconsByNumberTextAndName) {
  struct Case {
    const char* icon;
    int rc;
    int value;
  } cases[] = {
      {"7", 0, 7}, {"\"7\"", 0, 7}, {"\"300\"", -1, 0}, {"\"7a\"", -1, 0}, {"\"DEFAULT\"", -1, 0},
      {"\"DEFAUL\"", 0, 0}, {"\"\"", 0, 0}, {"300", 0, 44}, {"-1", -1, 0}, {"\"HAND\"", 0, 15},
      {"\"NO_ICON\"", 0, 1}, {"1.5", -1, 0},
  };
  for (const Case& c : cases) {
    Roots r;
    // The icon text is pasted in unquoted, so each case chooses whether the JSON value is a number
    // or a string.
    ASSERT_EQ(r.read(pre(std::string(R"({"NAME":"a","TYPE":"STRING","ICON":)") + c.icon + "}")), c.rc) << c.icon;
    if (c.rc == 0) {
      EXPECT_EQ(r.first(r.pre)->Icon, c.value) << c.icon;
    }
  }
}

TEST(OpMenuStatic, WhatAnItemCarries) {
  // The language tables must be set up before reading, because an "@" name is turned into a
  // keyword while the file is read.
  LangUtils_Init();
  Roots r;
  ASSERT_EQ(r.read(R"({
    "IDLEMENU":[{"NAME":"i1","TYPE":"STRING"}],
    "PREMENU":[
      {"NAME":"off","TYPE":"STRING","DISABLE":1},
      {"NAME":"on","TYPE":"STRING","DISABLE":"1"},
      {"NAME":"@ACTIVE_ALARM.","TYPE":"INTEGER","SHOWCOND_VALUE":"SYSTEM{*i=1;UseNTP;}","SHOWCOND_COMPARE":1,
       "GET_REQ":"A{*i=1;X;}","GET_REQS":"B|C","SET_REQS":"{EDIT S(1){T=\\\"%s\\\";}}|{EDIT S(1){U=1;}}",
       "VALUE_FORMAT":"RIGHT","SCREEN_FORMAT":"RIGHT","MAX_VALUE":99},
      {"NAME":"m","TYPE":"SUBMENU","ICON":"GEAR","ITEMS":[{"NAME":"x","TYPE":"HEADER","GET_REQS":"P{\\\"q\\\"}|R"}]}
    ],
    "POSTMENU":[]})"),
            0);
  EXPECT_EQ(r.count(r.idle), 1);
  ASSERT_EQ(r.count(r.pre), 3);  // "DISABLE":"1" is no integer and skips nothing
  // "off" is absent because an integer DISABLE skips the item, so "on" is first.
  auto* on = r.first(r.pre);
  EXPECT_STREQ(on->NAME, "on");
  EXPECT_EQ(on->Flags, 1u);
  auto* item = reinterpret_cast<OpStaticMenu*>(on->NextMenu);
  EXPECT_EQ(item->ItemType, 208);
  EXPECT_STREQ(item->NAME, "\xFF\x04.");  // the whole name run is the keyword
  ASSERT_NE(item->ShowRule, nullptr);
  EXPECT_EQ(item->ShowRule->Value, 1.0);
  EXPECT_STREQ(item->ShowRule->Request, "SYSTEM{*i=1;UseNTP;}");
  EXPECT_EQ(item->EditRule, nullptr);
  EXPECT_STREQ(item->GetRequest, "A{*i=1;X;}");  // GET_REQ wins and nothing is split
  // Because GET_REQ was given, GET_REQS is not split into parts at all.
  EXPECT_EQ(item->GetParts[0], nullptr);
  ASSERT_NE(item->SetParts[1], nullptr);
  EXPECT_STREQ(item->SetParts[0], "{EDIT S(1){T=\\\"%s\\\";}}");  // backslashes kept in SET_REQS
  EXPECT_STREQ(item->SetParts[1], "{EDIT S(1){U=1;}}");
  // The list of set parts ends with a null entry right after the last part.
  EXPECT_EQ(item->SetParts[2], nullptr);
  EXPECT_EQ(item->ValueFormat, 1);
  EXPECT_EQ(item->ScreenFormat, 2);
  // MIN_VALUE was not given, so it reads as 0.
  EXPECT_EQ(item->MinValue, 0);
  EXPECT_EQ(item->MaxValue, 99);
  auto* sub = reinterpret_cast<OpStaticMenu*>(item->NextMenu);
  EXPECT_EQ(sub->ItemType, 106);
  EXPECT_EQ(sub->Icon, 14);
  // The SUBMENU's ITEMS hang under its SubMenu, not in the PREMENU chain.
  auto* child = reinterpret_cast<OpStaticMenu*>(sub->SubMenu);
  ASSERT_NE(child, nullptr);
  EXPECT_STREQ(child->GetParts[0], "P{\"q\"}");  // backslashes before quotes removed in GET_REQS
  EXPECT_STREQ(child->GetParts[1], "R");
}

TEST(OpMenuStatic, SubMenusNestOnlySoDeep) {
  // Wraps one HEADER leaf in the given number of SUBMENU levels and places the result in PREMENU.
  auto nested = [](int depth) {
    std::string s = R"({"NAME":"leaf","TYPE":"HEADER"})";
    for (int i = 0; i < depth; i++) s = R"({"NAME":"s","TYPE":"SUBMENU","ITEMS":[)" + s + "]}";
    return pre(s);
  };
  // Two separate sets of roots are used, so the refused deeper file cannot affect the accepted
  // one.
  Roots ok, deep;
  EXPECT_EQ(ok.read(nested(OPMENU_STATIC_MAX_DEPTH)), 0);
  EXPECT_EQ(deep.read(nested(OPMENU_STATIC_MAX_DEPTH + 1)), -1);
}

TEST(OpMenuStatic, TheShippedFileReads) {
  LangUtils_Init();
  Roots r;
  std::string path = TestSourceDir() + "/tools/devroot.d/tree/usr/local/etc/oppanel/static-menu.json";
  // Reads the shipped file through the path-based entry point and requires each of the three parts
  // to have at least one item.
  ASSERT_EQ(opMenu_CreateStaticOpMenuFrom(path.c_str(), r.idle, r.pre, r.post), 0);
  EXPECT_GT(r.count(r.idle), 0);
  EXPECT_GT(r.count(r.pre), 0);
  EXPECT_GT(r.count(r.post), 0);
}

}  // namespace
