// COLLECTION blocks, INSTANCE bindings and the member references.
#include "Collection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "ScriptServices.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Kind numbers come from Expr_RegisterKind and Statement_RegisterKind, and identifier type ids
// from IdentifierType_Register. Each stays -1 until the register functions below have run, and
// every type comparison in this file depends on those calls coming first.
int collectionExprKind = -1, collectionStatementKind = -1;
int collectionType = -1, instanceType = -1, inputType = -1, outputType = -1, privateType = -1;
// This is the context bit set by Collection_SetIteratorContextFlag. While it is 0, the bare
// member-name forms of both parsers are off, because the `iteratorFlag && ...` test fails.
int iteratorFlag = 0;

// Shared by the applications; claimed and released while compiling and destroying them. The lock
// only keeps two compiles in different threads from claiming one slot.
Collection* collectionTable[COLLECTION_SLOTS];
std::mutex collectionTableLock;

// The instance that the bare member names of an iterator pass act on.
struct CollectionCurrent {
  // Collection_Get refuses slot 0, so the zeroed default means no current collection;
  // Collection_Statement_Interpret tests exactly that.
  int Slot = 0;
  int Instance = -1;
};
// Being thread_local, each thread keeps its own pass. Collection_FreeSlot resets only the calling
// thread's copy.
thread_local CollectionCurrent collectionCurrent;

// This is the node for a bare member name inside an iterator. MemberType is one of the three
// member identifier types, and Index is the member's position within its kind, as entered by
// collection_ParseMembers.
struct MemberNode : Expr {
  int32_t MemberType;
  int32_t Index;
};

// This node assigns to a bare member inside an iterator. Value is the parsed right-hand side and
// is destroyed together with the node.
struct MemberAssignNode : Statement {
  Expr* Value;
  int32_t MemberType;  // OUTPUTS or PRIVATE
  int32_t Index;
};

// Checks the marker that Collection_Parse writes; Collection_Free clears it before releasing the
// memory.
bool collection_Valid(const Collection* c) { return c && c->StructID == COLLECTION_STRUCT_ID; }

// The peek is always given back, so this only tests the next word. An end-of-text token never
// matches.
bool collection_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  bool is = token && kind != TOKEN_END && strcmp(token, word) == 0;
  Tokenizer_Reject(tok);
  return is;
}

// The type and first value of the peeked name (peek still open), or false with the peek given back.
bool collection_PeekIdentifier(Tokenizer* tok, Scope* scope, int* type, int* value1, int* value2 = nullptr) {
  int kind, v2, v3;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (token && kind == TOKEN_NAME && Scope_FindIdentifier(scope, token, type, value1, &v2, &v3)) {
    if (value2) *value2 = v2;
    return true;
  }
  Tokenizer_Reject(tok);
  return false;
}

// Any type other than input or output falls through to PrivateCount. Callers must therefore check
// the type first, as Collection_GetMemberValue does with Collection_IsMemberType.
int collection_CountOf(const Collection* c, int type) {
  return type == inputType ? c->InputCount : type == outputType ? c->OutputCount : c->PrivateCount;
}

// Accepts null and also half-built instances from Instance_Parse: calloc left the unset pointers
// null, and free of null does nothing.
void collection_FreeInstance(Instance* in) {
  if (!in) return;
  free(in->Private);
  free(in->Bound);
  free(in);
}

// "name; name; ..." of one member kind up to the end word.
bool collection_ParseMembers(Tokenizer* tok, Collection* c, int type, int32_t* count, const char* endWord,
                             const char* tooMany) {
  // The loop stops at the end word without consuming it, and the caller accepts that word. An
  // empty section (end word next) is allowed.
  while (!collection_PeekIs(tok, endWord)) {
    const char* token;
    if (!Accept_Name(tok, c->Members, &token)) return false;
    char name[64];
    // The name is copied before further tokenizer calls, and snprintf truncates it to 63
    // characters.
    snprintf(name, sizeof name, "%s", token);
    // A member's index is the running count of its kind. For "INPUTS a; b;", a gets 0 and b gets
    // 1. Once 100 names of one kind exist, the next is refused with the tooMany message.
    if (*count >= COLLECTION_MAX_MEMBERS || !Scope_AddIdentifier(c->Members, name, type, *count, 0, 0)) {
      ParserPrint_Error(tok, name, tooMany);
      return false;
    }
    ++*count;
    if (!Accept_Keyword(tok, ";")) return false;
  }
  return true;
}

