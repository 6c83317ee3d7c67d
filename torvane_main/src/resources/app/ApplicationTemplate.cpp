// Application templates: archives of an application's subtree restored elsewhere in the tree.
//
// While a template is written, every reference to an application comes out as a quoted template
// path relative to the template's root ("TEMPLATE_ROOT(<root identifier>)" followed by
// ".APPLICATION(<identifier>)" steps); while one is restored, the same paths are resolved against
// the application created from the root and the one it was restored below. The files of the
// applications travel as FILERES blocks inside the application items (see FileResTemplate.cpp).
//
// The request-scoped state below belongs to the item being parsed and executed; the bank runs one
// request at a time on the application-motor thread.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Application.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "FileRes.h"
#include "LangRes.h"
#include "Log.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "Resources.h"
#include "System.h"
#include "SystemJobs.h"
#include "TemplateRef.h"
#include "Tokenizer.h"

namespace {

// The word that opens every template path; while a restore runs, an Identifier value whose text
// before "(" is exactly this word marks the item that becomes the new root.
constexpr const char* appTmpl_Root = "TEMPLATE_ROOT";
// Written as the template root's ParentApp; Application_ResolveTemplatePath answers it with the
// application the restore was started below.
constexpr const char* appTmpl_RootParent = "TEMPLATE_ROOT_PARENT";
// The integer a file column gets when its value was a brace block; application_TemplateNew looks
// for it to know that a file must be made from the stored block.
constexpr int appTmpl_FileMarker = 16000;
// Longest NewAppName accepted by application_VerifyTemplateValues; one character more gives
// PB_RESULT_TOO_LONG.
constexpr int appTmpl_NameMax = 2047;

// The template file index and new name of the last verified template command; the file blocks
// and the new-root flag of the item being parsed.
int appTmpl_TemplateIndex = 0;
// Empty when the command came with two values; application_TemplateCommand tells CREATE_TEMPLATE
// (must be empty) from a restore (must not be) by this alone.
std::string appTmpl_NewAppName;
// The block read for ScriptFileRes of the current item, with its braces; application_TemplateNew
// requires the first character to be "{".
std::string appTmpl_ScriptBlock;
std::string appTmpl_GraphBlock;
// Set by application_ParseIdentifierValue when the item's Identifier names the template root; the
// item is then registered as the root and its graph file gets the new identifier.
bool appTmpl_NewRoot = false;
// The identifier generated for the new root, handed to the graph file creation of that item only.
std::string appTmpl_NewRootIdentifier;

// Identifiers become folder names: only the script-identifier alphabet may do that.
bool appTmpl_IsFolderName(const char* id) {
  // A null or empty identifier is never a folder name, so such an application has no template or
  // directory path.
  if (!id || !*id) return false;
  for (const char* p = id; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

// The applications from below ancestor down to app, top first; false when app is not in its subtree.
bool appTmpl_Chain(int app, int ancestor, std::vector<int>* chain) {
  // Cleared first so a failed walk never leaves a partial chain behind.
  chain->clear();
  // Walks up ParentApp at most APPLICATION_MAX + 1 times, so a loop in the parent links ends with
  // false. Example: app 7 below 5 below 3, ancestor 3: 7 and 5 are pushed, then at 3 the chain is
  // reversed to 5, 7. When app equals ancestor the chain is empty and the result is true.
  for (int cur = app, steps = 0; steps <= APPLICATION_MAX; steps++) {
    ApplicationRecord* rec = Application_GetApplication(cur);
    // A missing record on the way up, including walking past the top of the tree, means app is not
    // below ancestor.
    if (!rec) return false;
    if (cur == ancestor) {
      std::reverse(chain->begin(), chain->end());
      return true;
    }
    chain->push_back(cur);
    cur = rec->ParentApp;
  }
  return false;
}

// True only when the next token is "="; the token is consumed either way.
bool appTmpl_ReadEquals(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, "=") == 0;
}

bool appTmpl_ReadSemicolon(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, ";") == 0;
}

// "=" and an integer or, while a template restore runs, a file block (value 16000), then ";".
int appTmpl_ParseFileValue(Tokenizer* tok, PutValue* value, std::string* block) {
  // Returns 1 on success and 0 on any parse failure; the caller's value is left partly set on
  // failure.
  if (!tok || !value || !appTmpl_ReadEquals(tok)) return 0;
  int kind;
  // Only the kind of the next token is decided here; it is handed back so that the block reader or
  // the integer parser starts with it.
  const char* t = Tokenizer_PeekToken(tok, &kind);
  bool isBlock = t && strcmp(t, "{") == 0;
  Tokenizer_Reject(tok);
  if (isBlock) {
    // A brace block is accepted only while a template restore runs; in any other request the
    // column takes an integer.
    if (!System_IsTemplateRestoreRunning()) return 0;
    if (!TemplateRef_ReadBlock(tok, block)) return 0;
    // The block's text is kept in the item-scoped string, and the value only carries the marker
    // until application_TemplateNew replaces it.
    value->Value.Int = appTmpl_FileMarker;
  } else if (!PBReqCommon_ParseInteger(tok, &value->Value.Int)) {
    return 0;
  }
  // Both forms must end with ";".
  return appTmpl_ReadSemicolon(tok) ? 1 : 0;
}

// The first value of the item's list for the column, found by a linear walk; nullptr when the item
// does not carry the column.
const PutValue* appTmpl_Value(const PutRequestItem* item, uint32_t column) {
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (static_cast<uint32_t>(v->ColumnId) == column) return v;
  return nullptr;
}

}  // namespace

