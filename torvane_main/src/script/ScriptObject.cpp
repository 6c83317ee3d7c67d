// Object type definition files.
#include "ScriptObject.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ParserPrint.h"
#include "Scope.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// The identifier types of the three member lists, 0 until Object_RegisterKeywords runs; the
// member-list table holds pointers to these, so the values registered by then are the ones used
// when a file is parsed.
int objectParameterKind = 0;
int objectPublicKind = 0;
int objectPrivateKind = 0;

// One member list: its keyword, the keyword that ends it, its identifier type, its counter and
// the report when the scope refuses an entry.
struct ObjectMemberList {
  const char* Word;
  const char* EndWord;
  int* Kind;
  // A pointer to one of the three counters in ObjectTDef, so one parsing routine can serve every
  // list and count into the right field.
  int32_t ObjectTDef::*Count;
  const char* AddFailed;
};

void object_CopyName(char* destination, const char* name) {
  // snprintf cuts a longer name and always terminates it, so a 40-character name keeps its first
  // 32 characters.
  snprintf(destination, OBJECTTDEF_NAME_MAX + 1, "%s", name);
}

// Reads "<word> name; name; ..." up to (not including) the end word.
bool object_ParseMembers(Tokenizer* tok, ObjectTDef* def, const ObjectMemberList& list) {
  if (!Accept_Keyword(tok, list.Word)) return false;
  for (;;) {
    int kind;
    const char* token = Tokenizer_PeekToken(tok, &kind);
    // The end word is only peeked at and then handed back with Tokenizer_Reject, so it stays in
    // the input for the next list's Accept_Keyword or the closing END.
    bool end = token && strcmp(token, list.EndWord) == 0;
    Tokenizer_Reject(tok);
    if (end) return true;
    const char* accepted = nullptr;
    if (!Accept_Name(tok, def->Members, &accepted)) return false;
    char name[64];
    // Accept_Name refuses names over 63 characters, so this 64-byte copy holds any name that got
    // this far.
    snprintf(name, sizeof name, "%s", accepted);
    // The member's first value is its index within its own list, taken from the counter before it
    // is bumped: the third PUBLIC name gets 2. All three lists share def->Members, so Accept_Name
    // already refused a name used in any list.
    if (!Scope_AddIdentifier(def->Members, name, *list.Kind, def->*list.Count, 0, 0)) {
      ParserPrint_Error(tok, name, list.AddFailed);
      return false;
    }
    def->*list.Count += 1;
    if (!Accept_Keyword(tok, ";")) return false;
  }
}

}  // namespace

void Object_RegisterKeywords() {
  static std::once_flag once;
  // call_once makes repeated calls harmless; without it the words would be added again and three
  // new identifier types registered.
  std::call_once(once, [] {
    // Kind 0 puts TYPEDEF in the case-insensitive reserved list; the loop below puts the other
    // words in the exact-case keyword list.
    Script_AddReservedWord("TYPEDEF", 0);
    for (const char* w : {"OBJECT", "PARAMETER", "PUBLIC", "PRIVATE", "NAMED", "TYPEID", "IS"})
      Script_AddReservedWord(w, 1);
    objectParameterKind = IdentifierType_Register("OBJECT PARAMETER");
    objectPublicKind = IdentifierType_Register("OBJECT PUBLIC");
    objectPrivateKind = IdentifierType_Register("OBJECT PRIVATE");
  });
}

int Object_GetParameterKind() { return objectParameterKind; }
int Object_GetPublicKind() { return objectPublicKind; }
int Object_GetPrivateKind() { return objectPrivateKind; }

ObjectTDef* object_ParseTypeDef(Tokenizer* tok) {
  if (!tok) return nullptr;
  // calloc leaves names and counters zeroed, so a definition that fails early still holds empty
  // names and zero counts.
  auto* def = static_cast<ObjectTDef*>(calloc(1, sizeof(ObjectTDef)));
  if (!def) {
    ParserPrint_Error(tok, "", "Out of memory.");
    printf("Internal error no memory left for ObjectTDef in %s\n", "object_ParseTypeDef");
    return nullptr;
  }
  def->StructID = OBJECTTDEF_STRUCT_ID;
  if (!(def->Members = Scope_Create())) {
    printf("Could not create Scope in %s\n", "object_ParseTypeDef");
    free(def);
    return nullptr;
  }

  // Each list's end word is the next list's keyword, and PRIVATE ends at END, so all three
  // sections must appear, in this order, even when empty.
  static const ObjectMemberList lists[] = {
      {"PARAMETER", "PUBLIC", &objectParameterKind, &ObjectTDef::ParameterCount,
       "Could not add parameter identifier to scope."},
      {"PUBLIC", "PRIVATE", &objectPublicKind, &ObjectTDef::PublicCount, "Could not add public identifier to scope."},
      {"PRIVATE", "END", &objectPrivateKind, &ObjectTDef::PrivateCount, "Could not add private identifier to scope."},
  };
  // The object's name and type id are read against the (still empty) member scope: they must be
  // identifiers, but only the members are compared with each other.
  const char* name = nullptr;
  bool ok = Accept_Keyword(tok, "TYPEDEF") && Accept_Keyword(tok, "OBJECT") && Accept_Name(tok, def->Members, &name);
  if (ok) object_CopyName(def->Name, name);
  ok = ok && Accept_Keyword(tok, "NAMED") && Accept_Name(tok, def->Members, &name);
  if (ok) object_CopyName(def->TypeId, name);
  ok = ok && Accept_Keyword(tok, "IS");
  // ok short-circuits, so after the first failure no further tokens are read and only the first
  // error is reported.
  for (const auto& list : lists) ok = ok && object_ParseMembers(tok, def, list);
  ok = ok && Accept_Keyword(tok, "END") && Accept_Keyword(tok, ";");
  if (!ok) {
    // StructID is already set here, so Object_DestroyTypeDef accepts the record and frees its
    // member scope as well.
    Object_DestroyTypeDef(def);
    return nullptr;
  }
  return def;
}

ObjectTDef* Object_CreateTypeDef(const char* path) {
  if (!path) {
    printf("ScriptFileName == NULL in %s\n", "Object_CreateTypeDef");
    return nullptr;
  }
  Tokenizer* tok = Tokenizer_CreateFromFile(path);
  if (!tok) {
    printf("Can't create Tokenizer in %s\n", "Object_CreateTypeDef");
    return nullptr;
  }
  ObjectTDef* def = object_ParseTypeDef(tok);
  if (!def) {
    printf("Parse failed in %s\n", "Object_CreateTypeDef");
    Tokenizer_Destroy(tok);
    return nullptr;
  }
  // The tokenizer must report a clean destroy with 1; otherwise the parsed definition is discarded
  // as well.
  if (Tokenizer_Destroy(tok) != 1) {
    printf("Can't destroy Tokenizer in %s\n", "Object_CreateTypeDef");
    Object_DestroyTypeDef(def);
    return nullptr;
  }
  return def;
}

int Object_DestroyTypeDef(ObjectTDef* def) {
  if (!def) return 1;
  // A record without the object stamp is left untouched and 0 is returned.
  if (def->StructID != OBJECTTDEF_STRUCT_ID) return 0;
  Scope_Destroy(def->Members);
  def->StructID = 0;
  free(def);
  return 1;
}