// The bound channel of collection.instance.member behind a committed collection name: -1 after
// a reported error.
int collection_ParseFullReference(Tokenizer* tok, int slot) {
  // The slot is the first value stored with the collection identifier by Collection_Parse.
  Collection* c = Collection_Get(slot);
  if (!c) {
    ParserPrint_Error(tok, nullptr, "Internal error in Collection, collection not found.");
    return -1;
  }
  if (!Accept_Keyword(tok, ".")) return -1;
  int kind, type, v1, v2, v3;
  const char* token = Tokenizer_GetToken(tok, &kind);
  // The second name must be in this collection's member scope, with the instance type and this
  // same slot. Its v2 is then the instance index recorded by Instance_Parse.
  if (!Scope_FindIdentifier(c->Members, token, &type, &v1, &v2, &v3) || type != instanceType || v1 != slot) {
    ParserPrint_Error(tok, token, "Expected an Instance identifier from the Collection.");
    return -1;
  }
  if (v2 < 0 || v2 >= c->InstanceCount || !c->Instances[v2]) {
    ParserPrint_Error(tok, token, "Internal error in Collection, Instance not found.");
    return -1;
  }
  Instance* in = c->Instances[v2];
  if (!Accept_Keyword(tok, ".")) return -1;
  token = Tokenizer_GetToken(tok, &kind);
  int channel = -1;
  // Only INPUTS and OUTPUTS names resolve. A PRIVATE name, an index out of range or an unbound
  // member (-1) leaves channel negative and reports the error. With 2 inputs, output 1 reads
  // Bound[3].
  if (Scope_FindIdentifier(c->Members, token, &type, &v1, &v2, &v3)) {
    if (type == inputType && v1 < c->InputCount) channel = in->Bound[v1];
    if (type == outputType && v1 < c->OutputCount) channel = in->Bound[c->InputCount + v1];
  }
  if (channel < 0) ParserPrint_Error(tok, token, "Expected an identifier from the collection TYPEDEF.");
  return channel;
}

// The current instance, or none after an internal-error line of the operation.
Instance* collection_CurrentInstance(const char* operation, Collection** collection) {
  // Both interpreters use this. It reports an internal error and gives null when the current slot
  // or instance index does not resolve to a live collection and instance.
  char line[128];
  Collection* c = Collection_Get(collectionCurrent.Slot);
  if (!c) {
    snprintf(line, sizeof line, "Internal error in %s: Collection = NULL or invalid!", operation);
    Script_InternalError(line);
    return nullptr;
  }
  int i = collectionCurrent.Instance;
  if (i < 0 || i >= c->InstanceCount || !c->Instances[i]) {
    snprintf(line, sizeof line, "Internal error in %s: Instance = NULL or invalid!", operation);
    Script_InternalError(line);
    return nullptr;
  }
  *collection = c;
  return c->Instances[i];
}

}  // namespace

int Collection_GetIdentifierType() { return collectionType; }
int Collection_GetInputType() { return inputType; }
int Collection_GetOutputType() { return outputType; }
int Collection_GetPrivateType() { return privateType; }
// The type > 0 test keeps -1 from matching the member types while they are still unregistered.
int Collection_IsMemberType(int type) { return type > 0 && (type == inputType || type == outputType || type == privateType); }
void Collection_SetIteratorContextFlag(int flag) { iteratorFlag = flag; }
int Collection_IsKeyword(const char* word) { return word && strcmp(word, "COLLECTION") == 0; }

// Nothing is checked here; the pair is validated when read, by collection_CurrentInstance.
void Collection_SetCurrent(int slot, int instance) { collectionCurrent = {slot, instance}; }
void Collection_GetCurrent(int* slot, int* instance) {
  *slot = collectionCurrent.Slot;
  *instance = collectionCurrent.Instance;
}

