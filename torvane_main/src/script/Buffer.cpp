// BUFFER variables: the declaration, the value expression and the buffer statements.
//
// A buffer is bound while compiling to the variable block (LocalEnvironment) of its routine and
// its index there; the block owns the buffers, so their contents live as long as the compiled
// application and nothing here allocates at run time.
#include "Buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "LIST.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "Statbuff.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "ScriptWords.h"

namespace {

// Each of these stays -1 until its register function runs. buffer_Peek compares scope types
// against bufferType, which is set only once, inside Buffer_RegisterExprKind.
int bufferExprKind = -1, bufferStatementKind = -1;
int bufferType = -1;

// Codes start at 1 so that 0 can mean "no method" from Buffer_StatementMethod. The first seven
// codes match their positions in bufferMethodWords. BUFFER_ASSIGNLIST has no word and is chosen
// only by ":=".
enum BufferMethod { BUFFER_CLEAR = 1, BUFFER_REMOVEFIRST, BUFFER_REMOVELAST, BUFFER_SORT, BUFFER_REVERSE,
                    BUFFER_INSERT, BUFFER_INSERTLAST, BUFFER_ASSIGNLIST };

// A word's position is the code that Buffer_ExprVal_Interpret switches on. For example, "MEDIAN"
// sits at position 8, so it selects case 8, which is Statbuff_Quantile with STATBUFF_MEDIAN. Slot
// 0 is never matched.
constexpr const char* bufferValueWords[] = {"",       "SIZE", "MAXSIZE", "FULL", "MAX",    "MIN",   "MEAN",
                                            "SUM",    "MEDIAN", "Q1",    "Q3",   "IQMEAN", "FIRST", "LAST"};
constexpr const char* bufferMethodWords[] = {"",        "CLEAR",  "REMOVEFIRST", "REMOVELAST",
                                             "SORT",    "REVERSE", "INSERT",     "INSERTLAST"};

// A value expression such as name.MEAN is bound while compiling to its block and its index in that
// block, so a run does no look-up.
struct BufferValueNode : Expr {
  int32_t Index;
  LocalEnvironment* Local;  // borrowed: owned by the routine's executable
  int32_t Code;
};

// Argument is set only for INSERT and INSERTLAST. List and ListCount are set only for a list
// assignment, and List is allocated as a node.
struct BufferStatementNode : Statement {
  int32_t Method;
  int32_t Index;
  LocalEnvironment* Local;
  Expr* Argument;   // INSERT, INSERTLAST
  int32_t ListCount;  // list assignment
  Expr** List;
};

// This is a linear, exact-case search starting at slot 1. A null word, or a word not in the table,
// gives 0.
template <size_t N>
int buffer_WordCode(const char* const (&words)[N], const char* word) {
  for (size_t i = 1; word && i < N; i++)
    if (strcmp(words[i], word) == 0) return static_cast<int>(i);
  return 0;
}

bool buffer_LocalValid(const LocalEnvironment* l) { return l && l->StructID == LOCALENVIRONMENT_STRUCT_ID; }

// The buffer's Statbuff, or none after an internal-error line naming the operation.
Statbuff* buffer_Resolve(LocalEnvironment* local, int index, const char* operation) {
  char line[128];
  if (!buffer_LocalValid(local)) {
    snprintf(line, sizeof line, "Internal error in %s: Environment error!", operation);
    Script_InternalError(line);
    return nullptr;
  }
  // StatBuffCount is set by buffer_FillArray, so the index is checked against the array as it was
  // last rebuilt.
  if (index < 0 || index >= local->StatBuffCount || !local->BuffArray) {
    snprintf(line, sizeof line, "Internal error in %s: Variable index out of range!", operation);
    Script_InternalError(line);
    return nullptr;
  }
  return local->BuffArray[index];
}

// The peek is always given back, so a caller that sees a match still has to accept the word. A
// TOKEN_END token never matches.
bool buffer_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  bool is = token && kind != TOKEN_END && strcmp(token, word) == 0;
  Tokenizer_Reject(tok);
  return is;
}

// The buffer index of the peeked token, the peek still open; -1 with the peek given back when it
// names no buffer.
int buffer_Peek(Tokenizer* tok, Scope* scope) {
  int kind, type, index, v2, v3;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (token && kind == TOKEN_NAME && Scope_FindIdentifier(scope, token, &type, &index, &v2, &v3) &&
      type == bufferType)
    return index;
  Tokenizer_Reject(tok);
  return -1;
}

