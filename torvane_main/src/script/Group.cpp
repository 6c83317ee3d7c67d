// GROUP blocks, their aggregates, iterator values and statements, and the group call.
//
// Members are found anew on every pass, so devices that come, go, or go on or off line are
// followed without a recompile. A pass keeps its member list and keys in fixed arrays on the
// stack: nothing here allocates at run time, and names were bound while compiling.
#include "Group.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "Collection.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "ScriptServices.h"
#include "Statbuff.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "ScriptWords.h"

// One named ITERATOR body of a group. Name is cut to GROUP_NAME_MAX characters by group_CopyName.
// Statements belongs to the group and is destroyed by Group_Free.
struct GroupIterator {
  char Name[GROUP_NAME_MAX + 1];
  Statement* Statements;
};

// A compiled GROUP block. Group_Parse allocates it zeroed with calloc and Group_Free frees it.
// StructID holds GROUP_STRUCT_ID while the group is live and is zeroed on free, which is what
// group_Valid tests. Kind decides which of DevTypeDef and CollectionSlot is used.
struct Group {
  uint32_t StructID;
  char Name[GROUP_NAME_MAX + 1];
  int32_t Kind;
  int32_t DevTypeDef;      // GFBI, ZEBCOM
  int32_t CollectionSlot;  // COLLECTION
  Expr* Select;            // none: every listed member
  // 1 when SELECT ONLINE was given. It is passed to the device listing only; collection groups
  // ignore it.
  int32_t Online;
  // None keeps the listed order; otherwise members are ordered by ascending key.
  Expr* SortBy;
  // Defaults to GROUP_MAX_MEMBERS. A MAX clause must give 1 or more. The limit is applied after
  // filtering and sorting.
  int32_t MaxMembers;
  // Counts only iterators whose body parsed; entries of Iterators past it are unused.
  int32_t IteratorCount;
  GroupIterator Iterators[GROUP_MAX_ITERATORS];
};

namespace {

// Kinds handed out by Group_RegisterExprKinds and Group_RegisterStatementKinds; -1 until those
// run.
int aggregateKind = -1, iteratorExprKind = -1, callKind = -1, iteratorStatementKind = -1;
int groupType = -1, iteratorType = -1;
// Context flag marking iterator parsing. While it is 0, the iterator expression and statement
// parsers match nothing.
int iteratorFlag = 0;

// The order matches aggregateWords, so a word's index is its code. AGG_COUNT is both the code of
// group.COUNT and the end marker of the word search in Group_ExprParse.
enum GroupAggregate { AGG_MEAN, AGG_MAX, AGG_MIN, AGG_SUM, AGG_STD, AGG_MEDIAN, AGG_Q1, AGG_Q3, AGG_IQMEAN, AGG_COUNT };
constexpr const char* aggregateWords[] = {"MEAN", "MAX", "MIN", "SUM", "STD", "MEDIAN", "Q1", "Q3", "IQMEAN", "COUNT"};

enum IteratorValue { ITER_FIELD, ITER_INDEX, ITER_COUNT, ITER_STATUS, ITER_FIRST, ITER_LAST, ITER_DEVINDEX };
// Slot 0 is empty and stands for a plain field name. The other slots line up with IteratorValue,
// so a matched index is the value kind.
constexpr const char* iteratorWords[] = {"", "Index", "Count", "Status", "First", "Last", "DevIndex"};

// Node for group.field.WORD or group.COUNT. MemberType and MemberIndex are the field's identifier
// type and index in the definition scope. Code is a GroupAggregate.
struct AggregateNode : Expr {
  int32_t AppIndex;
  int32_t GroupIndex;
  int32_t MemberType;
  int32_t MemberIndex;
  int32_t Code;
  Group* Target;  // bound at compile time; lives as long as the application, like this node
};

// IExprType is an IteratorValue. MemberType and MemberIndex matter only for ITER_FIELD.
struct IteratorValueNode : Expr {
  int32_t MemberType;
  int32_t MemberIndex;
  int32_t IExprType;
};

// Node for CALL(group.iterator). IteratorIndex indexes Target->Iterators and is checked against
// IteratorCount on every run.
struct CallNode : Statement {
  int32_t AppIndex;
  int32_t GroupIndex;
  int32_t IteratorIndex;
  Group* Target;
};

// Assignment to a member's field inside an iterator body. FieldType is always a parameter or
// private kind, because the parser passes parameterOrPrivateOnly as true.
struct IteratorAssignNode : Statement {
  Expr* Value;
  int32_t FieldType;
  int32_t FieldIndex;
};

// The member pass under way in this thread: what Index, Count, First, Last, DevIndex and the
// fields read. A group call or an aggregate saves it and puts it back when done, so an
// aggregate evaluated inside an iterator body, or a group call in a subroutine that a body
// calls, leaves the running pass as it was.
struct GroupIterState {
  // Device index or collection instance of the current member.
  int Member = 0;
  // Zero-based place of the member within the members being walked.
  int Position = 0;
  int Count = 0;
  // Used only by GroupIterSave, which fills these fields from the collection module rather than
  // from the pass.
  int CollectionSlot = 0;
  int Instance = -1;
};
// thread_local, so passes running in different threads do not see each other's member.
thread_local GroupIterState iterState;

// Group calls under way in this thread, one inside the other (an iterator body calling a
// subroutine that calls another group). Each keeps a pass of some 12 KB on the stack, so the
// chain is kept far shorter than that of other calls.
constexpr int GROUP_MAX_CALL_DEPTH = 16;
// Raised and lowered by the CallDepth guard in Group_Interpret.
thread_local int groupCallDepth = 0;

// Scope guard. It copies iterState and the collection's current instance when built, and puts both
// back on every way out of the caller, early returns included.
struct GroupIterSave {
  GroupIterState Saved;
  GroupIterSave() : Saved(iterState) { Collection_GetCurrent(&Saved.CollectionSlot, &Saved.Instance); }
  ~GroupIterSave() {
    iterState = Saved;
    Collection_SetCurrent(Saved.CollectionSlot, Saved.Instance);
  }
};

// Member list and sort keys of one pass; the keys make room for the values of an aggregate.
struct GroupPass {
  // 1024 ints plus 1024 doubles come to 4 KB plus 8 KB, the 12 KB each nested call holds on the
  // stack. Keys first hold sort keys, then aggregate values.
  int Members[GROUP_MAX_MEMBERS];
  double Keys[GROUP_MAX_MEMBERS];
  int Count = 0;
};

// Groups of the application being compiled in this thread, by group index: aggregates and calls
// bind to them before the application's group table is handed over.
struct GroupCompile {
  int AppIndex = -1;
  // Indexed by group index. An entry is null for an index never parsed or for a group that was
  // freed.
  std::vector<Group*> Groups;
};
thread_local GroupCompile groupCompile;

// Fails for a null pointer and for a freed group, whose StructID was zeroed.
bool group_Valid(const Group* g) { return g && g->StructID == GROUP_STRUCT_ID; }

// Looks ahead without consuming: the peek is always rejected, so the caller consumes the word
// itself afterwards. An end token never matches.
bool group_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  bool is = token && kind != TOKEN_END && strcmp(token, word) == 0;
  Tokenizer_Reject(tok);
  return is;
}