// Slot 0 stands for none, so a result of 0 means every slot is taken. The slot is only found, not
// claimed; Collection_Parse claims its own under the same lock.
int Collection_FindFreeSlot() {
  std::lock_guard<std::mutex> lock(collectionTableLock);
  for (int slot = 1; slot < COLLECTION_SLOTS; slot++)
    if (!collectionTable[slot]) return slot;
  return 0;
}

Collection* Collection_Get(int slot) {
  if (slot < 1 || slot >= COLLECTION_SLOTS) return nullptr;
  Collection* c = collectionTable[slot];
  return collection_Valid(c) ? c : nullptr;
}

// Frees the instances, the member scope and the struct, but leaves the table alone. A registered
// collection should go through Collection_FreeSlot so its entry is cleared as well.
int Collection_Free(Collection* c) {
  if (!collection_Valid(c)) return 0;
  for (int i = 0; i < c->InstanceCount; i++) collection_FreeInstance(c->Instances[i]);
  Scope_Destroy(c->Members);
  c->StructID = 0;
  free(c);
  return 1;
}

// The entry is removed under the lock and freed outside it. If this thread's current instance
// points at the slot, it is reset to no collection.
int Collection_FreeSlot(int slot) {
  Collection* c;
  {
    std::lock_guard<std::mutex> lock(collectionTableLock);
    if (!(c = Collection_Get(slot))) return 0;
    collectionTable[slot] = nullptr;
  }
  if (collectionCurrent.Slot == slot) collectionCurrent = {};
  return Collection_Free(c);
}

// Instances are only ever appended, so their indexes are dense, 0..n-1.
int Collection_ListInstances(int slot, int* list) {
  Collection* c = Collection_Get(slot);
  if (!c) return 0;
  for (int i = 0; i < c->InstanceCount; i++) list[i] = i;
  return c->InstanceCount;
}

// Gives 1 with the value, or 0 for a bad slot, instance, type or index, or when the channel read
// fails. PRIVATE values come from the instance itself. INPUTS and OUTPUTS read their bound
// channel, OUTPUTS offset by InputCount. An unbound member gives 0 with *value set to 0.
int Collection_GetMemberValue(int slot, int instance, int member, int memberType, double* value) {
  Collection* c = Collection_Get(slot);
  if (!c || instance < 0 || instance >= c->InstanceCount || !c->Instances[instance] || member < 0 ||
      !Collection_IsMemberType(memberType) || member >= collection_CountOf(c, memberType))
    return 0;
  Instance* in = c->Instances[instance];
  if (memberType == privateType) {
    *value = in->Private[member];
    return 1;
  }
  int channel = in->Bound[memberType == inputType ? member : c->InputCount + member];
  *value = 0;
  return channel >= 0 && ScriptServices_Channels().GetValue(channel, value);
}