LocalEnvironment* buffer_CurrentLocal(Scope* scope) {
  Environment* env = Scope_GetEnvironment(scope);
  // The block is reached through the scope's environment. The result is null unless both the
  // environment and the block carry their struct IDs.
  if (!env || env->StructID != ENVIRONMENT_STRUCT_ID || !buffer_LocalValid(env->LocalEnv)) return nullptr;
  return env->LocalEnv;
}

// Builds the index array of the block from its list, in declaration order.
bool buffer_FillArray(LocalEnvironment* local) {
  // calloc asks for at least one slot, so a block with no buffers still gets a non-null array. The
  // copy stops at n entries or when LIST_Next fails, and StatBuffCount is the number actually
  // copied.
  int n = LIST_Length(local->BuffList);
  auto** array = static_cast<Statbuff**>(calloc(n > 0 ? n : 1, sizeof(Statbuff*)));
  if (!array) return false;
  int i = 0;
  if (n > 0 && LIST_First(local->BuffList)) {
    do array[i++] = static_cast<Statbuff*>(LIST_CItem(local->BuffList));
    while (i < n && LIST_Next(local->BuffList));
  }
  // The old array is freed only after the new one is built. If calloc fails, the old array and its
  // count stay in place.
  free(local->BuffArray);
  local->BuffArray = array;
  local->StatBuffCount = i;
  return true;
}

// What a statement owns; a failed part does not fail the statement's destroy.
int buffer_FreeParts(BufferStatementNode* n) {
  // This always gives 1. It also serves as the parts hook of Script_DestroyStatement.
  if (n->Argument) Expr_Destroy(n->Argument);
  for (int i = 0; i < n->ListCount; i++) Expr_Destroy(n->List[i]);
  ParserPrint_NodeFree(n->List);
  return 1;
}

void buffer_FreeStatement(BufferStatementNode* n) {
  buffer_FreeParts(n);
  n->StructID = 0;
  ParserPrint_NodeFree(n);
}

// The values of a list assignment after ":=" "[" up to "]": none on an error (reported).
bool buffer_ParseList(Tokenizer* tok, Scope* scope, int contextFlags, BufferStatementNode* n) {
  // An empty "[]" is accepted and leaves List null with ListCount 0, so running the assignment
  // only clears the buffer.
  if (buffer_PeekIs(tok, "]")) return Accept_Keyword(tok, "]");
  std::vector<Expr*> values;
  // This holds the token after which an expression was expected, so the error names "[" for the
  // first value and "," after that.
  char last[TOKENIZER_TOKEN_SIZE] = "[";
  bool ok = true;
  for (;;) {
    Expr* e = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
    if (!e) {
      ParserPrint_Error(tok, last, "Expected an expression!");
      ok = false;
      break;
    }
    values.push_back(e);
    if (!buffer_PeekIs(tok, ",")) break;
    Accept_Keyword(tok, ",");
    snprintf(last, sizeof last, ",");
  }
  ok = ok && Accept_Keyword(tok, "]");
  // values is never empty here, because the empty list returned above. If the allocation fails,
  // every parsed expression is destroyed and List stays null, so buffer_FreeStatement frees
  // nothing twice.
  if (ok && !(n->List = static_cast<Expr**>(ParserPrint_NodeAlloc(tok, values.size() * sizeof(Expr*))))) {
    Tokenizer_SetError(tok, 1);  // the allocator reported it
    ok = false;
  }
  if (!ok) {
    for (Expr* e : values) Expr_Destroy(e);
    return false;
  }
  // ListCount grows as each pointer is stored, so it always matches the filled part of List.
  for (Expr* e : values) n->List[n->ListCount++] = e;
  return true;
}

}  // namespace

int Buffer_GetIdentifierType() { return bufferType; }
int Buffer_ExprMethod(const char* word) { return buffer_WordCode(bufferValueWords, word); }
int Buffer_StatementMethod(const char* word) { return buffer_WordCode(bufferMethodWords, word); }

