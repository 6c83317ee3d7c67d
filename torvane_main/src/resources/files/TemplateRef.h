// How the presentation types read the references of their write items while a template restore
// runs. An index may then stand as a quoted identifier path, which needs the type of what it
// names, or (for images) as a file-resource block that the NEW turns into a file of its own. A
// path whose type the item has not given yet, and every block, is held, keyed by its value, and
// the value carries the type's pending mark until the item's verify or NEW takes it: the items of
// one request keep their own. Everything here runs on the application-motor thread, like the
// write parser and the verify and NEW steps.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

struct PutValue;
struct Tokenizer;

// The index a path names for a type (a reference number or a type's own code); negative when it
// names nothing.
using TemplateRefResolver = int (*)(int type, const char* path);

// Resource_ParseIdentifierPath, with the whole path used up.
int TemplateRef_ResolveByRef(int refType, const char* path);

struct TemplateRefHeld {
  std::string Text;
  bool Block;  // a file-resource block, from its "{" to its "}"
};

struct TemplateRefs {
  int32_t PendingMark;  // what a held value carries until it is resolved
  TemplateRefResolver Resolve;
  std::unordered_map<const PutValue*, TemplateRefHeld> Held;
};

// What an index value may stand as during a template restore (outside one it is an integer).
enum class TemplateRefForm {
  IndexOrPath,
  PathOnly,
  IndexPathOrBlock,
};

// A file-resource block, the blanks ahead of it skipped, from its "{" to the first "}" outside
// quotes, blanks outside quotes dropped; a "}" or the end inside a quoted text is refused.
bool TemplateRef_ReadBlock(Tokenizer* tok, std::string* out);
// "=" integer ";".
int TemplateRef_ParseInt(Tokenizer* tok, int32_t* out);
// A type column, "=" integer ";": noted in *pending while a template restore runs, for the
// references read after it.
int TemplateRef_ParseType(Tokenizer* tok, PutValue* v, int* pending);
// The longest property text a row keeps: as long as one request to the parameter bank can be
// (PBINTERF_REQUEST_MAX), header and all, so that any text a request carries whole fits (a line
// break written raw is kept as its two-character escape and may make a text longer than its
// request). Its template form (BACKUP_FORMATTER_AREA, less the room a link or alarm rewrite works
// in) still leaves thousands of characters for the path or absolute form that replaces an index;
// a template whose paths need more fails with an error, never with a cut text.
constexpr int TEMPLATEREF_TEXT_MAX = 10240;
// "=" quoted text ";", the text in a buffer of the request's memory made for its length (with a
// little room to spare), whatever that length: the verify step bounds it (TemplateRef_TextFits).
int TemplateRef_ParseText(Tokenizer* tok, PutValue* v);
// False when the property text of v is longer than TEMPLATEREF_TEXT_MAX: the item is refused
// with PB_RESULT_TOO_LONG.
bool TemplateRef_TextFits(const PutValue* v);
// The property text of a row that may be a link: as TemplateRef_ParseText; during a template
// restore the row's type (pendingType) must be known ahead of it, and a link's text is turned
// back into this controller's numbers.
int TemplateRef_ParseLinkProps(Tokenizer* tok, PutValue* v, int pendingType, int linkType);
// "=" reference ";" of an index column. During a template restore a path is resolved at once
// when the type is known (pendingType >= 0; a path naming nothing is refused), else held; a block
// is always held.
int TemplateRef_ParseIndex(TemplateRefs* refs, Tokenizer* tok, PutValue* v, int pendingType, TemplateRefForm form);

enum class TemplateRefState {
  Plain,       // no template restore runs, or the value does not carry the pending mark
  Resolved,    // the held path named an index, now the value
  Block,       // a held block, left for the NEW
  Unresolved,  // nothing held for the value, the type unknown (< 0), or the path names nothing
};
// The verify step of an index value: a held path is taken and resolved with type.
TemplateRefState TemplateRef_Settle(TemplateRefs* refs, PutValue* v, int type);

// The NEW step of an image reference: a block held for resIndex (only a TEMPLATE_NEW may bring
// one, for a row of imageType) becomes an image file resource whose index the value takes; it is
// given in *madeFile for the NEW to remove should it fail after. A TEMPLATE_NEW whose value
// carries the mark with nothing held is refused. 0, or the result code.
int TemplateRef_MakeImage(TemplateRefs* refs, uint32_t verb, PutValue* resIndex, int resType, int imageType,
                          int* madeFile);