// Cuts the name to GROUP_NAME_MAX characters and always terminates it.
void group_CopyName(char* destination, const char* name) { snprintf(destination, GROUP_NAME_MAX + 1, "%s", name); }

// The names a member has: the collection's member scope, or the device type definition's scope.
// INTERFACE, OBJECT and TORVANESHARE groups get none, so Group_Parse rejects them.
Scope* group_DefinitionScope(const Group* g) {
  if (g->Kind == GROUP_COLLECTION) {
    Collection* c = Collection_Get(g->CollectionSlot);
    return c ? c->Members : nullptr;
  }
  if (g->Kind == GROUP_GFBI || g->Kind == GROUP_ZEBCOM) return ScriptServices_Devices().GetDevTypeScope(g->DevTypeDef);
  return nullptr;
}

// An expression read in the definition scope, joined ahead of the application scope when given.
// The definition scope borrows the application's environment for the parse.
Expr* group_ParseInDefinition(Tokenizer* tok, Scope* def, Scope* app) {
  // The definition scope's own environment is kept here so it can be put back after the parse.
  Environment* own = Scope_GetEnvironment(def);
  Scope_SetEnvironment(def, Scope_GetEnvironment(app));
  // Only a result of 1 counts as joined, and only then is the scope unjoined.
  bool joined = app && Scope_Join(def, app) == 1;
  // The definition scope is used when joined, when no application scope is given, or when it has
  // names; otherwise the application scope is used alone. SORT BY passes no application scope, so
  // it always uses the definition scope by itself.
  Scope* scope = joined || !app || !Scope_IsEmpty(def) ? def : app;
  // Parsing with iteratorFlag lets field names and Index, Count and the like become iterator
  // values. In SELECT and SORT BY these read the member that group_SetCurrent published.
  Expr* e = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, iteratorFlag);
  if (joined) Scope_Unjoin(def);
  Scope_SetEnvironment(def, own);
  if (!e) ParserPrint_Error(tok, nullptr, "Expected a expression.");
  return e;
}

// Publishes a member for iterator values. For a collection it also makes the member the
// collection's current instance, so collection expressions read that member too.
void group_SetCurrent(const Group* g, int member, int position, int count) {
  iterState.Member = member;
  iterState.Position = position;
  iterState.Count = count;
  if (g->Kind == GROUP_COLLECTION) Collection_SetCurrent(g->CollectionSlot, member);
}

