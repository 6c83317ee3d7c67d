// The per-resource menu builders' own rules: display-format lists, alarm-row settings, the row
// check, spare lines of curve and schedule sub-menus, and the sorting of the alarm and file lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LangUtils.h"
#include "OpMenuRecords.h"
#include "OpMenuRes.h"

using namespace opmenures;

namespace {

OpMenuHead* H(void* p) { return static_cast<OpMenuHead*>(p); }

// In type 5, each {'k':'v'} becomes k="v", and an empty value becomes a single space. An empty
// key, an unterminated string or an unquoted value returns -1 with no text. Type 4 strips the
// brackets, and anything that is not a list gives "". Type 2 returns 0 with no list text.
TEST(OpMenuResFormat, ListTextsAreRewrittenForThePanel) {
  struct Case {
    int type;
    const char* in;
    int rc;
    const char* out;  // null: no list text
  } cases[] = {
      {5, "{'0':'Auto'},{'1':'Closed'}", 0, "0=\"Auto\",1=\"Closed\""},
      {5, "{'0':'Off'},{'1':''}", 0, "0=\"Off\",1=\" \""},
      {5, "{\"0\":\"Off\"}", 0, "0=\"Off\""},
      {5, "{'':'x'}", -1, nullptr},
      {5, "{'0':'x}", -1, nullptr},
      {5, "{'0':x}", -1, nullptr},
      {5, "", 0, ""},
      {4, "[1,2,3]", 0, "1,2,3"},
      {4, "[]", 0, ""},
      {4, "x", 0, ""},
      {2, "[1,2]", 0, nullptr},
  };
  for (const Case& c : cases) {
    char* out = nullptr;
    EXPECT_EQ(OpMenu_ShowResDef_ReformatShowResDefList(c.type, c.in, &out), c.rc) << c.in;
    if (c.out == nullptr)
      EXPECT_EQ(out, nullptr) << c.in;
    else
      EXPECT_STREQ(out, c.out) << c.in;
    // Each case's text is freed by the caller, whether or not one was made.
    free(out);
  }
}

TEST(OpMenuResAlarmRow, SettingsListGivesTheEditableFields) {
  constexpr uint32_t L1 = 0x100, L2 = 0x200, HY = 0x400, FON = 0x800, FOFF = 0x1000, ED = 0x2;
  struct Case {
    const char* prop;
    int condType;
    int rc;
    uint32_t flags;
  } cases[] = {
      {"{\"Settings\":[\"limits\"]}", 4, 0, ED | L1 | L2},
      {"{\"Settings\":[\"limits\"]}", 5, 0, ED | L1 | L2},
      {"{\"Settings\":[\"limits\"]}", 1, 0, ED | L1},
      {"{\"Settings\":[\"limits\"]}", 7, 0, 0},
      {"{\"Settings\":[\"hysteresis\",\"filter_on\",\"filter_off\"]}", 1, 0, ED | HY | FON | FOFF},
      {"{\"Settings\":[]},\"hysteresis\"", 1, 0, 0},  // words after the list do not count
      {"{\"Settings\":[\"limits\"", 1, -1, 0},
      {nullptr, 1, 0, 0},
  };
  for (const Case& c : cases) {
    // Stale editing bits are set on purpose. Afterwards only OPMENU_FLAG_SHOW survives next to the
    // computed bits, and ED appears only when some field is editable, so condition type 7 with
    // limits gets nothing.
    uint32_t flags = OPMENU_FLAG_SHOW | ED | L1 | HY | FOFF;  // stale bits are cleared
    EXPECT_EQ(opMenuRes_AlarmSettingsFlags(c.prop, c.condType, &flags), c.rc) << (c.prop ? c.prop : "null");
    EXPECT_EQ(flags, OPMENU_FLAG_SHOW | c.flags) << (c.prop ? c.prop : "null") << " " << c.condType;
  }
}

TEST(OpMenuResRows, RowCheckByKind) {
  struct Case {
    int type, index, rc;
  } cases[] = {{1, 5, 0},   {1, 0, -1},   {7, 3, 0},    {20, 2, 0},  {20, 0, -1}, {100, 0, 0},
               {100, 1, -1}, {101, 0, 0},  {104, 0, 0},  {105, 0, 0}, {103, 0, -1}, {50, 1, -1}};
  // Type 1 and type 20 need an index above 0, while 100 needs index 0. Types 101, 104 and 105 take
  // index 0, and 103 and 50 are refused.
  for (const Case& c : cases)
    EXPECT_EQ(summaryRow_CheckResource4MenuTree(c.type, c.index), c.rc) << c.type << "," << c.index;
}

// A curve sub-menu's tail: P3, the create-point button (item index 5), four spare lines.
std::vector<OpMenu*> curveTail() {
  std::vector<OpMenu*> v;
  // P3 has item index 4 and row 4. Next come the create-point button (index 5, flags 3) and four
  // spare lines with indexes 6 to 9, chained through NextMenu.
  v.push_back(OpMenu_CreateMenu(0, 0, 4, 1, OPMENU_ITEM_CURVEPOINT, 4, 4, OPMENU_FLAG_SHOW));
  v.push_back(OpMenu_CreateMenu(0, 0, 4, 1, OPMENU_ITEM_NEW_CURVEPOINT, 5, 5, 3));
  for (int k = 0; k < 4; k++) v.push_back(OpMenu_CreateMenu(0, 0, 4, 1, OPMENU_ITEM_SUBMENU_ENTRY, 6 + k, 6 + k, 1));
  for (size_t k = 1; k < v.size(); k++) v[k - 1]->NextMenu = H(v[k]);
  return v;
}

TEST(OpMenuResCurve, AddedPointsUseTheSpareLinesUntilNoneIsLeft) {
  LangUtils_Init();
  std::vector<OpMenu*> v = curveTail();
  OpMenu* button = v[1];
  // Each call turns the current button into point P(3+added) and makes the next spare line the
  // button, with index 5+added. After four calls the button is v[5], at index 9.
  for (int added = 1; added <= 4; added++) {
    ASSERT_EQ(OpMenu_Curve_CreateExtraPoint(button), 0);
    EXPECT_EQ(button->ItemType, OPMENU_ITEM_CURVEPOINT);
    EXPECT_EQ(std::string(button->NAME), "P" + std::to_string(3 + added));
    button = v[1 + static_cast<size_t>(added)];
    EXPECT_EQ(button->ItemType, OPMENU_ITEM_NEW_CURVEPOINT) << added;
    EXPECT_EQ(button->ItemIndex, 5 + added);
  }
  // The last spare line became the button; one more point leaves no button until the rebuild.
  ASSERT_EQ(OpMenu_Curve_CreateExtraPoint(button), 0);
  for (OpMenu* m : v) EXPECT_NE(m->ItemType, OPMENU_ITEM_NEW_CURVEPOINT);
  // v[0] is an ordinary point, so the call is refused.
  EXPECT_EQ(OpMenu_Curve_CreateExtraPoint(v[0]), -1);  // not a create-point button
  OpMenu* head = v[0];
  OpMenu_DestroyMenuTree(&head);
}

TEST(OpMenuResSchedule, AddedRulesAndDeletedRules) {
  LangUtils_Init();
  std::vector<OpMenu*> v;
  for (int k = 0; k < 4; k++) {
    v.push_back(OpMenu_CreateMenu(5, 1, 21, 0, OPMENU_ITEM_NEW_RULE, 0, k, 0));
    ASSERT_EQ(OpMenu_ScheduleRule_SetupCreateNode(v.back()), 0);
    // Only the first new-rule line stays visible; the others are hidden until a rule takes the
    // line before them.
    if (k > 0) v.back()->Flags = 0;
  }
  for (size_t k = 1; k < v.size(); k++) v[k - 1]->NextMenu = H(v[k]);
  ASSERT_EQ(OpMenu_ScheduleRule_AddScheduleRule(v[0], 17), 0);
  EXPECT_EQ(v[0]->ItemType, OPMENU_ITEM_SCHEDULERULE);
  EXPECT_EQ(v[0]->ItemIndex, 17);
  EXPECT_EQ(v[0]->NAME, nullptr);
  EXPECT_EQ(v[1]->Flags, 3u);  // the next button shows
  // v[0] is now a rule, not a new-rule button, so a second add on it fails.
  EXPECT_EQ(OpMenu_ScheduleRule_AddScheduleRule(v[0], 18), -1);
  // A deleted rule's line turns back into a visible button.
  ASSERT_EQ(OpMenu_ScheduleRule_SetupCreateNode(v[0]), 0);
  EXPECT_EQ(v[0]->ItemType, OPMENU_ITEM_NEW_RULE);
  EXPECT_EQ(v[0]->Flags, 3u);
  EXPECT_EQ(v[0]->ItemIndex, 0);
  OpMenu* head = v[0];
  OpMenu_DestroyMenuTree(&head);
}

std::vector<std::string> names(OpStaticMenu* root) {
  std::vector<std::string> out;
  // Entries without a name, such as the appended end entry, show as "<end>".
  for (OpMenuHead* h = root->SubMenu; h; h = h->NextMenu) out.push_back(h->NAME ? h->NAME : "<end>");
  return out;
}

TEST(OpMenuResLists, AlarmsNewestFirstEqualTimesInIndexOrderFilesByName) {
  OpStaticMenu* root = opMenu_CreateEmptyStaticMenu();
  struct A {
    int index, time;
  } alarms[] = {{1, 100}, {2, 300}, {3, 100}, {4, 200}};
  for (const A& a : alarms) {
    OpStaticMenu* e = OpMenu_CreateStaticMenu(212, 1);
    e->ObjectIndex = static_cast<int16_t>(a.index);
    e->MinValue = a.time;
    e->NAME = strdup(std::to_string(a.index).c_str());
    ASSERT_EQ(OpMenu_Alarm_InsertAlarmInList_Sort(e, root), 0);
  }
  // Alarms are ordered by MinValue, highest first: 300 (2), 200 (4), then the two at 100 in index
  // order, 1 before 3.
  EXPECT_EQ(names(root), (std::vector<std::string>{"2", "4", "1", "3"}));
  EXPECT_EQ(OpMenu_Alarm_InsertAlarmInList_Sort(nullptr, root), -1);
  // Only the sub-list is destroyed, because root is reused for the file list below.
  opMenu_DestroyStaticSubMenu(&root);

  for (const char* n : {"b.tar", "A.tar", "a.tar"}) {
    OpStaticMenu* e = OpMenu_CreateStaticMenu(224, 1);
    e->NAME = strdup(n);
    ASSERT_EQ(opMenu_SdCardRes_InsertSorted(e, root), 0);
  }
  ASSERT_EQ(opMenu_SdCardRes_Append(OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU_ENTRY, 0), root), 0);
  EXPECT_EQ(opMenu_SdCardRes_NumberList(root, 0), 4);
  EXPECT_EQ(root->Register, 4);
  // Names inserted as b, A, a come out A, a, b. The end entry appended afterwards stays last, and
  // numbering from 0 returns 4 and sets root->Register to 4.
  EXPECT_EQ(names(root), (std::vector<std::string>{"A.tar", "a.tar", "b.tar", "<end>"}));
  OpMenu_DestroyStaticMenuTree(&root);
}

}  // namespace
