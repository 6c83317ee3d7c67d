// The panel's main menu made of the applications and their summaries: an application that owns
// a visible summary in its subtree is a sub-menu of its sub-applications and its summaries, and
// a summary opens the list of its rows, each showing one resource.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "Application.h"
#include "Channel.h"
#include "IOChannel.h"
#include "JsonUtils.h"
#include "OpMenuGetters.h"
#include "OpMenuLog.h"
#include "OpMenuRes.h"
#include "OpMenuTree.h"
#include "Summary.h"
#include "SummaryRow.h"

namespace opmenures {

namespace {
constexpr int OBJ_CHANNEL = 1;
constexpr int OBJ_IOCHANNEL = 7;
constexpr int OBJ_SUMMARYROW = 8;
constexpr int OBJ_APPLICATION = 9;
constexpr int OBJ_SUMMARY = 20;
// A menu string the panel is sent may be 255 bytes long (the read expands it into 256).
constexpr size_t MENU_STRING_MAX = 255;

// Cuts text to at most max bytes without splitting a UTF-8 character.
void cutUtf8(char* text, size_t max) {
  // Cuts at max and then steps back over UTF-8 continuation bytes (10xxxxxx), so the terminator
  // lands on a lead byte. If a 257-byte text has a three-byte character at 254 to 256, it stops at
  // 254 and keeps 254 bytes.
  size_t n = strlen(text);
  if (n <= max) return;
  n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  text[n] = '\0';
}

// The summaries' numbers, copied once per scan under the type's lock.
struct SummaryTable {
  // Sized SUMMARY_MAX + 1 so that a summary index can be used directly as the array index; slot 0
  // is never returned by get.
  Summary rows[SUMMARY_MAX + 1];
  SummaryTable() { Summary_CopyTable(rows); }
  const Summary* get(int i) const {
    // A slot counts only when its index is in range and its StructID marks it as a used record.
    // Anything else gives null.
    return i >= 1 && i <= SUMMARY_MAX && rows[i].StructID == SUMMARY_STRUCT_ID ? &rows[i] : nullptr;
  }
};

int appParent(int index) {
  const ApplicationRecord* a = Application_GetApplication(index);
  // -1 when no application record exists for the index, so a missing record never matches a
  // parent.
  return a ? a->ParentApp : -1;
}

bool appQualifies(int index, int parent) {
  // An application is listed under its parent only when Summary_AppHasVisible reports exactly 1
  // for it.
  return appParent(index) == parent && Summary_AppHasVisible(index) == 1;
}

int setPath(OpMenu* node, const int16_t* path, int length) {
  free(node->Path);
  // At least one element is allocated even for length 0, so Path is non-null after success. On
  // failure, Path is null and PathLength is 0.
  node->Path = static_cast<int16_t*>(malloc(sizeof(int16_t) * static_cast<size_t>(length > 0 ? length : 1)));
  if (node->Path == nullptr) {
    OPLOG_ERR("Out of memory!");
    node->PathLength = 0;
    return -1;
  }
  if (length > 0) memcpy(node->Path, path, sizeof(int16_t) * static_cast<size_t>(length));
  node->PathLength = static_cast<int16_t>(length);
  return 0;
}

int readTexts(const char* keyword, int index, const char* const* fields, char** texts, int count) {
  return opMenu_GetDbStrings(keyword, index, fields, texts, count);
}

void destroy(OpMenu* node) {
  // The address of the local copy is passed, so the caller's pointer is left unchanged and must
  // not be used after this.
  if (node != nullptr) OpMenu_DestroyMenuTree(&node);
}

// The summary node of S with its path, name and rows.
OpMenu* makeSummaryNode(int application, int summary, int row, int* failed, int* count) {
  // Makes an unlinked summary node: it sets the node's path, name and rows and counts the node. On
  // any failure, including a resource change during the row build, the node and its rows are
  // destroyed and *failed is set.
  OpMenu* node = OpMenu_CreateMenu(OBJ_APPLICATION, application, OBJ_SUMMARY, summary, 0, 0, row, OPMENU_FLAG_SHOW);
  if (node == nullptr) {
    *failed = 1;
    return nullptr;
  }
  // The path starts as the summary itself. Link rows extend it, and the chain check uses it to
  // drop links back into a summary already on the way.
  const int16_t path[1] = {static_cast<int16_t>(summary)};
  if (setPath(node, path, 1) != 0 || OpMenu_Summary_GetOpMenuDbStrings(summary, node) != 0) {
    destroy(node);
    *failed = 1;
    return nullptr;
  }
  ++*count;
  int rowFailed = 0;
  OpMenu_SummaryRow_BuildSubMenuTree(summary, node, &rowFailed, count);
  // A change to the resources during the row build makes the whole node stale, so it is discarded
  // even if every row succeeded.
  if (rowFailed || opMenuRes_Changed()) {
    destroy(node);
    *failed = 1;
    return nullptr;
  }
  return node;
}
}  // namespace

// ---- applications

int OpMenu_Application_BuildRootTree(OpMenu* root, int* count) {
  // The read-ahead is started first, and the tree then grows from APPLICATION_ROOT with rows
  // starting at 0.
  opMenuRes_ReadAheadApplications();
  return application_BuildMenuTree(APPLICATION_ROOT, root, 0, count);
}

int application_GetOpMenuDbStrings(OpMenu* node) {
  if (node == nullptr) return -1;
  static const char* const fields[] = {"Name"};
  char* texts[1] = {};
  // The application's Name field replaces NAME, and the node takes ownership of the returned
  // string.
  if (readTexts("APPLICATION", node->SubjectIndex, fields, texts, 1) != 0) {
    OPLOG_ERR("Could not get the name of Application(%d) from DB", node->SubjectIndex);
    return -1;
  }
  free(node->NAME);
  node->NAME = texts[0];
  return 0;
}

// Finds only the first qualifying child application, scanning from index 2 upward. It creates and
// names that child and pushes it onto the front of node->SubMenu. It returns null without *failed
// when no child qualifies.
OpMenu* application_BuildSubMenuTree(int application, OpMenu* node, int* failed, int* count) {
  *failed = 0;
  const int last = Application_GetLastIndex();
  for (int i = 2; i <= last; i++) {
    if (opMenuRes_Changed()) {
      *failed = 1;
      return nullptr;
    }
    if (!appQualifies(i, application)) continue;
    OpMenu* child = OpMenu_CreateMenu(OBJ_APPLICATION, application, OBJ_APPLICATION, i, 0, 0, 0, OPMENU_FLAG_SHOW);
    if (child == nullptr) {
      *failed = 1;
      return nullptr;
    }
    if (application_GetOpMenuDbStrings(child) != 0) {
      destroy(child);
      *failed = 1;
      return nullptr;
    }
    // The child is linked only after its name is read, so a failed read leaves node->SubMenu
    // untouched.
    child->NextMenu = node->SubMenu;
    node->SubMenu = reinterpret_cast<OpMenuHead*>(child);
    ++*count;
    return child;
  }
  return nullptr;
}

// Recursively fills node with its qualifying child applications in index order, each with its own
// subtree, followed by the application's visible summaries. Row numbers continue across both. An
// application without qualifying children gets its summaries directly.
int application_BuildMenuTree(int application, OpMenu* node, int row, int* count) {
  if (node == nullptr) return -1;
  int failed = 0;
  OpMenu* first = application_BuildSubMenuTree(application, node, &failed, count);
  if (failed) return -1;
  // With no child applications, the summary list is the whole content. An application without
  // summaries yields 0 with nothing added.
  if (first == nullptr) {
    OpMenu_Summary_BuildSubMenuTree(application, node, &failed, count);
    return failed || opMenuRes_Changed() ? -1 : 0;
  }
  if (application_BuildMenuTree(first->SubjectIndex, first, 0, count) != 0) return -1;
  OpMenu* lastNode = first;
  int n = row;
  const int last = Application_GetLastIndex();
  // The scan resumes after the first child, because application_BuildSubMenuTree has already
  // placed it.
  for (int i = first->SubjectIndex + 1; i <= last; i++) {
    if (opMenuRes_Changed()) return -1;
    if (!appQualifies(i, application)) continue;
    // The first child has row 0 and the later ones get row + 1 onward. With row 0 and three
    // qualifying children, the rows are 0, 1 and 2 and the summaries start at 3.
    OpMenu* child = OpMenu_CreateMenu(OBJ_APPLICATION, application, OBJ_APPLICATION, i, 0, 0, ++n, OPMENU_FLAG_SHOW);
    if (child == nullptr) return -1;
    opMenuRes_Append(reinterpret_cast<OpMenuHead*>(first), reinterpret_cast<OpMenuHead*>(child));
    ++*count;
    lastNode = child;
    if (application_BuildMenuTree(i, child, 0, count) != 0) return -1;
    if (application_GetOpMenuDbStrings(child) != 0) return -1;
  }
  // lastNode is an application node, so the summary scan starts at index 1 and admits only
  // summaries with Visible set.
  return OpMenu_Summary_BuildMenuTree(application, lastNode, n + 1, count);
}

// ---- summaries

int OpMenu_Summary_GetOpMenuDbStrings(int summary, OpMenu* node) {
  // A free summary slot or a null node is rejected before any read-ahead or DB access.
  if (Summary_IsFree(summary) != 0 || node == nullptr) return -1;
  opMenuRes_ReadAheadFrom(summary);
  static const char* const fields[] = {"Name"};
  char* texts[1] = {};
  if (readTexts("SUMMARY", summary, fields, texts, 1) != 0) {
    OPLOG_ERR("Could not get the name of Summary(%d) from DB", summary);
    return -1;
  }
  free(node->NAME);
  node->NAME = texts[0];
  return 0;
}

// Places the application's first top-level summary at the front of node->SubMenu and then chains
// its remaining visible summaries after it with rows from 1. It returns that first summary, or
// null without *failed when the application has none.
OpMenu* OpMenu_Summary_BuildSubMenuTree(int application, OpMenu* node, int* failed, int* count) {
  *failed = 0;
  if (node == nullptr) {
    *failed = 1;
    return nullptr;
  }
  SummaryTable table;
  for (int s = 1; s <= SUMMARY_MAX; s++) {
    if (opMenuRes_Changed()) {
      *failed = 1;
      return nullptr;
    }
    const Summary* sum = table.get(s);
    if (sum == nullptr || sum->AppIndex != application) continue;
    // A summary with a parent summary is skipped here; it is reached only through a link row.
    if (sum->ParentSum != 0) {
      OPLOG_INFO("Can not handle summary chains yet in menu for OP panel!");
      continue;
    }
    // The first summary of the application is shown whatever its Visible setting.
    OpMenu* first = makeSummaryNode(application, s, 0, failed, count);
    if (first == nullptr) return nullptr;
    // The first summary goes to the front, ahead of anything already in node->SubMenu.
    first->NextMenu = node->SubMenu;
    node->SubMenu = reinterpret_cast<OpMenuHead*>(first);
    if (OpMenu_Summary_BuildMenuTree(application, first, 1, count) != 0) {
      *failed = 1;
      return nullptr;
    }
    return first;
  }
  return nullptr;
}

// Inserts the application's visible top-level summaries right after `after`, each one after the
// previous, so whatever followed `after` stays behind them. The count grows once at the end even
// when none are added.
int OpMenu_Summary_BuildMenuTree(int application, OpMenu* after, int row, int* count) {
  if (after == nullptr) return -1;
  // After a summary, the scan starts at the next index so the summary is not added twice. After an
  // application node, it starts at 1.
  int start = after->SubjectType == OBJ_SUMMARY ? after->SubjectIndex + 1 : 1;
  SummaryTable table;
  OpMenu* last = after;
  for (int s = start; s <= SUMMARY_MAX; s++) {
    if (opMenuRes_Changed()) return -1;
    const Summary* sum = table.get(s);
    if (sum == nullptr || sum->AppIndex != application || sum->ParentSum != 0 || sum->Visible == 0) continue;
    int failed = 0;
    OpMenu* node = makeSummaryNode(application, s, row++, &failed, count);
    if (node == nullptr) return -1;
    node->NextMenu = last->NextMenu;
    last->NextMenu = reinterpret_cast<OpMenuHead*>(node);
    last = node;
  }
  ++*count;
  return 0;
}

// ---- summary rows

int summaryRow_CheckResource4MenuTree(int resType, int resIndex) {
  // Types 1 to 7 and 20 name a resource and need a positive index. Types 100, 101, 104 and 105
  // carry their content in the row and need index 0. For example, type 3 with index 0 is logged
  // and rejected, while an unknown type is rejected silently.
  switch (resType) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 20:
      if (resIndex > 0) return 0;
      break;
    case 100: case 101: case 104: case 105:
      if (resIndex == 0) return 0;
      break;
    default: return -1;
  }
  OPLOG_ERR("Wrong ResIndex %d for a summary row of ResType %d!", resIndex, resType);
  return -1;
}