// Lists, filters, orders and limits the members of a group.
void Group_SelectMembers(const Group* g, GroupPass& pass) {
  // Cleared first, so the early return leaves an empty pass.
  pass.Count = 0;
  if (g->MaxMembers < 1) return;
  const ScriptDeviceServices& devices = ScriptServices_Devices();
  int listed = 0;
  // Device groups list the units of the type definition, only online ones when Online is set.
  // Collection groups list their instances.
  if (g->Kind == GROUP_GFBI)
    listed = devices.FindUnits(g->DevTypeDef, g->Online, pass.Members, 1, 3);
  else if (g->Kind == GROUP_ZEBCOM)
    listed = devices.FindUnits(g->DevTypeDef, g->Online, pass.Members, 6, 6);
  else if (g->Kind == GROUP_COLLECTION)
    listed = Collection_ListInstances(g->CollectionSlot, pass.Members);
  // A negative result becomes an empty pass. A count above the array size is cut to
  // GROUP_MAX_MEMBERS.
  if (listed < 0) listed = 0;
  if (listed > GROUP_MAX_MEMBERS) listed = GROUP_MAX_MEMBERS;
  int kept = 0;
  // Filters in place. kept never passes i, so writing Members[kept] never overwrites an entry not
  // yet read. While filtering, Count is the listed count and Position is the listed index.
  for (int i = 0; i < listed; i++) {
    group_SetCurrent(g, pass.Members[i], i, listed);
    if (!g->Select || Expr_Interpret(g->Select) != 0) pass.Members[kept++] = pass.Members[i];
  }
  // Keys are computed with Position and Count among the kept members only.
  if (g->SortBy) {
    for (int i = 0; i < kept; i++) {
      group_SetCurrent(g, pass.Members[i], i, kept);
      pass.Keys[i] = Expr_Interpret(g->SortBy);
    }
    // Comb sort is not stable, so members with equal keys may change their relative order.
    Group_CombSortByKey(pass.Members, pass.Keys, kept);
  }
  // The limit comes last. For example, 20 listed members, 12 passing SELECT and MAX 8 give Count
  // 8: the 8 lowest keys when SORT BY is given, otherwise the first 8 kept.
  pass.Count = kept < g->MaxMembers ? kept : g->MaxMembers;
}

// Reads one field of one member through the collection module or the device service, depending on
// the group's kind.
double group_MemberValue(const Group* g, int member, int type, int index) {
  double v = 0;
  bool ok = g->Kind == GROUP_COLLECTION ? Collection_GetMemberValue(g->CollectionSlot, member, index, type, &v)
                                        : ScriptServices_Devices().GetDevValue(member, index, type, &v);
  return ok ? v : 0;  // a member that cannot be read counts as 0
}

// Combines n values in x. COUNT returns n even when n is 0. Every other code returns 0 for an
// empty pass.
double group_Aggregate(int code, double* x, int n) {
  if (code == AGG_COUNT) return n;
  if (n == 0) return 0;
  double sum = 0, squares = 0;
  double max = -std::numeric_limits<double>::infinity(), min = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; i++) {
    sum += x[i];
    squares += x[i] * x[i];
    if (x[i] > max) max = x[i];
    if (x[i] < min) min = x[i];
  }
  switch (code) {
    case AGG_MEAN: return sum / n;
    case AGG_SUM: return sum;
    case AGG_MAX: return max;
    case AGG_MIN: return min;
    // Sample standard deviation, dividing by n - 1. For the values 2 and 4: sum 6, squares 20, (20
    // - 36/2)/1 = 2, result about 1.414. With n == 1 it returns 0 instead of dividing by zero.
    case AGG_STD: return n == 1 ? 0 : sqrt((squares - sum * sum / n) / (n - 1));
    default: break;
  }
  // Only the quantile codes reach this point. x is sorted in place, and the caller passes
  // pass.Keys.
  Statbuff_CombSort(x, n);
  switch (code) {
    case AGG_MEDIAN: return Statbuff_SortedQuantile(x, n, STATBUFF_MEDIAN);
    case AGG_Q1: return Statbuff_SortedQuantile(x, n, STATBUFF_Q1);
    case AGG_Q3: return Statbuff_SortedQuantile(x, n, STATBUFF_Q3);
    case AGG_IQMEAN: return Statbuff_SortedQuantile(x, n, STATBUFF_IQMEAN);
    default: break;
  }
  // Reached only for a code outside GroupAggregate.
  Script_InternalError("Internal error in Group_ExprVal_Interpret: unknown ExprType!");
  return 0;
}

// The group named by the committed GROUP identifier (application, group index), or none after a
// reported error.
Group* group_Compiled(Tokenizer* tok, int appIndex, int groupIndex, const char* operation) {
  char line[96];
  // Binding succeeds only for groups of the application now being compiled in this thread.
  if (appIndex != groupCompile.AppIndex) {
    snprintf(line, sizeof line, "Internal error in %s, could not find application.", operation);
    ParserPrint_Error(tok, nullptr, line);
    return nullptr;
  }
  // Fails on an index out of range and on a freed group, whose slot Group_Free cleared.
  if (groupIndex < 0 || groupIndex >= static_cast<int>(groupCompile.Groups.size()) ||
      !group_Valid(groupCompile.Groups[groupIndex])) {
    snprintf(line, sizeof line, "Internal error in %s, could not find group.", operation);
    ParserPrint_Error(tok, nullptr, line);
    return nullptr;
  }
  return groupCompile.Groups[groupIndex];
}

// The peeked token as a GROUP name (peek still open): its application and group index.
bool group_PeekGroup(Tokenizer* tok, Scope* scope, int* appIndex, int* groupIndex) {
  // On success the peek stays open and the caller must accept it. On failure the peek is rejected.
  int kind, type, v3;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (token && kind == TOKEN_NAME && Scope_FindIdentifier(scope, token, &type, appIndex, groupIndex, &v3) &&
      type == groupType)
    return true;
  Tokenizer_Reject(tok);
  return false;
}