// The slot is claimed before the body is parsed so that instance identifiers can carry it. On any
// error, fail() undoes the scope join, releases the slot (or frees an unslotted struct) and
// returns 0.
int Collection_Parse(Tokenizer* tok, Scope* scope) {
  if (!collection_PeekIs(tok, "COLLECTION")) return 0;
  Accept_Keyword(tok, "COLLECTION");
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[COLLECTION_NAME_SIZE];
  snprintf(name, sizeof name, "%s", token);
  // calloc zeroes the counts, Slot and Instances, which fail() and Collection_Free rely on for a
  // partly built collection.
  auto* c = static_cast<Collection*>(calloc(1, sizeof(Collection)));
  if (!c) {
    ParserPrint_Error(tok, name, "Out of memory when creating COLLECTION.");
    return 0;
  }
  c->StructID = COLLECTION_STRUCT_ID;
  snprintf(c->Name, sizeof c->Name, "%s", name);
  {
    std::lock_guard<std::mutex> lock(collectionTableLock);
    // The loop ends as soon as c->Slot is set, so exactly one slot, the lowest free one, is
    // claimed.
    for (int slot = 1; slot < COLLECTION_SLOTS && !c->Slot; slot++)
      if (!collectionTable[slot]) collectionTable[c->Slot = slot] = c;
  }
  bool joined = false;
  auto fail = [&] {
    if (joined) Scope_Unjoin(scope);
    if (c->Slot)
      Collection_FreeSlot(c->Slot);
    else
      Collection_Free(c);
    return 0;
  };
  if (!c->Slot) {
    ParserPrint_Error(tok, name, "Max global number of Collections reached");
    return fail();
  }
  if (!Accept_Keyword(tok, "IS") || !Accept_Keyword(tok, "TYPEDEF") || !Accept_Keyword(tok, "INPUTS")) return fail();
  // The collection name enters the application scope with its slot as first value; the expression
  // and statement parsers look it up there.
  if (!Scope_AddIdentifier(scope, name, collectionType, c->Slot, 0, 0) || !(c->Members = Scope_Create())) {
    ParserPrint_Error(tok, name, "Out of memory when creating Scope for COLLECTION.");
    return fail();
  }
  // The sections must come in the order INPUTS, OUTPUTS, PRIVATE, END, and each may be empty.
  if (!collection_ParseMembers(tok, c, inputType, &c->InputCount, "OUTPUTS", "To many parameter.") ||
      !Accept_Keyword(tok, "OUTPUTS") ||
      !collection_ParseMembers(tok, c, outputType, &c->OutputCount, "PRIVATE", "To many public.") ||
      !Accept_Keyword(tok, "PRIVATE") ||
      !collection_ParseMembers(tok, c, privateType, &c->PrivateCount, "END", "To many private.") ||
      !Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";"))
    return fail();
  // At least one INSTANCE is required, because Instance_Parse gives null when the next word is not
  // INSTANCE.
  do {
    // Instance names must differ from every application name, member and earlier instance; the
    // join is renewed for each, since the member scope may have been empty when first joined.
    joined = Scope_Join(scope, c->Members) == 1;
    // With 128 instances already present, the next one is refused.
    if (c->InstanceCount >= COLLECTION_MAX_INSTANCES) {
      int kind;
      ParserPrint_Error(tok, Tokenizer_PeekToken(tok, &kind), "To many instances.");
      return fail();
    }
    Instance* in = Instance_Parse(tok, scope, c);
    if (!in) {
      ParserPrint_Error(tok, nullptr, "Syntax error parsing INSTANCE.");
      return fail();
    }
    c->Instances[c->InstanceCount++] = in;
  } while (collection_PeekIs(tok, "INSTANCE"));
  // After the last instance the member scope is unjoined, so member and instance names are no
  // longer found in the application scope.
  if (joined) Scope_Unjoin(scope);
  joined = false;
  if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";")) return fail();
  return c->Slot;
}