// Returns 1 when the summary index is already on the node's path. A null node or a node without a
// path counts as no match.
int summaryRow_LinkChainContains(int index, const OpMenu* node) {
  if (node == nullptr || node->Path == nullptr) return 0;
  for (int k = 0; k < node->PathLength; k++)
    if (node->Path[k] == index) return 1;
  return 0;
}

namespace {
int summaryRow_GetOpMenuDbStrings(int row, char** hint, char** propString) {
  static const char* const fields[] = {"Hint", "PropString"};
  char* texts[2] = {};
  if (readTexts("SUMMARYROW", row, fields, texts, 2) != 0) {
    OPLOG_ERR("Could not get strings for SummaryRow(%d) from DB", row);
    return -1;
  }
  // An empty hint becomes null, so the row does not get the long-text flag. The caller owns both
  // returned strings.
  if (texts[0] != nullptr && texts[0][0] == '\0') {
    free(texts[0]);
    texts[0] = nullptr;
  }
  *hint = texts[0];
  *propString = texts[1];
  return 0;
}

// The row node of an accepted row; null with *failed set on failure, null without it when the
// row is dropped (a link back into its own chain).
OpMenu* makeRowNode(int index, const SummaryRow& r, int summary, OpMenu* summaryNode, int* failed) {
  // On success, the strings belong to the node. On a failed node creation they are freed here.
  char* hint = nullptr;
  char* prop = nullptr;
  if (summaryRow_GetOpMenuDbStrings(index, &hint, &prop) != 0) {
    *failed = 1;
    return nullptr;
  }
  OpMenu* node = OpMenu_CreateMenu(OBJ_SUMMARY, summary, OBJ_SUMMARYROW, index, r.ResType, r.ResIndex, r.RowNr,
                                   OPMENU_FLAG_SHOW);
  if (node == nullptr) {
    free(hint);
    free(prop);
    *failed = 1;
    return nullptr;
  }
  node->LongText = hint;
  if (hint != nullptr) node->Flags |= OPMENU_FLAG_LONGTEXT;
  node->PropString = prop;
  // A link row's path is its parent summary's path plus the link target. With parent path {3,7}, a
  // link to 9 gets {3,7,9}, and a link to 3 is dropped as a loop without setting *failed.
  if (r.ResType == OPMENU_ITEM_SUMMARY) {
    if (summaryNode->Path == nullptr || summaryNode->PathLength <= 0) {
      OPLOG_ERR("Missing link array in parent summary!");
      destroy(node);
      *failed = 1;
      return nullptr;
    }
    if (summaryRow_LinkChainContains(r.ResIndex, summaryNode)) {
      destroy(node);
      return nullptr;
    }
    int16_t path[SUMMARY_MAX + 1];
    // At most SUMMARY_MAX entries are copied, so adding the target never runs past the local
    // array.
    int n = summaryNode->PathLength < SUMMARY_MAX ? summaryNode->PathLength : SUMMARY_MAX;
    memcpy(path, summaryNode->Path, sizeof(int16_t) * static_cast<size_t>(n));
    path[n] = static_cast<int16_t>(r.ResIndex);
    if (setPath(node, path, n + 1) != 0) {
      destroy(node);
      *failed = 1;
      return nullptr;
    }
  }
  return node;
}

// Looks up the key in the row's PropString and lets the text replace NAME. A missing PropString or
// key logs the given message and fails.
int takeText(OpMenu* node, const char* key, const char* message) {
  char* text = node->PropString ? opMenu_GetPropStringText(node->PropString, key) : nullptr;
  if (text == nullptr) {
    OPLOG_ERR("%s", message);
    return -1;
  }
  free(node->NAME);
  node->NAME = text;
  return 0;
}

// Completes one row node by its kind and attaches the reference resources that name the row.
int summaryRow_BuildResourceSubMenuTree(OpMenu* node, int* failed, int* count) {
  // last receives the tail of the lines built by a curve, schedule or link row. The reference
  // resources are then attached after those lines instead of forming the sub-menu themselves.
  OpMenu* last = nullptr;
  int rc = 0;
  switch (node->ItemType) {
    case 1:
    case 2:
      // Display flags are derived from the format only after name, unit and format have all been
      // loaded successfully.
      rc = OpMenu_Channel_AddInfoToMenuTree(node->ItemIndex, node);
      if (rc == 0) opMenu_SetFlagsFromFormat(node);
      break;
    case 7:
      rc = OpMenu_IOChannel_AddInfoToMenuTree(node->ItemIndex, node);
      if (rc == 0) opMenu_SetFlagsFromFormat(node);
      break;
    case 3: rc = OpMenu_Alarm_AddInfoToMenuTree(node->ItemIndex, node); break;
    case 6: rc = OpMenu_AlarmGroup_AddInfoToMenuTree(node->ItemIndex, node); break;
    case 4: {
      int f = 0;
      last = OpMenu_Curve_BuildSubMenuTree(node, &f, count);
      rc = f ? -1 : 0;
      break;
    }
    case 5: {
      int f = 0;
      last = OpMenu_TimeSchedule_BuildSubMenuTree(node, &f, count);
      rc = f ? -1 : 0;
      break;
    }
    case 20: {
      // The link label is parsed only when PropString is non-empty. A failed parse frees whatever
      // label was read.
      LinkInfo link{};
      if (node->PropString != nullptr && node->PropString[0] != '\0' &&
          opMenu_ParseLinkAlias(node->PropString, &link) != 0) {
        OPLOG_ERR("Error parsing PropString");
        free(link.Label);
        rc = -1;
        break;
      }
      int f = 0;
      last = OpMenu_Summary_BuildLinkSubMenuTree(node->ItemIndex, node, &f, count);
      // A non-empty label overrides the linked summary's name; ownership moves to the node, so the
      // later free sees null.
      if (!f && link.Label != nullptr && link.Label[0] != '\0') {
        free(node->NAME);
        node->NAME = link.Label;
        link.Label = nullptr;
      }
      free(link.Label);
      rc = f ? -1 : 0;
      break;
    }
    case 100: rc = takeText(node, "Header", "Header: Header not defined"); break;
    // A text area always carries the long-text flag. It is hidden when there is no hint text or
    // when the text cannot be copied into NAME.
    case 101:
      node->Flags |= OPMENU_FLAG_LONGTEXT;
      if (node->LongText == nullptr) {
        node->Flags &= ~OPMENU_FLAG_SHOW;
      } else if (opMenuRes_SetText(&node->NAME, node->LongText) != 0) {
        OPLOG_ERR("Could not duplicate TextArea -> hiding the TextArea");
        node->Flags &= ~OPMENU_FLAG_SHOW;
      } else {
        // The row's line shows the start of the text; the panel reads the whole of it in blocks.
        cutUtf8(node->NAME, MENU_STRING_MAX);
      }
      break;
    case 104:
      rc = takeText(node, "Name", "Button: Name not defined");
      node->Flags |= OPMENU_FLAG_EDIT;
      break;
    case 105: rc = takeText(node, "Label", "Group Edit: Label not defined"); break;
    default: rc = -1; break;
  }
  if (rc != 0 || opMenuRes_Changed()) {
    *failed = 1;
    return -1;
  }
  // A non-zero result here, or from the switch, or a resource change, sets *failed and stops the
  // build.
  int arc = last != nullptr ? OpMenu_ReferenceResource_BuildMenuTree(1, node, last, 1, count)
                            : OpMenu_ReferenceResource_BuildSubMenyTree(node, count);
  if (arc != 0) {
    *failed = 1;
    return -1;
  }
  ++*count;
  return 0;
}
}  // namespace