// The result is -1 after an error, 0 when no BUFFER keyword follows, and otherwise the number of
// buffers declared before the terminator. A name is checked for reuse only in the local scope.
int Buffer_Declaration_Parse(Tokenizer* tok, Scope* outer, Scope* local, const char* terminator) {
  Environment* env = Scope_GetEnvironment(outer);
  LocalEnvironment* block = env && env->StructID == ENVIRONMENT_STRUCT_ID ? env->LocalEnv : nullptr;
  if (!buffer_LocalValid(block)) {
    ParserPrint_Print("Internal error in Buffer_Declaration_Parse: Environment or LocalEnvironment = NULL or invalid!");
    return -1;
  }
  if (!buffer_PeekIs(tok, "BUFFER")) return 0;
  Accept_Keyword(tok, "BUFFER");
  int count = 0;
  while (!buffer_PeekIs(tok, terminator)) {
    const char* token;
    if (!Accept_Name(tok, outer, &token)) return -1;
    char name[64];
    snprintf(name, sizeof name, "%s", token);
    int type, v1, v2, v3;
    if (Scope_FindIdentifier(local, name, &type, &v1, &v2, &v3)) {
      ParserPrint_Error(tok, name, "Name already in use.");
      return -1;
    }
    int size;
    if (!Accept_Keyword(tok, "OF") || !Accept_Keyword(tok, "MAX") || !Accept_Integer(tok, &size)) return -1;
    // Accepted sizes run from 2 to STATBUFF_MAX_CAPACITY. For example, "x OF MAX 1;" is reported
    // as too small.
    if (size > STATBUFF_MAX_CAPACITY) {
      ParserPrint_Error(tok, name, "Buffer size too large!");
      return -1;
    }
    if (size <= 1) {
      ParserPrint_Error(tok, name, "Buffer size too small!");
      return -1;
    }
    if (!Accept_Keyword(tok, ";")) return -1;
    // The index is the list length before the append, so it equals the buffer's position in the
    // list and in the array built from it. For example, the third buffer of a block gets 2.
    if (!Scope_AddIdentifier(local, name, bufferType, LIST_Length(block->BuffList), 0, 0)) {
      ParserPrint_Print("Internal Error, Scope_AddIdentifier failed in Variable_Declaration_Parse.");
      return -1;
    }
    Statbuff* b = Statbuff_Create(size);
    if (!b || !LIST_Append(block->BuffList, b)) {
      free(b);
      ParserPrint_Print("Out of memory Error, Statbuff_Create failed in Buffer_Declaration_Parse.");
      return -1;
    }
    count++;
  }
  // The array is rebuilt after every BUFFER section, including one that declares nothing.
  if (!buffer_FillArray(block)) {
    ParserPrint_Print("Out of memory Error, calloc failed in Buffer_Declaration_Parse.");
    return -1;
  }
  return count;
}

// The accepted form is name.VALUE. If the name is not a buffer, the result is null and no token is
// taken. If the index is not yet in the block's array, the name is given back after an
// internal-error message.
Expr* Buffer_ExprVal_Parse(Tokenizer* tok, Scope* scope, int, int) {
  int index = buffer_Peek(tok, scope);
  if (index < 0) return nullptr;
  LocalEnvironment* local = buffer_CurrentLocal(scope);
  if (!local || index >= local->StatBuffCount) {
    Tokenizer_Reject(tok);
    ParserPrint_Print(!local ? "Internal error in Buffer_ExprVal_Parse: Environment or LocalEnvironment = NULL or invalid!\n"
                             : "Internal error in Buffer_ExprVal_Parse: E->Index > Env->LocalEnv->StatBuffCount\n");
    return nullptr;
  }
  Tokenizer_Accept(tok);
  // From here on the name has been accepted, so a null result leaves the consumed tokens behind.
  if (!Accept_Keyword(tok, ".")) return nullptr;
  int kind;
  const char* word = Tokenizer_GetToken(tok, &kind);
  int code = Buffer_ExprMethod(word);
  if (!code) {
    ParserPrint_Error(tok, word, "Expected a buffer value!");
    return nullptr;
  }
  auto* n = static_cast<BufferValueNode*>(ParserPrint_NodeAlloc(tok, sizeof(BufferValueNode)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = bufferExprKind;
  n->Index = index;
  n->Local = local;
  n->Code = code;
  return n;
}

// SIZE, MAXSIZE and FULL are returned directly. The other codes go through a Statbuff call that
// must give 0; any other result, and any unknown code, gives the value 0.
double Buffer_ExprVal_Interpret(Expr* e) {
  auto* n = Script_ExprNode<BufferValueNode>(e, bufferExprKind, "Buffer_ExprVal_Interpret");
  if (!n) return 0;
  Statbuff* b = buffer_Resolve(n->Local, n->Index, "Buffer_ExprVal_Interpret");
  if (!b) return 0;
  double v = 0;
  int result = 0;
  switch (n->Code) {
    case 1: return Statbuff_GetInfo(b, STATBUFF_INFO_COUNT);
    case 2: return Statbuff_GetInfo(b, STATBUFF_INFO_CAPACITY);
    case 3: return Statbuff_GetInfo(b, STATBUFF_INFO_FULL);
    case 4: result = Statbuff_Aggregate(b, STATBUFF_MAX, &v); break;
    case 5: result = Statbuff_Aggregate(b, STATBUFF_MIN, &v); break;
    case 6: result = Statbuff_Aggregate(b, STATBUFF_MEAN, &v); break;
    case 7: result = Statbuff_Aggregate(b, STATBUFF_SUM, &v); break;
    case 8: result = Statbuff_Quantile(b, STATBUFF_MEDIAN, &v); break;
    case 9: result = Statbuff_Quantile(b, STATBUFF_Q1, &v); break;
    case 10: result = Statbuff_Quantile(b, STATBUFF_Q3, &v); break;
    case 11: result = Statbuff_Quantile(b, STATBUFF_IQMEAN, &v); break;
    case 12: result = Statbuff_GetFirst(b, &v); break;
    case 13: result = Statbuff_GetLast(b, &v); break;
    default: result = -1;
  }
  return result == 0 ? v : 0;
}

// The value node owns nothing, since Local is borrowed, so destroying it needs no parts hook.
int Buffer_ExprVal_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, bufferExprKind, __func__); }