// The instance name goes into the member scope with the slot and the index it is about to take,
// c->InstanceCount; Collection_Parse then stores the instance at that index.
Instance* Instance_Parse(Tokenizer* tok, Scope* scope, Collection* c) {
  if (!collection_PeekIs(tok, "INSTANCE")) return nullptr;
  Accept_Keyword(tok, "INSTANCE");
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return nullptr;
  char name[64];
  snprintf(name, sizeof name, "%s", token);
  if (!Scope_AddIdentifier(c->Members, name, instanceType, c->Slot, c->InstanceCount, 0)) {
    ParserPrint_Error(tok, name, "Out of memory when creating INSTANCE.");
    return nullptr;
  }
  if (!Accept_Keyword(tok, "IS")) return nullptr;
  auto* in = static_cast<Instance*>(calloc(1, sizeof(Instance)));
  // Each array gets at least one element so that no zero-size allocation is made. Bound is then
  // filled with -1, and Private starts at 0 from calloc.
  int bound = c->InputCount + c->OutputCount;
  if (!in || !(in->Bound = static_cast<int32_t*>(malloc(sizeof(int32_t) * (bound > 0 ? bound : 1)))) ||
      !(in->Private = static_cast<double*>(calloc(c->PrivateCount > 0 ? c->PrivateCount : 1, sizeof(double))))) {
    collection_FreeInstance(in);
    ParserPrint_Error(tok, name, "Out of memory when creating INSTANCE.");
    return nullptr;
  }
  for (int i = 0; i < bound; i++) in->Bound[i] = -1;
  const ScriptChannelServices& channels = ScriptServices_Channels();
  while (!collection_PeekIs(tok, "END")) {
    int kind, type, member, v2, v3;
    const char* t = Tokenizer_GetToken(tok, &kind);
    if (!Scope_FindIdentifier(c->Members, t, &type, &member, &v2, &v3) ||
        (type != inputType && type != outputType)) {
      ParserPrint_Error(tok, t, "Expected a INPUT or OUTPUT identifier.");
      collection_FreeInstance(in);
      return nullptr;
    }
    char memberName[64];
    snprintf(memberName, sizeof memberName, "%s", t);
    int channel = -1;
    // A member written without "= channel" keeps channel at -1, and the instance is rejected
    // below.
    if (Accept_Keyword(tok, "=")) channel = Accept_IdentifierOfType(tok, scope, channels.GetIdentifierKind());
    const char* refused = nullptr;
    // An OUTPUTS member may not bind to a channel whose type is 3 or 2; each is refused with its
    // own message.
    if (channel >= 0 && type == outputType) {
      int channelType = channels.GetType(channel);
      if (channelType == 3) refused = "Input channel not allowed as OUTPUT.";
      if (channelType == 2) refused = "Parameter not allowed as OUTPUT.";
    }
    if (refused) ParserPrint_Error(tok, memberName, refused);
    if (channel < 0 || refused || !Accept_Keyword(tok, ";")) {
      collection_FreeInstance(in);
      return nullptr;
    }
    // Members that are never named here stay unbound at -1.
    in->Bound[type == inputType ? member : c->InputCount + member] = channel;  // the last binding wins
  }
  if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";")) {
    collection_FreeInstance(in);
    return nullptr;
  }
  return in;
}

// Inside an iterator context, a bare member name becomes a MemberNode that is read against the
// current instance at run time. Otherwise, collection.instance.member is resolved now to its bound
// channel, and the channel service's own value node is returned.
Expr* Collection_Expr_Parse(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  int type, value1;
  if (!collection_PeekIdentifier(tok, scope, &type, &value1)) return nullptr;
  if (iteratorFlag && (contextFlags & iteratorFlag) && Collection_IsMemberType(type)) {
    Tokenizer_Accept(tok);
    auto* n = static_cast<MemberNode*>(ParserPrint_NodeAlloc(tok, sizeof(MemberNode)));
    if (!n) {
      ParserPrint_Error(tok, nullptr, "Out of memory in Collection_Expr_Parse");
      return nullptr;
    }
    n->StructID = EXPR_STRUCT_ID;
    n->Kind = collectionExprKind;
    n->MemberType = type;
    n->Index = value1;
    return n;
  }
  // Any other identifier, including a member name outside an iterator, is given back so other
  // expression kinds can try it.
  if (type != collectionType) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  int channel = collection_ParseFullReference(tok, value1);
  if (channel < 0) return nullptr;
  Expr* e = ScriptServices_Channels().CreateValue(channel);
  if (!e) ParserPrint_Error(tok, nullptr, "Out of Memory in Collection_Expr_Parse.");
  return e;
}

double Collection_Expr_Interpret(Expr* e) {
  auto* n = Script_ExprNode<MemberNode>(e, collectionExprKind, "Collection_Expr_Interpret");
  if (!n) return 0;
  Collection* c;
  if (!collection_CurrentInstance("Collection_Expr_Interpret", &c)) return 0;
  double v = 0;
  // The result is not checked; a failed read leaves v at 0.
  Collection_GetMemberValue(c->Slot, collectionCurrent.Instance, n->Index, n->MemberType, &v);
  return v;
}

// The node is destroyed as a plain Expr, because MemberNode owns no pointers.
int Collection_Expr_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, collectionExprKind, __func__); }

int Collection_Expr_Size(Expr* e) { return Script_ExprSize<MemberNode>(e, collectionExprKind, __func__); }