// ---- paths ----------------------------------------------------------------------------------

int Application_PrintTemplatePath(int app, int templateRoot, char* buffer, size_t room) {
  // Returns the length written, -1 for no buffer or a failed append, -2 when app is not in the
  // root's subtree, -3 when the text grows past the backup value limit. The buffer is emptied
  // first.
  if (!buffer || room == 0) return -1;
  buffer[0] = '\0';
  ApplicationRecord* root = Application_GetApplication(templateRoot);
  std::vector<int> chain;
  if (!root || !appTmpl_Chain(app, templateRoot, &chain)) return -2;
  // The limit is checked against the length so far before each step, so the text may pass it by
  // the last step.
  const int limit = System_GetMaxBackupValueLength();
  // Each append continues at the count returned by the one before; a negative count ends the path
  // as -1 on the last line. Example: root "Plant" with child "Pump" gives
  // "TEMPLATE_ROOT(Plant).APPLICATION(Pump)" in quotes.
  int n = Backup_Append(buffer, room, 0, "\"%s(", appTmpl_Root);
  n = Backup_Append(buffer, room, Backup_AppendEscaped(buffer, room, n, root->Identifier), ")");
  for (int step : chain) {
    if (n > limit) {
      TVLOG_ERROR("Too many nested resources!");
      return -3;
    }
    n = Backup_Append(buffer, room, n, ".APPLICATION(");
    n = Backup_Append(buffer, room, Backup_AppendEscaped(buffer, room, n, Application_GetIdentifier(step)), ")");
  }
  n = Backup_Append(buffer, room, n, "\"");
  return n < 0 ? -1 : n;
}