// Adds, in row order, a node for every valid row whose parent is the summary, each completed with
// its resource content. It returns the last node of summaryNode's sub-menu chain, or null when no
// row was accepted (with *failed set only on an error).
OpMenu* OpMenu_SummaryRow_BuildSubMenuTree(int summary, OpMenu* summaryNode, int* failed, int* count) {
  *failed = 0;
  if (summaryNode == nullptr) {
    *failed = 1;
    return nullptr;
  }
  // The read-ahead is started for this summary, and the local depth object is kept alive for the
  // whole scan.
  opMenuRes_ReadAheadFrom(summary);
  OpMenuResReadAheadDepth depth;
  bool any = false;
  for (int i = 1; i <= SUMMARYROW_MAX; i++) {
    if (opMenuRes_Changed()) {
      *failed = 1;
      return nullptr;
    }
    SummaryRow r{};
    if (!SummaryRow_CopyRow(i, &r) || r.ParentSum != summary) continue;
    if (summaryRow_CheckResource4MenuTree(r.ResType, r.ResIndex) != 0) continue;
    OpMenu* node = makeRowNode(i, r, summary, summaryNode, failed);
    if (node == nullptr) {
      if (*failed) return nullptr;
      continue;
    }
    // The first accepted row is pushed onto the front of the existing sub-menu. Later rows are
    // placed by row number through the row-sort insert.
    if (!any) {
      node->NextMenu = summaryNode->SubMenu;
      summaryNode->SubMenu = reinterpret_cast<OpMenuHead*>(node);
      any = true;
    } else if (OpMenu_InsertMenuToSubMenuTree_RowSort(node, summaryNode) != 0) {
      destroy(node);
      *failed = 1;
      return nullptr;
    }
    // The parent link is set before the resource build, which already sees the node linked. On
    // failure there, the node stays in the sub-menu.
    node->ParentSubMenu = summaryNode;
    if (summaryRow_BuildResourceSubMenuTree(node, failed, count) != 0) return nullptr;
  }
  if (!any) return nullptr;
  ++*count;
  // The walk is safe because at least one row was linked; it finds the tail after all insertions.
  OpMenuHead* h = summaryNode->SubMenu;
  while (h->NextMenu != nullptr) h = h->NextMenu;
  return opMenu_AsMenu(h);
}

