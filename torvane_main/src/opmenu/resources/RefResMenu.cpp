// Menus shaped by reference resources: the hand-made panel roots and the attachments (value
// lines, button actions and visibility rules) that hang on a menu node.
#include <cstdlib>
#include <cstring>

#include "OpMenuGetters.h"
#include "OpMenuLog.h"
#include "OpMenuRes.h"
#include "OpMenuTree.h"
#include "ReferenceResource.h"
#include "Summary.h"

namespace opmenures {

namespace {
// Type of a reference-resource node, and also the ParentType of rows that hang below another
// reference row. Rows whose ResType is OVERVIEW_PAGE are left out of the panel tree.
constexpr int OBJ_REFRES = 22;
constexpr int OVERVIEW_PAGE = 14;

// OpMenu_DestroyMenuTree takes the pointer's address; this wrapper lets callers pass a plain
// pointer and skips null.
void destroy(OpMenu* node) {
  if (node != nullptr) OpMenu_DestroyMenuTree(&node);
}

// Reads the REFRES row named by node->SubjectIndex. Its PropString replaces the node's own; on
// failure the old PropString is kept and -1 is returned.
int referenceResource_GetOpMenuDbStrings(OpMenu* node) {
  static const char* const fields[] = {"PropString"};
  char* texts[1] = {};
  if (opMenu_GetDbStrings("REFRES", node->SubjectIndex, fields, texts, 1) != 0) {
    OPLOG_ERR("Could not get strings for RefRes(%d) from DB", node->SubjectIndex);
    return -1;
  }
  free(node->PropString);
  node->PropString = texts[0];
  return 0;
}

// One attachment of row i under owner: -1 failure, 0 shown (*out), 1 consumed or skipped.
int makeAttachment(int i, const ReferenceResource& r, OpMenu* owner, int row, OpMenu** out) {
  *out = nullptr;
  OpMenu* node = OpMenu_CreateMenu(owner->SubjectType, owner->SubjectIndex, OBJ_REFRES, i, r.ResType, r.ResIndex, row,
                                   OPMENU_FLAG_SHOW);
  // A node that fails any later step is destroyed here, so the caller gets either a finished node
  // in *out or nothing.
  if (node == nullptr) return -1;
  if (referenceResource_GetOpMenuDbStrings(node) != 0) {
    destroy(node);
    return -1;
  }
  // A positive result means the row turned into a rule on owner or is ignored: the node is no
  // longer needed, and the caller skips it without using up a row number.
  int rc = referenceResource_MenuTreeCheckPropType(owner, node, r.PropType);
  if (rc != 0) {
    destroy(node);
    return rc < 0 ? -1 : 1;
  }
  *out = node;
  return 0;
}

// PropType 111 rows never attach, although OpMenu_ReferenceResource_FindRoot still sees them,
// since it tests ParentType alone.
bool isAttachmentOf(const ReferenceResource& r, const OpMenu* owner) {
  return r.ParentType == owner->SubjectType && r.ParentIndex == owner->SubjectIndex && r.PropType != 111;
}
}  // namespace

// Returns the lowest in-use row whose ParentType equals kind, or 0 when there is none, so 0 means
// no root.
int OpMenu_ReferenceResource_FindRoot(int kind) {
  for (int i = 1; i <= REFRES_MAX; i++) {
    ReferenceResource r{};
    if (ReferenceResource_CopyRow(i, &r) && r.ParentType == kind) return i;
  }
  return 0;
}

// Returns 0 when node stays as a shown row, 1 when it was consumed (107 becomes a rule appended to
// owner->Rules) or ignored (111), and -1 on error or on an unknown PropType.
int referenceResource_MenuTreeCheckPropType(OpMenu* owner, OpMenu* node, int propType) {
  switch (propType) {
    case 105:
      if (node->ItemType == 1 || node->ItemType == 2) {
        if (OpMenu_Channel_AddInfoToMenuTree(node->ItemIndex, node) != 0) return -1;
      } else if (node->ItemType == 7) {
        if (OpMenu_IOChannel_AddInfoToMenuTree(node->ItemIndex, node) != 0) return -1;
      } else {
        OPLOG_ERR("A value line of RefRes(%d) cannot show ResType %d!", node->SubjectIndex, node->ItemType);
        return -1;
      }
      node->Flags |= OPMENU_FLAG_EDIT | 0x4;
      return 0;
    case 107: {
      OpMenuRule* rule = OpMenu_CreateRule_FromMenu(node);
      if (rule == nullptr) return -1;
      opMenu_AppendRule(rule, &owner->Rules);
      return 1;
    }
    case 104:
      if (node->PropString == nullptr) {
        OPLOG_ERR("PropString is invalid!");
        return -1;
      }
      // The strstr test only checks that a set object is present; the real parse,
      // opMenu_ParseButtonSetValue, runs only when that check passes.
      if (strstr(node->PropString, "{\"set\":") == nullptr || opMenu_ParseButtonSetValue(node) != 0) {
        OPLOG_ERR("PropString '%s' is invalid!", node->PropString);
        return -1;
      }
      return 0;
    case 111: return 1;
    default:
      OPLOG_ERR("Unknown PropType %d of RefRes(%d)!", propType, node->SubjectIndex);
      return -1;
  }
}

// Each shown node is spliced in after the previous one, so attachments keep REFRES index order.
// Example: row 3, with rows 4 (shown), 6 (rule) and 8 (shown) attaching: row 4 gets row number 3,
// row 8 gets 4, and the rule adds nothing.
int OpMenu_ReferenceResource_BuildMenuTree(int first, OpMenu* owner, OpMenu* after, int row, int* count) {
  if (owner == nullptr || after == nullptr) return -1;
  OpMenu* last = after;
  for (int i = first < 1 ? 1 : first; i <= REFRES_MAX; i++) {
    // Checked on every pass: a menu change since the build started ends the scan with -1, and the
    // nodes already linked stay in owner's tree.
    if (opMenuRes_Changed()) return -1;
    ReferenceResource r{};
    if (!ReferenceResource_CopyRow(i, &r) || !isAttachmentOf(r, owner)) continue;
    OpMenu* node = nullptr;
    int rc = makeAttachment(i, r, owner, row, &node);
    if (rc < 0) return -1;
    if (rc > 0) continue;
    node->ParentSubMenu = owner;
    // Spliced in rather than appended, so siblings that already followed after stay behind the new
    // nodes.
    node->NextMenu = last->NextMenu;
    last->NextMenu = reinterpret_cast<OpMenuHead*>(node);
    last = node;
    row++;
    ++*count;
  }
  return 0;
}

// The first row that attaches becomes owner's first sub-menu at row 0, ahead of any existing
// SubMenu. The rest follow it through OpMenu_ReferenceResource_BuildMenuTree from i + 1, with rows
// counted from 1. Returns 0 without changes when nothing attaches.
int OpMenu_ReferenceResource_BuildSubMenyTree(OpMenu* owner, int* count) {
  if (owner == nullptr) return -1;
  for (int i = 1; i <= REFRES_MAX; i++) {
    if (opMenuRes_Changed()) return -1;
    ReferenceResource r{};
    if (!ReferenceResource_CopyRow(i, &r) || !isAttachmentOf(r, owner)) continue;
    OpMenu* node = nullptr;
    int rc = makeAttachment(i, r, owner, 0, &node);
    if (rc < 0) return -1;
    if (rc > 0) continue;
    node->ParentSubMenu = owner;
    node->NextMenu = owner->SubMenu;
    owner->SubMenu = reinterpret_cast<OpMenuHead*>(node);
    ++*count;
    return OpMenu_ReferenceResource_BuildMenuTree(i + 1, owner, node, 1, count);
  }
  return 0;
}

// Builds the panel tree below parentRow depth first. Each child row is inserted under node by row
// sort, then either gets a summary page or recurses into its own child rows.
int referenceResource_Build_OP_SP_MenuTree(int parentRow, OpMenu* node, int* count) {
  if (node == nullptr) return -1;
  // Rows that name each other as parents would recurse without end.
  static thread_local int depth = 0;
  // The counter belongs to this thread, and the guard below undoes its increment on every return,
  // including the early error returns.
  if (depth >= 64) {
    OPLOG_ERR("RefRes(%d) lies too deep in the panel menu!", parentRow);
    return -1;
  }
  struct Depth {
    Depth() { depth++; }
    ~Depth() { depth--; }
  } guard;
  for (int i = 1; i <= REFRES_MAX; i++) {
    if (opMenuRes_Changed()) return -1;
    ReferenceResource r{};
    if (!ReferenceResource_CopyRow(i, &r) || r.ParentType != OBJ_REFRES || r.ParentIndex != parentRow ||
        r.ResType == OVERVIEW_PAGE)
      continue;
    OpMenu* item =
        OpMenu_CreateMenu(OBJ_REFRES, parentRow, OBJ_REFRES, i, r.ResType, r.ResIndex, r.PropType, OPMENU_FLAG_SHOW);
    if (item == nullptr) return -1;
    // The first child starts the list and later ones go through the row-sorted insert. An item
    // that cannot be inserted is destroyed, since nothing links to it yet.
    if (node->SubMenu == nullptr) {
      node->SubMenu = reinterpret_cast<OpMenuHead*>(item);
    } else if (OpMenu_InsertMenuToSubMenuTree_RowSort(item, node) != 0) {
      destroy(item);
      return -1;
    }
    item->ParentSubMenu = node;
    ++*count;
    // A summary child takes the summary's texts, a one-entry Path holding the summary index, and
    // the summary's rows as its sub-menu. REFRES rows that name it as parent are not searched.
    if (r.ResType == OPMENU_ITEM_SUMMARY) {
      if (r.ResIndex < 1 || r.ResIndex > SUMMARY_MAX || Summary_IsFree(r.ResIndex) != 0) {
        OPLOG_ERR("Summary(%d) does not exist!", r.ResIndex);
        return -1;
      }
      if (OpMenu_Summary_GetOpMenuDbStrings(r.ResIndex, item) != 0) return -1;
      item->Path = static_cast<int16_t*>(malloc(sizeof(int16_t)));
      if (item->Path == nullptr) {
        OPLOG_ERR("Out of memory!");
        return -1;
      }
      item->Path[0] = static_cast<int16_t>(r.ResIndex);
      item->PathLength = 1;
      int failed = 0;
      // The returned sub-menu pointer is not used; success is read from failed alone.
      OpMenu_SummaryRow_BuildSubMenuTree(r.ResIndex, item, &failed, count);
      if (failed) return -1;
    } else {
      // Other rows take their PropString as the node's NAME: ownership moves and PropString
      // becomes null. The build then recurses with row i as the new parent.
      if (referenceResource_GetOpMenuDbStrings(item) != 0) return -1;
      free(item->NAME);
      item->NAME = item->PropString;
      item->PropString = nullptr;
      if (referenceResource_Build_OP_SP_MenuTree(i, item, count) != 0) return -1;
    }
  }
  // Tested once more at the end, so that a change during the last child's build is not missed.
  return opMenuRes_Changed() ? -1 : 0;
}

// root receives the children of row rootRow through the same recursive builder.
int OpMenu_ReferenceResource_BuildRootTree(OpMenu* root, int rootRow, int* count) {
  return referenceResource_Build_OP_SP_MenuTree(rootRow, root, count);
}

}  // namespace opmenures