// The identifier type of a device-definition field, 0 when the name is no field of that kind.
int group_DeviceField(Scope* scope, const char* name, int* index, bool parameterOrPrivateOnly) {
  // Parameter and private fields always count. Public fields count only when
  // parameterOrPrivateOnly is false. A type of 0 or below is treated as not found.
  int type, v2, v3;
  if (!name || !Scope_FindIdentifier(scope, name, &type, index, &v2, &v3) || type <= 0) return 0;
  const ScriptDeviceServices& d = ScriptServices_Devices();
  if (type == d.GetParameterKind() || type == d.GetPrivateKind()) return type;
  return !parameterOrPrivateOnly && type == d.GetPublicKind() ? type : 0;
}

}  // namespace

const char* Group_GetName(Group* group) { return group_Valid(group) ? group->Name : nullptr; }
int Group_GetIdentifierType() { return groupType; }
int Group_GetIteratorContextFlag() { return iteratorFlag; }

// Returns 0 without freeing an invalid group. Otherwise it returns the product of the destroy
// results: 1 only if every destroy gave 1. Clearing the groupCompile slots makes later binding to
// this group fail.
int Group_Free(Group* g) {
  if (!group_Valid(g)) return 0;
  int result = 1;
  if (g->Select) result *= Expr_Destroy(g->Select);
  if (g->SortBy) result *= Expr_Destroy(g->SortBy);
  for (int i = 0; i < g->IteratorCount; i++) result *= Statement_Destroy(g->Iterators[i].Statements);
  for (auto& c : groupCompile.Groups)
    if (c == g) c = nullptr;
  g->StructID = 0;
  free(g);
  return result;
}

// Each pass shrinks the gap to 10/13, with 9 and 10 raised to 11, and the sort stops after a gap-1
// pass with no swap. For n = 20 the gaps run 15, 11, 8, 6, 4, 3, 2, 1. For n of 0 or 1 the gap
// becomes 1, no pair is compared, and the sort ends at once.
void Group_CombSortByKey(int* members, double* keys, int n) {
  int gap = n;
  bool swapped = true;
  while (gap > 1 || swapped) {
    gap = gap * 10 / 13;
    if (gap == 0) gap = 1;
    if (gap == 9 || gap == 10) gap = 11;
    swapped = false;
    for (int i = 0; i + gap < n; i++) {
      if (keys[i] > keys[i + gap]) {
        std::swap(keys[i], keys[i + gap]);
        std::swap(members[i], members[i + gap]);
        swapped = true;
      }
    }
  }
}