// Checks that the link target exists, gives the row the target summary's name, and hangs the
// target's rows under the row node.
OpMenu* OpMenu_Summary_BuildLinkSubMenuTree(int link, OpMenu* rowNode, int* failed, int* count) {
  *failed = 0;
  if (link < 1 || link > SUMMARY_MAX || Summary_IsFree(link) != 0) {
    OPLOG_ERR("Summary(%d) does not exist!", link);
    *failed = 1;
    return nullptr;
  }
  if (OpMenu_Summary_GetOpMenuDbStrings(link, rowNode) != 0) {
    *failed = 1;
    return nullptr;
  }
  return OpMenu_SummaryRow_BuildSubMenuTree(link, rowNode, failed, count);
}

// ---- the row-info family

namespace {
// Name and Unit replace NAME and Label, and the node owns both strings.
int readNameUnit(const char* keyword, int index, OpMenu* node, const char* what) {
  static const char* const fields[] = {"Name", "Unit"};
  char* texts[2] = {};
  if (readTexts(keyword, index, fields, texts, 2) != 0) {
    OPLOG_ERR("Could not get the name of %s(%d) from DB", what, index);
    return -1;
  }
  free(node->NAME);
  node->NAME = texts[0];
  free(node->Label);
  node->Label = texts[1];
  return 0;
}

// The ShowResDef is created on first need and reused afterwards, and then filled by copying and
// reformatting the resource's display definition.
int addFormat(OpMenu* node, int parentType, int index) {
  if (node->ShowResDef == nullptr) node->ShowResDef = OpMenu_CreateShowResDef();
  if (node->ShowResDef == nullptr) return -1;
  return OpMenu_ShowResDef_CopyAndReformatShowResDef(1, parentType, index, node->ShowResDef);
}
}  // namespace

