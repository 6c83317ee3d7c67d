// The panel's menu trees and register tables.
//
// The panel addresses every menu entry by a 16-bit register. The build thread builds a tree from
// the parameter bank (between the pre-menu and post-menu items of the static menu file), flattens
// it into a register table and switches tree and table in under opMenu_ChangeMenuToUseMutex while
// the serial thread goes on serving the old ones. The serial thread reads the tree and table in use
// under the same mutex only.
#pragma once

#include <cstdint>

#include "OpMenuRecords.h"

constexpr int OPMENU_ROOT_KIND_APPS = 9;
constexpr int OPMENU_ROOT_KIND_STARTPAGE = 113;
constexpr int OPMENU_ROOT_KIND_OPPANEL = 115;
constexpr int OPMENU_IDLE_FIRST_REGISTER = 0xFD00;

// ---- static menu file

constexpr const char* OPMENU_STATIC_MENU_FILE = "/usr/local/etc/oppanel/static-menu.json";
// Deepest nesting of SUBMENU items the reader follows; deeper files are refused.
constexpr int OPMENU_STATIC_MAX_DEPTH = 16;

// Reads the file (below the root prefix) into the sub-menus of the three roots; 0, or -1 with
// all three sub-menus freed again.
int opMenu_CreateStaticOpMenu();
// The same from a given path and roots (tests, fuzzing).
int opMenu_CreateStaticOpMenuFrom(const char* path, OpStaticMenu* idle, OpStaticMenu* pre, OpStaticMenu* post);
// The same from a text in memory.
int opMenu_CreateStaticOpMenuFromText(const char* text, size_t length, OpStaticMenu* idle, OpStaticMenu* pre,
                                      OpStaticMenu* post);
struct json_t;
int OpMenu_SetupStaticSubMenu(OpMenuHead** list, json_t* array);
int opMenu_GetStaticMenuType(const char* type);

// ---- state shared with the serial side

extern OpMenu* OpMenuToUse;       // root whose tree the serial thread serves
extern OpMenu* OpMenuToCreate;    // root being built
extern void** opMenu_RegTableToUse;     // register -> record; entry 0 the root in use
extern void** opMenu_RegTableToCreate;
extern int opMenu_HighestRegister;      // size of the table in use minus 1 (0 while none)
extern int opMenu_MenuVersion;          // counts the switches
extern int opMenu_PrevNodeCount;        // -1 at start
extern int opMenu_Switched;             // set at a switch, cleared by the serial thread
extern OpStaticMenu* opMenu_IdleRoot;
extern OpStaticMenu* opMenu_PreRoot;
extern OpStaticMenu* opMenu_PostRoot;
extern int opMenu_IdleEndRegister;      // register of the entry closing the idle list
extern int opMenu_PreMenuSize;          // register entries of the pre-menu list
extern int opMenu_PostMenuSize;
extern OpMenu* opMenu_CurveParent;      // serial side's current curve parent (under Mutex2)

// The panel's live status, kept by the serial side, which gives its getters at start: the time
// (seconds since the epoch) the panel was last heard (0 until then), the count of frames with a
// bad CRC and the version of the panel program file (-1 unread). Null members read as 0, 0, -1.
struct OpMenuStatusSources {
  long (*LastHeard)();
  uint32_t (*CrcErrors)();
  double (*FirmwareVersion)();
};
void opMenu_SetStatusSources(const OpMenuStatusSources* sources);
long opMenu_LastHeard();
uint32_t opMenu_CrcErrors();
double opMenu_FirmwareVersion();

// Builds and switches: 0 done or nothing to do; -1 the build must be repeated.
int opMenu_CreateOpMenu();
int opMenu_Search_OpRoot(OpMenu* root, int refIndex, int* count);
int opMenu_Search_SpRoot(OpMenu* root, int refIndex, int* count);
int opMenu_Search_Summaries(OpMenu* root, int* count);
int opMenu_Is_SP_MenuEnabled();

// Flattens a list into the table being built from the next free entry on (a build starts it at 1).
int opMenu_SetupMenuTree(OpMenuHead* list, int size);
void opMenu_SetNextFree(int index);
int opMenu_CountNodes(OpMenuHead* list);
int opMenu_CountStaticNodes(OpMenuHead* list);
void opMenu_SetChainPart(int part, void* root);
OpMenuHead* opMenu_LinkChain();
void opMenu_UnlinkChain();
OpMenuHead* opMenu_GetLastSubMenu(void* node);
int opMenu_SetupIdleMenus();

// Root kind (113, 115, 9) of the tree in use / under construction; 0 when none.
int OpMenu_GetMenuRootKind();
int OpMenu_GetBuildMenuRootKind();

// Tree operations for the builders: 0 or -1.
int OpMenu_AddMenuToMenuTree(OpMenu* node, OpMenu* tree);
int OpMenu_AddMenuToSubMenuTree(OpMenu* node, OpMenu* parent);
int OpMenu_InsertMenuToSubMenuTree_RowSort(OpMenu* node, OpMenu* parent);

// Builders of the menus made from the parameter bank (applications and summaries; reference
// resources): 0 or -1, adding the nodes made to *count.
int OpMenu_Application_BuildMenus(OpMenu* root, int* count);
int OpMenu_RefRes_BuildMenus(OpMenu* root, int refIndex, int* count);