// Grammar: GROUP name OF [MAX n] kind … SELECT [ONLINE] (ALL | expr) [SORT BY expr] {ITERATOR name
// BEGIN statements END ;} END ;. If the next token is not GROUP, it returns none without
// consuming. After that, every failure reports an error and frees the partial group. The unnamed
// int is the context flags.
Group* Group_Parse(Tokenizer* tok, Scope* scope, int, int appIndex, int groupIndex) {
  if (!group_PeekIs(tok, "GROUP")) return nullptr;
  Accept_Keyword(tok, "GROUP");
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return nullptr;
  // calloc leaves Kind 0, no Select or SortBy, Online 0 and IteratorCount 0.
  auto* g = static_cast<Group*>(calloc(1, sizeof(Group)));
  if (!g) {
    ParserPrint_Error(tok, token, "Out of memory when creating group.");
    return nullptr;
  }
  g->StructID = GROUP_STRUCT_ID;
  group_CopyName(g->Name, token);
  g->MaxMembers = GROUP_MAX_MEMBERS;
  // Frees the partial group, including any expressions and iterator bodies already parsed.
  auto fail = [&] {
    Group_Free(g);
    return nullptr;
  };
  if (!Accept_Keyword(tok, "OF")) return fail();
  if (group_PeekIs(tok, "MAX")) {
    Accept_Keyword(tok, "MAX");
    if (!Accept_Integer(tok, &g->MaxMembers)) return fail();
    if (g->MaxMembers <= 0) {
      ParserPrint_Error(tok, tok->Token, "Max members must be one or more.");
      return fail();
    }
  }
  int kind;
  char word[TOKENIZER_TOKEN_SIZE];
  // Copied because the next token read reuses the tokenizer's buffer.
  snprintf(word, sizeof word, "%s", Tokenizer_GetToken(tok, &kind));
  const ScriptDeviceServices& devices = ScriptServices_Devices();
  if (!strcmp(word, "INTERFACE") || !strcmp(word, "OBJECT") || !strcmp(word, "TORVANESHARE")) {
    // Kinds without a definition scope: they never compile.
    g->Kind = !strcmp(word, "INTERFACE") ? GROUP_INTERFACE : !strcmp(word, "OBJECT") ? GROUP_OBJECT : GROUP_TORVANESHARE;
    if (!Accept_Name(tok, scope, &token)) return fail();
  } else if (!strcmp(word, "GFBI") || !strcmp(word, "ZEBCOM")) {
    g->Kind = !strcmp(word, "GFBI") ? GROUP_GFBI : GROUP_ZEBCOM;
    const char* typeId = Tokenizer_GetToken(tok, &kind);
    // A negative result means the type id names no known device type definition.
    if ((g->DevTypeDef = devices.FindDevTypeDef(typeId)) < 0) {
      ParserPrint_Error(tok, typeId,
                        g->Kind == GROUP_GFBI ? "Expected a IOUnit of type GFBI." : "Expected a IOUnit of type ZEBCOM.");
      return fail();
    }
  } else if (!strcmp(word, "COLLECTION")) {
    g->Kind = GROUP_COLLECTION;
    if ((g->CollectionSlot = Accept_IdentifierOfType(tok, scope, Collection_GetIdentifierType())) < 0) return fail();
    if (!Collection_Get(g->CollectionSlot)) {
      ParserPrint_Error(tok, tok->Token, "Internal error in Group_Parse, Collection not found.");
      return fail();
    }
  } else {
    ParserPrint_Error(tok, word, "Expected GFBI, ZEBCOM or other group type keyword.");
    return fail();
  }
  Scope* def = group_DefinitionScope(g);
  if (!def) {
    ParserPrint_Error(tok, tok->Token, "No scope for unit found.");
    return fail();
  }

  if (!Accept_Keyword(tok, "SELECT")) return fail();
  if (group_PeekIs(tok, "ONLINE")) {
    Accept_Keyword(tok, "ONLINE");
    g->Online = 1;
  }
  // ALL leaves Select empty, so every listed member is kept.
  if (group_PeekIs(tok, "ALL")) {
    Accept_Keyword(tok, "ALL");
  } else if (!(g->Online && group_PeekIs(tok, "ITERATOR"))) {
    // The filter sees the definition's names ahead of the application's.
    if (!(g->Select = group_ParseInDefinition(tok, def, scope))) return fail();
  }
  if (group_PeekIs(tok, "SORT")) {
    if (!Accept_Keyword(tok, "SORT") || !Accept_Keyword(tok, "BY")) return fail();
    // No application scope is given, so the sort key uses only definition names and iterator
    // values.
    if (!(g->SortBy = group_ParseInDefinition(tok, def, nullptr))) return fail();
  }

  while (group_PeekIs(tok, "ITERATOR")) {
    Accept_Keyword(tok, "ITERATOR");
    if (!Accept_Name(tok, scope, &token)) return fail();
    if (g->IteratorCount >= GROUP_MAX_ITERATORS) {
      ParserPrint_Error(tok, token, "Too many iterators in group.");
      return fail();
    }
    GroupIterator& it = g->Iterators[g->IteratorCount];
    group_CopyName(it.Name, token);
    // Copied to its own buffer, up to 63 characters, because parsing the body reuses the token
    // buffer.
    char name[64];
    snprintf(name, sizeof name, "%s", token);
    if (!Accept_Keyword(tok, "BEGIN")) return fail();
    // The body sees the application's names, then the definition's.
    bool joined = Scope_Join(scope, def) == 1;
    // Parsing with iteratorFlag allows field assignments and iterator values and makes a nested
    // CALL an error.
    it.Statements = Statement_Parse(tok, scope, iteratorFlag);
    if (joined) Scope_Unjoin(scope);
    // Counted before the error checks so that fail() also destroys this body.
    if (it.Statements) g->IteratorCount++;
    if (Tokenizer_GetError(tok)) return fail();
    if (!it.Statements) {
      ParserPrint_Error(tok, nullptr, "Expected a statement.");
      return fail();
    }
    if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";")) return fail();
    // The iterator name is added after its body, under this application and group index, so
    // Group_CallParse can check where it belongs. The body itself cannot name it.
    if (!Scope_AddIdentifier(scope, name, iteratorType, appIndex, groupIndex, g->IteratorCount - 1)) {
      ParserPrint_Error(tok, name, "Out of memory when creating group.");
      return fail();
    }
  }
  if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";")) return fail();

  // Group index 0, or a group of another application, starts a fresh table. The table then lasts
  // until the next such reset.
  if (groupIndex == 0 || appIndex != groupCompile.AppIndex) groupCompile = {appIndex, {}};
  // A negative group index is not recorded, so no aggregate or call can bind to that group.
  if (groupIndex >= 0) {
    if (static_cast<int>(groupCompile.Groups.size()) <= groupIndex) groupCompile.Groups.resize(groupIndex + 1);
    groupCompile.Groups[groupIndex] = g;
  }
  return g;
}

