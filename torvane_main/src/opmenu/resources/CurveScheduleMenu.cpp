// Sub-menus of curve and time-schedule rows: the axis ranges and points of a curve, the rules of
// a schedule, each followed by spare lines so that the panel can add a few points or rules before
// the menu is rebuilt, without renumbering the registers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Curve.h"
#include "OpMenuGetters.h"
#include "OpMenuLog.h"
#include "OpMenuRes.h"
#include "Schedule.h"

namespace opmenures {

namespace {
constexpr int OBJ_CURVE = 4;
constexpr int OBJ_TIMESCHEDULE = 5;
constexpr int OBJ_SCHEDULERULE = 21;
// Extra lines after the points or rules. Each one can take a new point or rule in place without
// renumbering the lines after it.
constexpr int SPARE_LINES = 4;

// Appends a line to the row's sub-menu (the first becomes its first child).
void addLine(OpMenu* row, OpMenu** last, OpMenu* line) {
  // *last tracks the tail, and while it is null the line becomes the row's first child, replacing
  // any existing SubMenu.
  line->ParentSubMenu = row;
  if (*last == nullptr)
    row->SubMenu = reinterpret_cast<OpMenuHead*>(line);
  else
    (*last)->NextMenu = reinterpret_cast<OpMenuHead*>(line);
  *last = line;
}

// Reads one named field of a record into *out and frees the previous text. *out is left unchanged
// when the read fails.
int readName(const char* keyword, int index, const char* field, char** out, const char* what) {
  const char* const fields[] = {field};
  char* texts[1] = {};
  if (opMenu_GetDbStrings(keyword, index, fields, texts, 1) != 0) {
    OPLOG_ERR("Could not get the name of %s(%d) from DB", what, index);
    return -1;
  }
  free(*out);
  *out = texts[0];
  return 0;
}

int curve_GetOpMenuDbStrings(int curve, OpMenu* node) {
  return readName("CURVE", curve, "Name", &node->NAME, "Curve");
}

int curveLabel(int curve, OpMenu* node, const char* field, const char* prefix) {
  char* label = nullptr;
  if (readName("CURVE", curve, field, &label, "Curve") != 0) return -1;
  // A null label counts as empty. "X: " with "Temp" gives "X: Temp".
  size_t n = strlen(prefix) + strlen(label ? label : "") + 1;
  char* text = static_cast<char*>(malloc(n));
  if (text == nullptr) {
    free(node->NAME);
    node->NAME = label;  // bare, when the prefixed text cannot be made
    return 0;
  }
  snprintf(text, n, "%s%s", prefix, label ? label : "");
  free(label);
  free(node->NAME);
  node->NAME = text;
  return 0;
}

// Replaces NAME with the translated keyword text. A missing translation fails without touching the
// node.
int keywordName(OpMenu* node, const char* keyword, const char* what) {
  char* text = opMenuRes_KeywordText(keyword);
  if (text == nullptr) {
    OPLOG_ERR("Could not get %s for language: %s!", what, opMenu_GetPanelLanguage());
    return -1;
  }
  free(node->NAME);
  node->NAME = text;
  return 0;
}

OpMenu* fail(int* failed) {
  *failed = 1;
  return nullptr;
}
}  // namespace

// ---- curves

int OpMenu_Curve_SetupCreateNode(OpMenu* node) {
  // If the keyword cannot be translated, the node becomes a plain sub-menu entry, and the caller
  // still sees -1.
  if (node == nullptr) return -1;
  char* text = opMenuRes_KeywordText("CREATE_CURVE_POINT");
  if (text == nullptr) {
    OPLOG_ERR("Could not get CREATE_CURVE_POINT key word for language: %s!", opMenu_GetPanelLanguage());
    node->ItemType = OPMENU_ITEM_SUBMENU_ENTRY;
    return -1;
  }
  free(node->NAME);
  node->NAME = text;
  node->ItemType = OPMENU_ITEM_NEW_CURVEPOINT;
  node->Flags = OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT;
  return 0;
}

// Builds a curve row's sub-menu: a hidden short header, the axis header, the X and Y axis lines,
// the coordinates header, one line per point, the create-point button and the spare lines. Each
// line's item index doubles as its register. It returns the last spare line.
OpMenu* OpMenu_Curve_BuildSubMenuTree(OpMenu* row, int* failed, int* count) {
  *failed = 0;
  if (row == nullptr) return fail(failed);
  const int c = row->ItemIndex;
  const Curve* curve = c >= 1 && c <= CURVE_MAX ? Curve_Get(c) : nullptr;
  if (curve == nullptr) {
    OPLOG_ERR("Curve(%d) does not exist!", c);
    return fail(failed);
  }
  const int points = curve->PointCount;
  if (curve_GetOpMenuDbStrings(c, row) != 0) return fail(failed);

  OpMenu* last = nullptr;
  // A null result means a resource change or a failed allocation. Every caller turns it into
  // *failed.
  auto line = [&](int itemType, int subjectType, int subjectIndex, int item, uint32_t flags) -> OpMenu* {
    if (opMenuRes_Changed()) return nullptr;
    OpMenu* n = OpMenu_CreateMenu(0, 0, subjectType, subjectIndex, itemType, item, item, flags);
    if (n == nullptr) return nullptr;
    addLine(row, &last, n);
    ++*count;
    return n;
  };
  OpMenu* n = line(OPMENU_ITEM_HEADING, 0, 0, 0, 0);
  if (n == nullptr || keywordName(n, "OPMENU_COORDINATES_SHORTHEADER",
                                  "coordinate short header") != 0)
    return fail(failed);
  n = line(OPMENU_ITEM_HEADING, 0, 0, 0, OPMENU_FLAG_SHOW);
  if (n == nullptr || keywordName(n, "OPMENU_AXIS_HEADER", "axis header") != 0)
    return fail(failed);
  // The axis lines use items 0 and 1, so point j uses item j + 1. With 3 points, P1 to P3 are
  // items 2 to 4, the button is 5, and the spare lines are 6 to 9.
  n = line(OPMENU_ITEM_CURVEPOINT, OBJ_CURVE, c, 0, OPMENU_FLAG_SHOW);
  if (n == nullptr || curveLabel(c, n, "XLabel", "X: ") != 0) return fail(failed);
  n = line(OPMENU_ITEM_CURVEPOINT, OBJ_CURVE, c, 1, OPMENU_FLAG_SHOW);
  if (n == nullptr || curveLabel(c, n, "YLabel", "Y: ") != 0) return fail(failed);
  n = line(OPMENU_ITEM_HEADING, 0, 0, 0, OPMENU_FLAG_SHOW);
  if (n == nullptr ||
      keywordName(n, "OPMENU_COORDINATES_HEADER", "coordinate header") != 0)
    return fail(failed);
  for (int j = 1; j <= points; j++) {
    n = line(OPMENU_ITEM_CURVEPOINT, OBJ_CURVE, c, j + 1, OPMENU_FLAG_SHOW);
    char name[16];
    snprintf(name, sizeof name, "P%d", j);
    if (n == nullptr || opMenuRes_SetText(&n->NAME, name) != 0) return fail(failed);
  }
  n = line(OPMENU_ITEM_NEW_CURVEPOINT, OBJ_CURVE, c, points + 2, OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT);
  if (n == nullptr || OpMenu_Curve_SetupCreateNode(n) != 0) return fail(failed);
  // The spare lines start as plain entries. OpMenu_Curve_CreateExtraPoint turns them into buttons
  // one at a time.
  for (int k = 0; k < SPARE_LINES; k++) {
    n = line(OPMENU_ITEM_SUBMENU_ENTRY, OBJ_CURVE, c, points + 3 + k, OPMENU_FLAG_SHOW);
    if (n == nullptr) return fail(failed);
  }
  ++*count;
  return last;
}

// Turns the create-point button into a regular point line and moves the button onto the next spare
// line of the same curve, if one is left. A button at item 5 becomes P4, matching point j at item
// j + 1.
int OpMenu_Curve_CreateExtraPoint(OpMenu* node) {
  if (node == nullptr) {
    OPLOG_ERR("Current menu is NULL!");
    return -1;
  }
  if (node->ItemType != OPMENU_ITEM_NEW_CURVEPOINT) {
    OPLOG_ERR("Wrong resource type %d!", node->ItemType);
    return -1;
  }
  // The next spare line (if one is left) becomes the create-point button.
  OpMenu* next = opMenu_AsMenu(node->NextMenu);
  // Once no spare line of this curve follows, no new button appears and the panel can add no
  // further points until the menu is rebuilt.
  if (next != nullptr && next->ItemType == OPMENU_ITEM_SUBMENU_ENTRY && next->SubjectType == node->SubjectType &&
      next->SubjectIndex == node->SubjectIndex)
    OpMenu_Curve_SetupCreateNode(next);
  char name[16];
  snprintf(name, sizeof name, "P%d", node->ItemIndex - 1);
  if (opMenuRes_SetText(&node->NAME, name) != 0) {
    OPLOG_ERR("Out of memory!");
    return -1;
  }
  node->ItemType = OPMENU_ITEM_CURVEPOINT;
  node->Flags = OPMENU_FLAG_SHOW;
  return 0;
}

// ---- time schedules

int OpMenu_ScheduleRule_SetupCreateNode(OpMenu* node) {
  // Resets the node, then makes it a shown, editable new-rule button with indices 0. If the
  // keyword is missing, it becomes a plain entry and the call fails.
  if (node == nullptr) return -1;
  OpMenu_ClearSingleOpMenu(node);
  char* text = opMenuRes_KeywordText("CREATE_SCHEDULERULE");
  if (text == nullptr) {
    OPLOG_ERR("Could not get CREATE_SCHEDULERULE key word for language: %s!", opMenu_GetPanelLanguage());
    node->ItemType = OPMENU_ITEM_SUBMENU_ENTRY;
    return -1;
  }
  // NAME is assigned without freeing here; it relies on OpMenu_ClearSingleOpMenu having reset the
  // node just before.
  node->NAME = text;
  node->ItemType = OPMENU_ITEM_NEW_RULE;
  node->SubjectIndex = 0;
  node->ItemIndex = 0;
  node->Flags = OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT;
  return 0;
}

// Turns a new-rule button into the line of the given rule, with both indices set to it. It also
// shows the next button and makes it editable, so one more rule can be added.
int OpMenu_ScheduleRule_AddScheduleRule(OpMenu* node, int rule) {
  if (node == nullptr) {
    OPLOG_ERR("Current menu is NULL!");
    return -1;
  }
  if (node->ItemType != OPMENU_ITEM_NEW_RULE) {
    OPLOG_ERR("Wrong resource type %d!", node->ItemType);
    return -1;
  }
  OpMenu_ClearSingleOpMenu(node);
  node->ItemType = OPMENU_ITEM_SCHEDULERULE;
  node->Flags = OPMENU_FLAG_SHOW;
  node->SubjectIndex = static_cast<int16_t>(rule);
  node->ItemIndex = static_cast<int16_t>(rule);
  OpMenu* next = opMenu_AsMenu(node->NextMenu);
  if (next != nullptr && next->ItemType == OPMENU_ITEM_NEW_RULE) next->Flags = OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT;
  return 0;
}

OpMenu* OpMenu_ScheduleRule_BuildSubMenuTree(OpMenu* row, int* failed, int* count) {
  *failed = 0;
  const int s = row->ItemIndex;
  OpMenu* last = nullptr;
  int n = 0;
  for (int r = 1; r <= SCHEDULERULE_MAX; r++) {
    if (opMenuRes_Changed()) return fail(failed);
    if (ScheduleRule_GetParentSchedule(r) != s || ScheduleRule_Get(r) == nullptr) continue;
    OpMenu* line =
        OpMenu_CreateMenu(OBJ_TIMESCHEDULE, s, OBJ_SCHEDULERULE, r, OPMENU_ITEM_SCHEDULERULE, r, n++, OPMENU_FLAG_SHOW);
    if (line == nullptr) return fail(failed);
    addLine(row, &last, line);
    ++*count;
  }
  for (int k = 0; k < SPARE_LINES; k++) {
    OpMenu* button = OpMenu_CreateMenu(OBJ_TIMESCHEDULE, s, OBJ_SCHEDULERULE, 0, OPMENU_ITEM_NEW_RULE, 0, n++, 0);
    if (button == nullptr) return fail(failed);
    addLine(row, &last, button);
    ++*count;
    if (OpMenu_ScheduleRule_SetupCreateNode(button) != 0) return fail(failed);
    // Only the first spare button is shown. The others stay hidden until
    // OpMenu_ScheduleRule_AddScheduleRule reveals them one by one.
    if (k > 0) button->Flags = 0;
  }
  // The end line is linked like the other lines, and its parent link is then cleared.
  OpMenu* end = OpMenu_CreateMenu(OBJ_TIMESCHEDULE, s, OBJ_SCHEDULERULE, 0, OPMENU_ITEM_SUBMENU_ENTRY, 0, n, 0);
  if (end == nullptr) return fail(failed);
  addLine(row, &last, end);
  end->ParentSubMenu = nullptr;  // the end line belongs to no sub-menu
  ++*count;
  return end;
}

// Checks the schedule index and existence, reads the schedule's name into the row, and then builds
// the rule lines under it.
OpMenu* OpMenu_TimeSchedule_BuildSubMenuTree(OpMenu* row, int* failed, int* count) {
  *failed = 0;
  if (row == nullptr) return fail(failed);
  const int s = row->ItemIndex;
  if (s < 1 || s > TIMESCHEDULE_MAX || TimeSchedule_Get(s) == nullptr) {
    OPLOG_ERR("TimeSchedule(%d) does not exist!", s);
    return fail(failed);
  }
  if (readName("TIMESCHEDULE", s, "Name", &row->NAME, "TimeSchedule") != 0)
    return fail(failed);
  return OpMenu_ScheduleRule_BuildSubMenuTree(row, failed, count);
}

}  // namespace opmenures