int Buffer_ExprVal_Size(Expr* e) { return Script_ExprSize<BufferValueNode>(e, bufferExprKind, __func__); }

// There are two forms: "name := [a, b];" and "name.METHOD;". INSERT and INSERTLAST take a
// parenthesised expression, as in "name.INSERT(x);". If the name is not a buffer, nothing is
// consumed.
Statement* Buffer_Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  int index = buffer_Peek(tok, scope);
  if (index < 0) return nullptr;
  LocalEnvironment* local = buffer_CurrentLocal(scope);
  if (!local || index >= local->StatBuffCount) {
    Tokenizer_Reject(tok);
    ParserPrint_Print(!local ? "Internal error in Buffer_Statement_Parse: Environment or LocalEnvironment = NULL or invalid!\n"
                             : "Internal error in Buffer_Statement_Parse: E->Index > Env->LocalEnv->StatBuffCount\n");
    return nullptr;
  }
  Tokenizer_Accept(tok);
  auto* n = static_cast<BufferStatementNode*>(ParserPrint_NodeAlloc(tok, sizeof(BufferStatementNode)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = bufferStatementKind;
  n->Index = index;
  n->Local = local;
  bool ok;
  if (buffer_PeekIs(tok, ":=")) {
    n->Method = BUFFER_ASSIGNLIST;
    ok = Accept_Keyword(tok, ":=") && Accept_Keyword(tok, "[") && buffer_ParseList(tok, scope, contextFlags, n) &&
         Accept_Keyword(tok, ";");
  } else if ((ok = Accept_Keyword(tok, "."))) {
    int kind;
    char word[TOKENIZER_TOKEN_SIZE];
    // The method word is copied locally so the error messages below can still name it after
    // further tokens are read.
    snprintf(word, sizeof word, "%s", Tokenizer_GetToken(tok, &kind));
    n->Method = Buffer_StatementMethod(word);
    if (!n->Method) {
      ParserPrint_Error(tok, word, "Expected a buffer method!");
      ok = false;
    } else if (n->Method == BUFFER_INSERT || n->Method == BUFFER_INSERTLAST) {
      ok = Accept_Keyword(tok, "(");
      if (ok && !(n->Argument = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags))) {
        ParserPrint_Error(tok, word, "Expected an expression!");
        ok = false;
      }
      ok = ok && Accept_Keyword(tok, ")") && Accept_Keyword(tok, ";");
    } else {
      ok = Accept_Keyword(tok, ";");
    }
  }
  // A failed statement is freed with whatever argument or list it already holds.
  if (!ok) {
    buffer_FreeStatement(n);
    return nullptr;
  }
  return n;
}