// Parses group.COUNT or group.field.WORD. It returns none without consuming when the next token is
// not a group name. Once the name is taken, each failure reports an error.
Expr* Group_ExprParse(Tokenizer* tok, Scope* scope, int, int) {
  int appIndex, groupIndex;
  if (!group_PeekGroup(tok, scope, &appIndex, &groupIndex)) return nullptr;
  Tokenizer_Accept(tok);
  Group* g = group_Compiled(tok, appIndex, groupIndex, "Group_ExprParse");
  if (!g || !Accept_Keyword(tok, ".")) return nullptr;
  // Defaults serve group.COUNT: code AGG_COUNT and field 0.
  int kind, memberType = 0, memberIndex = 0, code = AGG_COUNT;
  char word[TOKENIZER_TOKEN_SIZE];
  snprintf(word, sizeof word, "%s", Tokenizer_GetToken(tok, &kind));
  if (strcmp(word, "COUNT") != 0) {
    if (g->Kind == GROUP_COLLECTION && !Collection_Get(g->CollectionSlot)) {
      ParserPrint_Error(tok, word, "Internal error in Group_Parse, Collection not found.");
      return nullptr;
    }
    Scope* def = group_DefinitionScope(g);
    int v2, v3;
    if (!def || !Scope_FindIdentifier(def, word, &memberType, &memberIndex, &v2, &v3)) {
      ParserPrint_Error(tok, word, "Expected a identifier from the definition.");
      return nullptr;
    }
    // For a collection the field must be a collection member type. For devices it must be a
    // parameter, public or private field.
    if (g->Kind == GROUP_COLLECTION ? !Collection_IsMemberType(memberType)
                                    : !group_DeviceField(def, word, &v2, false)) {
      ParserPrint_Error(tok, word,
                        g->Kind == GROUP_COLLECTION
                            ? "In this context you may only access INPUT, OUTPUT or PRIVATE identifiers of the "
                              "COLLECTION TYPEID."
                            : "In this context you may only access the parameter, public or private fields.");
      return nullptr;
    }
    if (!Accept_Keyword(tok, ".")) return nullptr;
    snprintf(word, sizeof word, "%s", Tokenizer_GetToken(tok, &kind));
    // The search stops before COUNT, so field.COUNT is rejected as an unknown keyword. Only
    // group.COUNT counts.
    for (code = 0; code < AGG_COUNT && strcmp(aggregateWords[code], word) != 0; code++) {
    }
    if (code == AGG_COUNT) {
      ParserPrint_Error(tok, word, "Unknown keyword in this context.");
      return nullptr;
    }
  }
  auto* n = static_cast<AggregateNode*>(ParserPrint_NodeAlloc(tok, sizeof(AggregateNode)));
  if (!n) {
    ParserPrint_Error(tok, word, "Internal error in Group_ExprParse, out of memory.");
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = aggregateKind;
  n->AppIndex = appIndex;
  n->GroupIndex = groupIndex;
  n->MemberType = memberType;
  n->MemberIndex = memberIndex;
  n->Code = code;
  n->Target = g;
  return n;
}

// Builds a fresh member pass on every evaluation, with iterState saved and put back around it. For
// COUNT no field is read. Otherwise each member is published before its value is read, so
// collection reads see that instance.
double Group_ExprVal_Interpret(Expr* e) {
  auto* n = Script_ExprNode<AggregateNode>(e, aggregateKind, "Group_ExprVal_Interpret");
  if (!n) return 0;
  Group* g = n->Target;
  if (!group_Valid(g)) {
    Script_InternalError("Internal error in Group_ExprVal_Interpret: no group or broken group!");
    return 0;
  }
  GroupIterSave save;
  GroupPass pass;
  Group_SelectMembers(g, pass);
  if (n->Code != AGG_COUNT)
    for (int i = 0; i < pass.Count; i++) {
      group_SetCurrent(g, pass.Members[i], i, pass.Count);
      pass.Keys[i] = group_MemberValue(g, pass.Members[i], n->MemberType, n->MemberIndex);
    }
  // The values sit in pass.Keys, and the quantile codes sort them in place.
  return group_Aggregate(n->Code, pass.Keys, pass.Count);
}

int Group_ScriptExprVal_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, aggregateKind, __func__); }

int Group_ExprVal_Size(Expr* e) { return Script_ExprSize<AggregateNode>(e, aggregateKind, __func__); }

// Matches only in iterator contexts: bodies, SELECT and SORT BY. The words Index, Count and the
// others are compared exactly and take precedence over a field of the same name. Any other name
// must be a parameter, public or private field of the scope.
Expr* Group_Iterator_ExprParse(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  if (!iteratorFlag || !(contextFlags & iteratorFlag)) return nullptr;
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  int type = ITER_FIELD, fieldType = 0, fieldIndex = 0;
  for (int i = ITER_INDEX; i <= ITER_DEVINDEX && token && kind == TOKEN_NAME; i++)
    if (strcmp(token, iteratorWords[i]) == 0) type = i;
  if (type == ITER_FIELD && !(token && kind == TOKEN_NAME && (fieldType = group_DeviceField(scope, token, &fieldIndex, false)))) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  auto* n = static_cast<IteratorValueNode*>(ParserPrint_NodeAlloc(tok, sizeof(IteratorValueNode)));
  if (!n) {
    // A failed allocation only sets the tokenizer error; nothing is printed.
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = iteratorExprKind;
  n->MemberType = fieldType;
  n->MemberIndex = fieldIndex;
  n->IExprType = type;
  return n;
}

// Reads only the thread's iterState, so it gives the member that the innermost running pass
// published.
double Group_Iterator_ExprVal_Interpret(Expr* e) {
  auto* n = Script_ExprNode<IteratorValueNode>(e, iteratorExprKind, "Group_Iterator_ExprVal_Interpret");
  if (!n) return 0;
  const GroupIterState& s = iterState;
  const ScriptDeviceServices& devices = ScriptServices_Devices();
  switch (n->IExprType) {
    case ITER_INDEX: return s.Position;
    case ITER_COUNT: return s.Count;
    case ITER_STATUS: return devices.GetCommStatus(s.Member);
    // First and Last give 1 or 0. With Count 5, Last is 1 only at Position 4.
    case ITER_FIRST: return s.Position == 0;
    case ITER_LAST: return s.Position == s.Count - 1;
    case ITER_DEVINDEX: return s.Member;
    case ITER_FIELD: {
      // Private fields are read straight from the member's value array by index. Other kinds go
      // through GetDevValue and read as 0 when that fails.
      if (n->MemberType == devices.GetPrivateKind()) {
        double* values = devices.GetPrivateValues(s.Member);
        return values ? values[n->MemberIndex] : 0;
      }
      double v = 0;
      return devices.GetDevValue(s.Member, n->MemberIndex, n->MemberType, &v) ? v : 0;
    }
    default: {
      char line[96];
      snprintf(line, sizeof line, "Internal error in Group_Iterator_ExprVal_Interpret: Unknown Expr->IExprType %i!",
               n->IExprType);
      Script_InternalError(line);
      return 0;
    }
  }
}

int Group_Iterator_ExprVal_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, iteratorExprKind, __func__); }