int Application_ResolveTemplatePath(const char** cursor) {
  // Returns the application index the path names and moves the cursor past what it used; -1 while
  // no template parent is registered, which is also the case outside a restore.
  if (!cursor || !*cursor || System_GetTemplateParentAppIndex() <= 0) return -1;
  const char* p = *cursor;
  // The parent word must be the whole remaining text; the cursor is then moved to its end.
  if (strcmp(p, appTmpl_RootParent) == 0) {
    *cursor = p + strlen(p);
    return System_GetTemplateParentAppIndex();
  }
  const char* open = strchr(p, '(');
  // The word before the first "(" must be exactly TEMPLATE_ROOT, neither a prefix nor a longer
  // word.
  if (!open || static_cast<size_t>(open - p) != strlen(appTmpl_Root) || strncmp(p, appTmpl_Root, open - p) != 0)
    return -1;
  // The identifier inside the parentheses is not compared: the path always starts at the
  // registered root application.
  int found = System_GetTemplateRootAppIndex();
  const char* close = strchr(open, ')');
  // The root counts as registered only above APPLICATION_ROOT.
  if (found <= APPLICATION_ROOT || !close) return -1;
  p = close + 1;
  while (*p) {
    if (*p != '.') return -1;
    const char* word = p + 1;
    open = strchr(word, '(');
    // 11 is the length of "APPLICATION".
    if (!open || static_cast<size_t>(open - word) != 11 || strncmp(word, "APPLICATION", 11) != 0) {
      p = word;  // another type's component: its own parser goes on from here
      break;
    }
    close = strchr(open, ')');
    if (!close) return -1;
    std::string id(open + 1, close);
    // Each step looks its identifier up with the application found by the step before, so the path
    // is followed level by level from the root.
    found = Application_FindByIdentifier(id.c_str(), found);
    if (found <= APPLICATION_ROOT) return -1;
    p = close + 1;
  }
  *cursor = p;
  // The cursor is at the end of the text or at the "." of the first component that is not an
  // application.
  return found;
}