// Every known method gives 1, whatever the Statbuff calls return. The result is 0 only for a bad
// node, a bad block or index, or an unknown method.
int Buffer_Statement_Interpret(Statement* s) {
  auto* n = Script_StatementNode<BufferStatementNode>(s, bufferStatementKind, "Buffer_Statement_Interpret");
  if (!n) return 0;
  Statbuff* b = buffer_Resolve(n->Local, n->Index, "Buffer_Statement_Interpret");
  if (!b) return 0;
  switch (n->Method) {
    case BUFFER_CLEAR: Statbuff_Clear(b); break;
    // The second argument selects the end: 0 means the first entry and 1 means the last, for both
    // Remove and Insert.
    case BUFFER_REMOVEFIRST: Statbuff_Remove(b, 0); break;
    case BUFFER_REMOVELAST: Statbuff_Remove(b, 1); break;
    case BUFFER_SORT: Statbuff_Sort(b); break;
    case BUFFER_REVERSE: Statbuff_Reverse(b); break;
    case BUFFER_INSERT: Statbuff_Insert(b, 0, Expr_Interpret(n->Argument)); break;
    case BUFFER_INSERTLAST: Statbuff_Insert(b, 1, Expr_Interpret(n->Argument)); break;
    case BUFFER_ASSIGNLIST:
      // Each value is evaluated just before its insert, so a value may read the buffer as it
      // is being refilled.
      Statbuff_Clear(b);
      // Because each value is inserted last, "x := [1, 2, 3];" leaves the buffer holding 1, 2, 3
      // in that order.
      for (int i = 0; i < n->ListCount; i++) Statbuff_Insert(b, 1, Expr_Interpret(n->List[i]));
      break;
    default:
      Script_InternalError("Internal error in Buffer_Statement_Interpret: Statement Code = NULL or invalid!");
      return 0;
  }
  return 1;
}

int Buffer_Statement_Destroy(Statement* s) {
  return Script_DestroyStatement<BufferStatementNode>(s, bufferStatementKind, __func__, buffer_FreeParts);
}

int Buffer_Statement_Size(Statement* s) {
  // The size counts the node, its array of list pointers, and the argument and list expressions.
  return Script_StatementSize<BufferStatementNode>(s, bufferStatementKind, __func__, [](BufferStatementNode* n) {
    int size = sizeof(BufferStatementNode) + n->ListCount * static_cast<int>(sizeof(Expr*));
    if (n->Argument) size += Expr_Size(n->Argument);
    for (int i = 0; i < n->ListCount; i++) size += Expr_Size(n->List[i]);
    return size;
  });
}

int Buffer_RegisterExprKind() {
  static std::once_flag once;
  // The identifier type and the value words are set up only once. The expression kind, however, is
  // registered again on every call, and the latest result is stored.
  std::call_once(once, [] {
    bufferType = IdentifierType_Register("BUFFER");
    for (const char* w : {"MEAN", "MAX", "MIN", "SUM", "FIRST", "LAST", "MEDIAN", "Q1", "Q3", "IQMEAN", "SIZE",
                          "MAXSIZE", "FULL"})
      Script_AddReservedWord(w, 1);
  });
  return bufferExprKind =
             Expr_RegisterKind(Buffer_ExprVal_Destroy, Buffer_ExprVal_Parse, Buffer_ExprVal_Interpret, Buffer_ExprVal_Size);
}

int Buffer_RegisterStatementKind() {
  // The statement kind and its reserved words are registered again on every call, and the kind
  // returned by the latest call is stored.
  bufferStatementKind = Statement_RegisterKind(Buffer_Statement_Destroy, Buffer_Statement_Parse,
                                               Buffer_Statement_Interpret, Buffer_Statement_Size);
  for (const char* w : {"BUFFER", "OF", "MAXSIZE", "CLEAR", "REMOVEFIRST", "REMOVELAST", "SORT", "REVERSE", "INSERT",
                        "INSERTLAST"})
    Script_AddReservedWord(w, 1);
  return bufferStatementKind;
}

// i counts only the real words. For example, i = 0 gives "SIZE" for BufferValue and "CLEAR" for
// BufferMethod; past the end of a table, or for another list, the result is null.
const char* Buffer_Word(ScriptWordList list, int i) {  // slot 0 of both tables is "none"
  if (i < 0) return nullptr;
  if (list == ScriptWordList::BufferValue)
    return i + 1 < static_cast<int>(std::size(bufferValueWords)) ? bufferValueWords[i + 1] : nullptr;
  if (list == ScriptWordList::BufferMethod)
    return i + 1 < static_cast<int>(std::size(bufferMethodWords)) ? bufferMethodWords[i + 1] : nullptr;
  return nullptr;
}