int Group_Iterator_ExprVal_Size(Expr* e) { return Script_ExprSize<IteratorValueNode>(e, iteratorExprKind, __func__); }

// Parses CALL ( group . iterator ) ;. CALL, the parenthesis and the group name are peeked and then
// committed by one accept. A mismatch rejects them, leaving the input for other statement kinds.
Statement* Group_CallParse(Tokenizer* tok, Scope* scope, int contextFlags) {
  int kind;
  char call[TOKENIZER_TOKEN_SIZE];
  snprintf(call, sizeof call, "%s", Tokenizer_PeekToken(tok, &kind));
  if (strcmp(call, "CALL") != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  // Inside an iterator body CALL is an error. The peek is rejected before the error is reported.
  if (iteratorFlag && (contextFlags & iteratorFlag)) {
    Tokenizer_Reject(tok);
    ParserPrint_Error(tok, call, "Not allowed to CALL iterator in iterator!");
    return nullptr;
  }
  const char* paren = Tokenizer_PeekToken(tok, &kind);
  int appIndex, groupIndex;
  if (!paren || strcmp(paren, "(") != 0 || !group_PeekGroup(tok, scope, &appIndex, &groupIndex)) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  Group* g = group_Compiled(tok, appIndex, groupIndex, "Group_CallParse");
  if (!g || !Accept_Keyword(tok, ".")) return nullptr;
  const char* name = Tokenizer_GetToken(tok, &kind);
  // The iterator must be registered under the same application and group as the named group, as
  // Group_Parse recorded them.
  int type, iterApp, iterGroup, iterIndex;
  if (kind != TOKEN_NAME || !Scope_FindIdentifier(scope, name, &type, &iterApp, &iterGroup, &iterIndex) ||
      type != iteratorType) {
    ParserPrint_Error(tok, name, "Expected a iterator!");
    return nullptr;
  }
  if (iterApp != appIndex) {
    ParserPrint_Error(tok, name, "Group and iterator from different apps!");
    return nullptr;
  }
  if (iterGroup != groupIndex) {
    ParserPrint_Error(tok, name, "Iterator from wrong group!");
    return nullptr;
  }
  if (!Accept_Keyword(tok, ")") || !Accept_Keyword(tok, ";")) return nullptr;
  auto* n = static_cast<CallNode*>(ParserPrint_NodeAlloc(tok, sizeof(CallNode)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = callKind;
  n->AppIndex = appIndex;
  n->GroupIndex = groupIndex;
  n->IteratorIndex = iterIndex;
  n->Target = g;
  return n;
}

// Returns 1 after running the body once for each selected member, even when there are none. It
// returns 0 on a broken node, group or iterator index, or when calls are nested too deeply.
int Group_Interpret(Statement* s) {
  auto* n = Script_StatementNode<CallNode>(s, callKind, "Group_Interpret");
  if (!n) return 0;
  Group* g = n->Target;
  if (!group_Valid(g)) {
    Script_InternalError("Invalid group in Group_Interpret!");
    return 0;
  }
  if (n->IteratorIndex < 0 || n->IteratorIndex >= g->IteratorCount) {
    Script_InternalError("Invalid iterator index in Group_Interpert!");
    return 0;
  }
  // Sixteen nested calls of about 12 KB each bound the stack these passes use.
  if (groupCallDepth >= GROUP_MAX_CALL_DEPTH) {
    Script_InternalError("Internal error in Group_Interpret: Group calls nested too deeply!");
    return 0;
  }
  // The guard lowers the depth again on every return.
  struct CallDepth {
    CallDepth() { groupCallDepth++; }
    ~CallDepth() { groupCallDepth--; }
  } depth;
  // Built after the depth guard, so it is destroyed first: the state is put back before the depth
  // drops.
  GroupIterSave save;
  GroupPass pass;
  Group_SelectMembers(g, pass);
  // The loop runs on its own counter: whatever a body does to the shared state (an aggregate, a
  // group call in a subroutine), the next member is set again before the body runs.
  for (int i = 0; i < pass.Count; i++) {
    group_SetCurrent(g, pass.Members[i], i, pass.Count);
    Statement_Interpret(g->Iterators[n->IteratorIndex].Statements);  // a stop ends only this member's run
  }
  return 1;
}

int Group_Destroy(Statement* s) { return Script_DestroyStatement<CallNode>(s, callKind, __func__); }

int Group_Size(Statement* s) { return Script_StatementSize<CallNode>(s, callKind, __func__); }

// Matches only in iterator contexts. The target must be a parameter or private field; public
// fields are not assignable. The name is copied before the accept because the token buffer is
// reused. If the assigned value fails to parse, the node is freed.
Statement* Group_Iterator_StatementParse(Tokenizer* tok, Scope* scope, int contextFlags) {
  if (!iteratorFlag || !(contextFlags & iteratorFlag)) return nullptr;
  int kind, fieldIndex = 0;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  int fieldType = kind == TOKEN_NAME ? group_DeviceField(scope, token, &fieldIndex, true) : 0;
  if (!fieldType) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  char name[TOKENIZER_TOKEN_SIZE];
  snprintf(name, sizeof name, "%s", token);
  Tokenizer_Accept(tok);
  auto* n = static_cast<IteratorAssignNode*>(ParserPrint_NodeAlloc(tok, sizeof(IteratorAssignNode)));
  if (!n) {
    ParserPrint_Error(tok, name, "Could not allocate memory for statement in Group_Iterator_StatementParse!");
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = iteratorStatementKind;
  n->FieldType = fieldType;
  n->FieldIndex = fieldIndex;
  if (Statement_ParseAssignedValue(tok, scope, contextFlags, name, &n->Value)) return n;
  ParserPrint_NodeFree(n);
  return nullptr;
}

// The value is computed first, then written to the current member. A private field is written into
// the member's array, giving 0 when the member has none. Any other field goes both to the
// connection output and to the device value under the same index.
int Group_Iterator_Interpret(Statement* s) {
  auto* n = Script_StatementNode<IteratorAssignNode>(s, iteratorStatementKind, "Group_Iterator_Interpret");
  if (!n) return 0;
  const ScriptDeviceServices& devices = ScriptServices_Devices();
  double v = Expr_Interpret(n->Value);
  int unit = iterState.Member;
  if (n->FieldType == devices.GetPrivateKind()) {
    double* values = devices.GetPrivateValues(unit);
    if (!values) return 0;
    values[n->FieldIndex] = v;
    return 1;
  }
  devices.SetOutputByConnection(unit, n->FieldIndex, v);
  devices.SetDevValue(unit, n->FieldIndex, n->FieldType, v);
  return 1;
}

// Destroying the node also destroys its value expression.
int Group_Iterator_Destroy(Statement* s) {
  return Script_DestroyStatement<IteratorAssignNode>(s, iteratorStatementKind, __func__,
                                                     [](IteratorAssignNode* n) { return Expr_Destroy(n->Value); });
}

int Group_Iterator_Size(Statement* s) {
  return Script_StatementSize<IteratorAssignNode>(
      s, iteratorStatementKind, __func__,
      [](IteratorAssignNode* n) { return static_cast<int>(sizeof(IteratorAssignNode)) + Expr_Size(n->Value); });
}

// The reserved words and identifier types are registered once per process. The expression kinds
// are registered on every call, and the iterator expression kind is returned.
int Group_RegisterExprKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* w : {"MEAN", "MAX", "MIN", "STD", "MEDIAN", "Q1", "Q3", "COUNT"}) Script_AddReservedWord(w, 1);
    for (const char* w : {"GROUP", "INTERFACE", "OBJECT", "GFBI", "ZEBCOM", "TORVANESHARE", "SELECT", "ONLINE", "ALL",
                          "SORT", "BY"})
      Script_AddReservedWord(w, 0);
    groupType = IdentifierType_Register("GROUP");
    iteratorType = IdentifierType_Register("GROUP ITERATOR");
  });
  aggregateKind =
      Expr_RegisterKind(Group_ScriptExprVal_Destroy, Group_ExprParse, Group_ExprVal_Interpret, Group_ExprVal_Size);
  return iteratorExprKind = Expr_RegisterKind(Group_Iterator_ExprVal_Destroy, Group_Iterator_ExprParse,
                                              Group_Iterator_ExprVal_Interpret, Group_Iterator_ExprVal_Size);
}