int OpMenu_Channel_AddInfoToMenuTree(int index, OpMenu* node) {
  if (node == nullptr) return -1;
  if (index < 1 || index > CHANNEL_MAX || Channel_Get(index) == nullptr) {
    OPLOG_ERR("Channel(%d) does not exist!", index);
    return -1;
  }
  if (readNameUnit("CHANNEL", index, node, "Channel") != 0) return -1;
  return addFormat(node, OBJ_CHANNEL, index);
}

int OpMenu_IOChannel_AddInfoToMenuTree(int index, OpMenu* node) {
  if (node == nullptr) return -1;
  if (index < 1 || index > IOCHANNEL_MAX || IOChannel_Get(index) == nullptr) {
    OPLOG_ERR("IOChannel(%d) does not exist!", index);
    return -1;
  }
  if (readNameUnit("IOCHANNEL", index, node, "IOChannel") != 0) return -1;
  return addFormat(node, OBJ_IOCHANNEL, index);
}

// Clears every edit, limit, hysteresis and filter flag, then sets them again from the keywords
// inside the first "Settings":[ ... ] list. With "limits" and "hysteresis" and condType 4, the
// result is LIM1, LIM2, HYST and EDIT. No list leaves the flags cleared and returns 0.
int opMenuRes_AlarmSettingsFlags(const char* propString, int condType, uint32_t* flags) {
  *flags &= ~(OPMENU_FLAG_EDIT | OPMENU_FLAG_LIM1 | OPMENU_FLAG_LIM2 | OPMENU_FLAG_HYST | OPMENU_FLAG_FON |
              OPMENU_FLAG_FOFF);
  const char* start = propString ? strstr(propString, "\"Settings\":[") : nullptr;
  if (start == nullptr) return 0;
  const char* end = strchr(start, ']');
  if (end == nullptr) {
    OPLOG_ERR("Settings list without its end in '%s'!", propString);
    return -1;
  }
  std::string list(start, static_cast<size_t>(end - start));
  uint32_t add = 0;
  // Limits apply only when condType is below 7. Types 4 and 5 get two limits and the rest get one.
  if (list.find("\"limits\"") != std::string::npos && condType < 7)
    add |= condType == 4 || condType == 5 ? (OPMENU_FLAG_LIM1 | OPMENU_FLAG_LIM2) : OPMENU_FLAG_LIM1;
  if (list.find("\"hysteresis\"") != std::string::npos) add |= OPMENU_FLAG_HYST;
  if (list.find("\"filter_on\"") != std::string::npos) add |= OPMENU_FLAG_FON;
  if (list.find("\"filter_off\"") != std::string::npos) add |= OPMENU_FLAG_FOFF;
  if (add != 0) add |= OPMENU_FLAG_EDIT;
  *flags |= add;
  return 0;
}