int Application_GetTemplateDirPath(int app, int templateRoot, char* out, int size) {
  // Returns the length of the path, or -1 when an identifier is not a folder name, app is not in
  // the subtree or the path does not fit.
  if (!out || size < 1) return -1;
  out[0] = '\0';
  ApplicationRecord* root = Application_GetApplication(templateRoot);
  std::vector<int> chain;
  // Only identifiers of letters, digits and "_" make it into the path, so the result has no other
  // characters than these, "(", ")" and "/". Example: root "Plant", chain "Pump" gives
  // "TEMPLATE_ROOT(Plant)/Pump/", 26 characters.
  if (!root || !appTmpl_IsFolderName(root->Identifier) || !appTmpl_Chain(app, templateRoot, &chain)) return -1;
  std::string path = std::string(appTmpl_Root) + "(" + root->Identifier + ")/";
  for (int step : chain) {
    const char* id = Application_GetIdentifier(step);
    if (!appTmpl_IsFolderName(id)) return -1;
    path += std::string(id) + "/";
  }
  // The terminator needs room too: a path of exactly size characters fails.
  if (static_cast<int>(path.size()) >= size) return -1;
  memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

// The path from below the tree root down to app, each identifier followed by "/"; the tree root
// itself and an empty chain give -1. Example: app "Pump" below "Plant" below the root gives
// "Plant/Pump/".
int Application_GetDirPath(int app, char* out, int size) {
  if (!out || size < 1) return -1;
  out[0] = '\0';
  std::vector<int> chain;
  if (app == APPLICATION_ROOT || !appTmpl_Chain(app, APPLICATION_ROOT, &chain) || chain.empty()) return -1;
  std::string path;
  for (int step : chain) {
    const char* id = Application_GetIdentifier(step);
    if (!appTmpl_IsFolderName(id)) return -1;
    path += std::string(id) + "/";
  }
  if (static_cast<int>(path.size()) >= size) return -1;
  memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

// Kind 0 compares ScriptFileRes, kind 1 GraphFileRes; the first application from index 1 up that
// uses the file, 0 when none does or kind is neither.
int Application_FindByFileRes(int file, int kind) {
  if (kind != 0 && kind != 1) return 0;
  for (int i = 1; i <= Application_GetLastIndex(); i++) {
    ApplicationRecord* rec = Application_GetApplication(i);
    if (rec && (kind == 0 ? rec->ScriptFileRes : rec->GraphFileRes) == file) return i;
  }
  return 0;
}

// Same search as above but from index 2 up, limited to the subtree of app; -1 when nothing matches
// or kind is neither 0 nor 1.
int Application_FindByFileResInSubtree(int app, int file, int kind) {
  if (kind != 0 && kind != 1) return -1;
  for (int i = 2; i <= Application_GetLastIndex(); i++) {
    ApplicationRecord* rec = Application_GetApplication(i);
    if (rec && (kind == 0 ? rec->ScriptFileRes : rec->GraphFileRes) == file && Application_IsInSubtree(i, app)) return i;
  }
  return -1;
}

// ---- values while a template restore runs ---------------------------------------------------

void application_ClearTemplateItemState() {
  // Resets the item-scoped state so that one item's file blocks and root flag never reach the next
  // item.
  appTmpl_ScriptBlock.clear();
  appTmpl_GraphBlock.clear();
  appTmpl_NewRoot = false;
  appTmpl_NewRootIdentifier.clear();
}

int application_ParseIdentifierValue(Tokenizer* tok, PutValue* value) {
  if (!tok || !value || !appTmpl_ReadEquals(tok)) return 0;
  // The text buffer comes from the request allocator with PBREQPUT_TEXT_SIZE bytes; a failed
  // allocation or string parse gives 0.
  value->Value.Text = static_cast<char*>(PBReqCommon_Alloc(PBREQPUT_TEXT_SIZE));
  if (!value->Value.Text || !PBReqCommon_ParseString(tok, value->Value.Text, PBREQPUT_TEXT_SIZE)) return 0;
  if (System_IsTemplateRestoreRunning()) {
    const char* open = strchr(value->Value.Text, '(');
    // Only the text before the first "(" counts; without "(" the whole text is compared.
    size_t before = open ? static_cast<size_t>(open - value->Value.Text) : strlen(value->Value.Text);
    if (before == strlen(appTmpl_Root) && strncmp(value->Value.Text, appTmpl_Root, before) == 0) {
      // The new root takes the first slot whose status is 1; none up to APPLICATION_MAX, or a
      // failed identifier for that slot below the template parent, fails the parse.
      int slot = 1;
      while (slot <= APPLICATION_MAX && Application_IndexStatus(slot) != 1) slot++;
      char id[APPLICATION_IDENTIFIER_SIZE];
      if (slot > APPLICATION_MAX || Application_MakeIdentifier(slot, System_GetTemplateParentAppIndex(), id) != 0)
        return 0;
      // The template's root identifier is replaced by the generated one, so the restored root
      // never keeps it.
      snprintf(value->Value.Text, PBREQPUT_TEXT_SIZE, "%s", id);
      appTmpl_NewRoot = true;
      appTmpl_NewRootIdentifier = id;
    }
  }
  return appTmpl_ReadSemicolon(tok) ? 1 : 0;
}

int application_ParseScriptFileValue(Tokenizer* tok, PutValue* value) {
  return appTmpl_ParseFileValue(tok, value, &appTmpl_ScriptBlock);
}

int application_ParseGraphFileValue(Tokenizer* tok, PutValue* value) {
  return appTmpl_ParseFileValue(tok, value, &appTmpl_GraphBlock);
}

// NEW of a template item, after the record was made: the root registration, the files from the
// template's blocks, the row. 0, or the item code after undoing what it made (the caller frees
// the record).
int application_TemplateNew(PutRequestItem* item, int index) {
  // Returns 0, or an item code after dropping the files made here and unregistering the root;
  // PB_RESULT_CREATE when the record is not there.
  ApplicationRecord* rec = Application_GetApplication(index);
  if (!rec) return PB_RESULT_CREATE;
  bool registered = false;
  int script = -1, graph = -1;
  // Undo drops the graph file before the script file, then the root registration, and only what
  // this call itself made.
  auto undo = [&](int code) {
    if (graph > 0) FileRes_DropTemplateFile(graph);
    if (script > 0) FileRes_DropTemplateFile(script);
    if (registered) System_SetTemplateRootAppIndex(-1);
    return code;
  };
  if (appTmpl_NewRoot) {
    // Registered before the files are made, so that template paths resolved during this restore
    // start from this application.
    System_SetTemplateRootAppIndex(index);
    registered = true;
  }
  char dir[256];
  // The new files go below the application's directory path; a path of one character or a failure
  // stops the item.
  if (Application_GetDirPath(index, dir, sizeof dir) <= 1) return undo(PB_RESULT_FAILED);
  const PutValue* scriptValue = appTmpl_Value(item, APP_COL_SCRIPTFILERES);
  // Only the marker makes a file; an integer given directly stays the item's value.
  if (scriptValue && scriptValue->Value.Int == appTmpl_FileMarker) {
    if (appTmpl_ScriptBlock.empty() || appTmpl_ScriptBlock[0] != '{') return undo(PB_RESULT_VALUES);
    script = FileRes_CreateAppResFromTemplate(appTmpl_ScriptBlock.c_str(), FILERES_TYPE_SCRIPT, dir, nullptr);
    if (script < 1) {
      TVLOG_ERROR("PARBANK_PUT_MISSING_FIELD: ScriptFileRes < 1");
      return undo(PB_RESULT_NO_VALUES);
    }
    // The item now carries the new FileRes index, so the row written below stores it.
    PBReqPutParser_SetValue(item, APP_COL_SCRIPTFILERES, PB_ALLOC_POOL, &script);
  }
  const PutValue* graphValue = appTmpl_Value(item, APP_COL_GRAPHFILERES);
  // An application of ScriptType 1 keeps no graph file: a graph value is written as 0 and any
  // graph block is ignored.
  if (rec->ScriptType == 1) {
    int zero = 0;
    if (graphValue) PBReqPutParser_SetValue(item, APP_COL_GRAPHFILERES, PB_ALLOC_POOL, &zero);
  } else if (graphValue && graphValue->Value.Int == appTmpl_FileMarker) {
    if (appTmpl_GraphBlock.empty() || appTmpl_GraphBlock[0] != '{') return undo(PB_RESULT_VALUES);
    graph = FileRes_CreateAppResFromTemplate(appTmpl_GraphBlock.c_str(), FILERES_TYPE_GRAPH, dir,
                                             appTmpl_NewRoot ? appTmpl_NewRootIdentifier.c_str() : nullptr);
    if (graph < 1) {
      TVLOG_ERROR("PARBANK_PUT_MISSING_FIELD: GraphFileRes < 1");
      return undo(PB_RESULT_NO_VALUES);
    }
    PBReqPutParser_SetValue(item, APP_COL_GRAPHFILERES, PB_ALLOC_POOL, &graph);
  }
  // The row is written last, so a failed write also drops the files and the registration.
  if (PBResourceUtil_WriteItem("APPLICATION", item, PBResourceUtil_LangStringsHook) != PB_RESULT_OK)
    return undo(PB_RESULT_FAILED);
  return 0;
}

// EDIT of the template's root: its Name becomes the name the restore was asked for.
int application_TemplateEditName(PutRequestItem* item) {
  // Every other item, and every item outside a restore, is left unchanged with result 0.
  if (!System_IsTemplateRestoreRunning() || item->Index != System_GetTemplateRootAppIndex()) return 0;
  const char* language = PBAccess_GetLanguage();
  if (!language || !*language) return PB_RESULT_FAILED;
  const char* name = System_GetTemplateNewAppName();
  for (PutValue* v = item->Values; v; v = v->Next) {
    // Only the first Name value with a language list is changed, and in it only its first string,
    // cut to that string's size.
    if (v->ColumnId != APP_COL_NAME || !v->Value.LangList) continue;
    auto* s = static_cast<LangResString*>(v->Value.LangList);
    snprintf(s->Text, sizeof s->Text, "%s", name ? name : "");
    break;
  }
  return 0;
}

// ---- the template form of the backup text ---------------------------------------------------

// The template cases of the type's formatter; -2 for a column that has none.
int application_GetTemplateBackupData(int row, int templateRoot, uint32_t column, const void* const* values, char* out,
                                      size_t room) {
  ApplicationRecord* rec = Application_GetApplication(row);
  // -5 for a missing record or no output buffer.
  if (!rec || !out) return -5;
  // The column id is in the low 16 bits; the higher bits carry the template flags tested below.
  const uint32_t id = column & 0xffff;
  const int32_t value = values && values[0] ? *static_cast<const int32_t*>(values[0]) : 0;
  // The Name goes out as "=", the backup strings for the caller's language ("def" when none), then
  // ";". The strings are printed after the "=", so the ";" goes at their length plus 1.
  if ((column & BACKUP_FLAG_TEMPLATE_LANGUAGE) && id == APP_COL_NAME) {
    const char* language = PBAccess_GetLanguage();
    int n = Backup_Append(out, room, 0, "=");
    if (n >= 0)
      n = LangRes_PrintBackupStrings(LANGRES_APPLICATION, 0, row, language && *language ? language : "def",
                                     rec->Identifier, out + n, room - static_cast<size_t>(n), nullptr);
    n = Backup_Append(out, room, n < 0 ? -1 : n + 1, ";");
    return n < 0 ? -1 : n;
  }
  // A column without template form gives -2.
  if (!(column & BACKUP_FLAG_TEMPLATE_REFERENCE)) return -2;
  switch (id) {
    case APP_COL_IDENTIFIER: {
      // Room for each character growing to six when escaped, plus the terminator.
      char identifier[6 * sizeof rec->Identifier + 1];
      if (System_EscapeBackupText(identifier, sizeof identifier, rec->Identifier) < 0) return -1;
      // Only the root's identifier is wrapped in TEMPLATE_ROOT(...), the mark
      // application_ParseIdentifierValue looks for on restore.
      if (row == templateRoot) return Backup_Append(out, room, 0, "=\"%s(%s)\";", appTmpl_Root, identifier);
      return Backup_Append(out, room, 0, "=\"%s\";", identifier);
    }
    case APP_COL_PARENTAPP: {
      // The root's parent is written as the parent word; every other parent as its path from the
      // root, which always lies inside the subtree.
      if (row == templateRoot) return Backup_Append(out, room, 0, "=\"%s\";", appTmpl_RootParent);
      int n = Backup_PrintedValue(out, room, [&](char* b, size_t left) {
        int m = Application_PrintTemplatePath(rec->ParentApp, templateRoot, b, left);
        return m < 1 ? -3 : m;
      });
      return n < 0 ? -3 : n;
    }
    case APP_COL_SCRIPTFILERES:
    case APP_COL_GRAPHFILERES: {
      // No file, and the graph of an application of ScriptType 1, both go out as 0.
      if (value == 0 || (id == APP_COL_GRAPHFILERES && rec->ScriptType == 1)) return Backup_Append(out, room, 0, "=0;");
      if (FileRes_IndexStatus(value) != 0) return -5;
      const char* base = System_GetBackupRestoreBaseDir();
      if (!base) {
        printf("%s: Error the template application base directory is not defined!\n", "application_GetBackupData");
        return -3;
      }
      char dir[2048];
      // The file is copied into the template's folder for this application, below the backup base
      // directory, and the printed value is what FileRes_CopyAppResToTemplate writes.
      if (Application_GetTemplateDirPath(row, templateRoot, dir, sizeof dir) < 0) return -3;
      char work[2048];
      snprintf(work, sizeof work, "%s", base);
      int n = Backup_PrintedValue(out, room, [&](char* b, size_t left) {
        int m = FileRes_CopyAppResToTemplate(value, dir, work, sizeof work, b, left);
        return m <= 0 ? -3 : m;
      });
      return n < 0 ? -3 : n;
    }
    // Activate is written as 0 in every template.
    case APP_COL_ACTIVATE: return Backup_Append(out, room, 0, "=0;");
    default: return -2;
  }
}

// ---- the template commands ------------------------------------------------------------------

// The values of an item that carries a template command, a TemplateIndex or a NewAppName; 0 or
// the item code.
int application_VerifyTemplateValues(const PutRequestItem* item, int count) {
  // Returns 0 after storing TemplateIndex and NewAppName for application_TemplateCommand, or an
  // item code.
  const PutValue* cmd = appTmpl_Value(item, APP_COL_CMD);
  const PutValue* index = appTmpl_Value(item, APP_COL_TEMPLATEINDEX);
  const PutValue* name = appTmpl_Value(item, APP_COL_NEWAPPNAME);
  // Only the command and the index (2 values), or these and a name (3 values), are accepted.
  if (count != 2 && count != 3) return PB_RESULT_VALUES;
  // No template command may start while a restore runs.
  if (System_IsTemplateRestoreRunning()) return PB_RESULT_BADVERB;
  if (!cmd || !index || (count == 3 && !name)) return PB_RESULT_NO_VALUES;
  if (item->Verb != PB_VERB_CMD) return PB_RESULT_VALUES;
  if (name && strlen(name->Value.Text) > static_cast<size_t>(appTmpl_NameMax)) return PB_RESULT_TOO_LONG;
  appTmpl_TemplateIndex = index->Value.Int;
  // With two values the name is emptied, so a name from an earlier command never stays.
  appTmpl_NewAppName = count == 3 ? name->Value.Text : "";
  return 0;
}

int application_TemplateCommand(PutRequestItem* item, const char* command) {
  // Templates read and write whole subtrees and archives: the system level only.
  if (!PBAccess_HasLevel(100)) return PB_RESULT_ACCESS;
  // The subtree's top is the item's application; the template file is the index stored by the last
  // verify.
  const int app = item->Index;
  const int file = appTmpl_TemplateIndex;
  if (strcmp(command, "CREATE_TEMPLATE") == 0) {
    // The tree root cannot be made into a template.
    if (app == APPLICATION_ROOT) return PB_RESULT_INDEX;
    if (!appTmpl_NewAppName.empty()) return PB_RESULT_BADVERB;
    if (FileRes_IndexStatus(file) != 0) {
      TVLOG_ERROR("FileRes index %d does not exist.", file);
      return PB_RESULT_INDEX;
    }
    if (FileRes_IsType(file, FILERES_TYPE_TEMPLATE) < 1) {
      TVLOG_ERROR("FileRes index %d is not a template.", file);
      return PB_RESULT_INDEX;
    }
    // A template file may be filled only once: status 0 means not yet created.
    if (FileRes_GetStatus(file) != 0) {
      TVLOG_ERROR("Template with FileRes index %d is created already.", file);
      return PB_RESULT_INDEX;
    }
    if (System_CreateAppTemplate(app, file) != 0) {
      TVLOG_ERROR("Creation of the template failed.");
      return PB_RESULT_NOT_STARTED;
    }
    return 0;
  }
  // A restore needs a name; without one it is refused before any file checks.
  if (appTmpl_NewAppName.empty()) return PB_RESULT_BADVERB;
  if (FileRes_IndexStatus(file) != 0) {
    TVLOG_ERROR("FileRes index %d does not exist.", file);
    return PB_RESULT_INDEX;
  }
  if (FileRes_IsType(file, FILERES_TYPE_TEMPLATE) < 1) {
    TVLOG_ERROR("FileRes index %d is not a template.", file);
    return PB_RESULT_INDEX;
  }
  // Only a created template (status 1) with its file present can be restored.
  if (FileRes_GetStatus(file) != 1) {
    TVLOG_ERROR("Template with FileRes index %d is not created.", file);
    return PB_RESULT_INDEX;
  }
  if (FileRes_FileExists(file) != 1) {
    TVLOG_ERROR("The file name in FileRes (index %d) does not exist.", file);
    return PB_RESULT_BAD_FILE_NAME;
  }
  // Passed to the restore by address; its value after the call is not used here.
  int code = 11;
  if (System_RestoreAppTemplate(app, file, appTmpl_NewAppName.c_str(), &code) != 0) {
    TVLOG_ERROR("Restoration of the template failed.");
    return PB_RESULT_NOT_STARTED;
  }
  return 0;
}

// The application and every application below it, depth first, children in ascending index order.
std::vector<int> Application_GetSubtreeIndices(int app) {
  // An unknown app gives an empty list.
  std::vector<int> out;
  if (!Application_GetApplication(app)) return out;
  out.push_back(app);
  int last = Application_GetLastIndex();
  // Each level scans every index for children, so the work grows with the subtree's size times the
  // table's size.
  for (int i = 1; i <= last; i++) {
    const ApplicationRecord* rec = Application_GetApplication(i);
    if (rec && i != app && rec->ParentApp == app) {
      std::vector<int> sub = Application_GetSubtreeIndices(i);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}