int Group_RegisterStatementKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The flag is created once and handed to the collection module, so collection iterator
    // contexts use the same flag.
    iteratorFlag = Script_NewContextFlag();  // "GROUP PARSE"
    Collection_SetIteratorContextFlag(iteratorFlag);
  });
  iteratorStatementKind = Statement_RegisterKind(Group_Iterator_Destroy, Group_Iterator_StatementParse,
                                                 Group_Iterator_Interpret, Group_Iterator_Size);
  // Returns the group call statement kind; the iterator assignment kind is kept only in
  // iteratorStatementKind.
  return callKind = Statement_RegisterKind(Group_Destroy, Group_CallParse, Group_Interpret, Group_Size);
}

// Aggregate words are returned by code. Iterator words skip slot 0, so i = 0 gives "Index" and i =
// 5 gives "DevIndex". A negative i, and i from 6 up for iterator words, gives none.
const char* Group_Word(ScriptWordList list, int i) {
  if (i < 0) return nullptr;
  if (list == ScriptWordList::GroupAggregate)
    return i < static_cast<int>(std::size(aggregateWords)) ? aggregateWords[i] : nullptr;
  if (list == ScriptWordList::GroupIterator)  // slot 0 is the group's own field
    return i + 1 < static_cast<int>(std::size(iteratorWords)) ? iteratorWords[i + 1] : nullptr;
  return nullptr;
}
