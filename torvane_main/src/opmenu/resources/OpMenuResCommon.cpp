// Helpers shared by the per-resource menu builders.
#include <cstdlib>
#include <cstring>

#include "LangUtils.h"
#include "OpMenuGetters.h"
#include "OpMenuRes.h"
#include "String.h"

namespace opmenures {

// Nonzero from OpMenu_MenuIsDirty is folded to 1, so callers may compare the result with 1 as well
// as test it for truth.
int opMenuRes_Changed() { return OpMenu_MenuIsDirty() ? 1 : 0; }

// Walks to the last sibling on every call, so the cost grows with the length of the chain; a null
// first or node leaves the list unchanged.
void opMenuRes_Append(OpMenuHead* first, OpMenuHead* node) {
  if (first == nullptr || node == nullptr) return;
  while (first->NextMenu != nullptr) first = first->NextMenu;
  first->NextMenu = node;
}

char* opMenuRes_KeywordText(const char* keyword) {
  int index = LangUtils_FindKeyword(keyword);
  // Index 0 from LangUtils_FindKeyword means the keyword is unknown, and an empty translation
  // counts as no text too, so callers get null in both cases.
  if (index == 0) return nullptr;
  const char* text = LangUtils_Translate(opMenu_GetPanelLanguage(), index);
  if (text == nullptr || text[0] == '\0') return nullptr;
  return String_Unescape(text);
}

// The copy is made before the old text is freed, so on out of memory *text keeps its old value and
// stays valid.
int opMenuRes_SetText(char** text, const char* value) {
  char* copy = nullptr;
  if (value != nullptr && (copy = strdup(value)) == nullptr) return -1;
  free(*text);
  *text = copy;
  return 0;
}

}  // namespace opmenures