// CondType is read before the DB read, and the flags are then rebuilt from the row's PropString.
int OpMenu_Alarm_AddInfoToMenuTree(int index, OpMenu* node) {
  if (node == nullptr) return -1;
  const Alarm* a = index >= 1 && index <= ALARM_MAX ? Alarm_Get(index) : nullptr;
  if (a == nullptr) {
    OPLOG_ERR("Alarm(%d) does not exist!", index);
    return -1;
  }
  const int condType = a->CondType;
  static const char* const fields[] = {"ChnAlrmName"};
  char* texts[1] = {};
  if (readTexts("ALARM", index, fields, texts, 1) != 0) {
    OPLOG_ERR("Could not get the name of Alarm(%d) from DB", index);
    return -1;
  }
  free(node->NAME);
  node->NAME = texts[0];
  return opMenuRes_AlarmSettingsFlags(node->PropString, condType, &node->Flags);
}

// Alarm groups are checked against the fixed range 1 to 128 and must exist before their name is
// read.
int OpMenu_AlarmGroup_AddInfoToMenuTree(int index, OpMenu* node) {
  if (node == nullptr) return -1;
  if (index < 1 || index > 128 || AlarmGroup_Get(index) == nullptr) {
    OPLOG_ERR("AlarmGroup(%d) does not exist!", index);
    return -1;
  }
  static const char* const fields[] = {"Name"};
  char* texts[1] = {};
  if (readTexts("ALARMGROUP", index, fields, texts, 1) != 0) {
    OPLOG_ERR("Could not get the name of AlarmGroup(%d) from DB", index);
    return -1;
  }
  free(node->NAME);
  node->NAME = texts[0];
  return 0;
}

}  // namespace opmenures