Statement* Collection_Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  int type, value1;
  if (!collection_PeekIdentifier(tok, scope, &type, &value1)) return nullptr;
  // INPUTS members are read-only here; only OUTPUTS and PRIVATE members form assignments.
  if (iteratorFlag && (contextFlags & iteratorFlag) && type > 0 && (type == outputType || type == privateType)) {
    char name[TOKENIZER_TOKEN_SIZE];
    // The name is copied before the token is accepted, so the assigned-value parser and its errors
    // can still use it.
    snprintf(name, sizeof name, "%s", tok->Token);
    Tokenizer_Accept(tok);
    auto* n = static_cast<MemberAssignNode*>(ParserPrint_NodeAlloc(tok, sizeof(MemberAssignNode)));
    if (!n) {
      ParserPrint_Error(tok, name, "Out of memory in Collection_Statement_Parse");
      return nullptr;
    }
    n->StructID = STATEMENT_STRUCT_ID;
    n->Kind = collectionStatementKind;
    n->MemberType = type;
    n->Index = value1;
    if (Statement_ParseAssignedValue(tok, scope, contextFlags, name, &n->Value)) return n;
    ParserPrint_NodeFree(n);
    return nullptr;
  }
  if (type != collectionType) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  int channel = collection_ParseFullReference(tok, value1);
  if (channel < 0) return nullptr;
  // A full reference assigns through the channel service directly, with no collection node.
  return ScriptServices_Channels().CreateAssign(tok, scope, contextFlags, channel);
}

int Collection_Statement_Interpret(Statement* s) {
  auto* n = Script_StatementNode<MemberAssignNode>(s, collectionStatementKind, "Collection_Statement_Interpret");
  if (!n) return 0;
  // This separate message covers the case where no collection is current at all, slot 0.
  if (!collectionCurrent.Slot) {
    Script_InternalError("Internal error in Collection_Statement_Interpret: No current instances");
    return 0;
  }
  Collection* c;
  Instance* in = collection_CurrentInstance("Collection_Statement_Interpret", &c);
  if (!in) return 0;
  double v = Expr_Interpret(n->Value);
  if (n->MemberType == privateType) {
    // PRIVATE values stay in the instance, OUTPUTS values go to the bound channel, and an unbound
    // output is skipped.
    if (n->Index < c->PrivateCount) in->Private[n->Index] = v;
  } else if (n->Index < c->OutputCount) {
    int channel = in->Bound[c->InputCount + n->Index];
    // A value the channel refuses (outside its limits) changes nothing; the script goes on.
    if (channel >= 0) ScriptServices_Channels().SetValue(channel, v);
  }
  // Gives 1 even when nothing was written.
  return 1;
}

int Collection_Statement_Destroy(Statement* s) {
  // Destroys the owned value expression along with the node.
  return Script_DestroyStatement<MemberAssignNode>(s, collectionStatementKind, __func__,
                                                   [](MemberAssignNode* n) { return Expr_Destroy(n->Value); });
}

int Collection_Statement_Size(Statement* s) {
  // The size counts the node plus its value expression.
  return Script_StatementSize<MemberAssignNode>(
      s, collectionStatementKind, __func__,
      [](MemberAssignNode* n) { return static_cast<int>(sizeof(MemberAssignNode)) + Expr_Size(n->Value); });
}

int Collection_RegisterExprKind() {
  // Reserved words and identifier types are registered once per process; the expression kind is
  // registered again on every call.
  static std::once_flag once;
  std::call_once(once, [] {
    Script_AddReservedWord("COLLECTION", 1);
    Script_AddReservedWord("INSTANCE", 1);
    collectionType = IdentifierType_Register("COLLECTION");
    instanceType = IdentifierType_Register("INSTANCE");
    inputType = IdentifierType_Register("Instance_ParameterTypeId");
    outputType = IdentifierType_Register("Instance_PublicTypeId");
    privateType = IdentifierType_Register("Instance_PrivateTypeId");
  });
  return collectionExprKind = Expr_RegisterKind(Collection_Expr_Destroy, Collection_Expr_Parse,
                                                Collection_Expr_Interpret, Collection_Expr_Size);
}

int Collection_RegisterStatementKind() {
  // Until this has run, collectionStatementKind is -1, and the statement node checks in this file
  // use that value.
  return collectionStatementKind = Statement_RegisterKind(Collection_Statement_Destroy, Collection_Statement_Parse,
                                                          Collection_Statement_Interpret, Collection_Statement_Size);
}
