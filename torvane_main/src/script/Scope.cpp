// Scopes of identifiers and the identifier-type table.
#include "Scope.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

namespace {

bool scope_Valid(const Scope* s) { return s && s->StructID == SCOPE_STRUCT_ID; }

// A scope's own identifiers by name; the keys are the identifiers' own copies of their names.
using ScopeIndex = std::unordered_map<std::string_view, ScopeIdentifier*>;

ScopeIndex* scope_Index(const Scope* s) { return static_cast<ScopeIndex*>(s->Index); }

// The identifier a name stands for: the first of that name in the scope's own list, else in the
// scope joined to it, and so on down the joins.
ScopeIdentifier* scope_Lookup(Scope* s, const char* name) {
  const std::string_view key(name);
  for (; scope_Valid(s); s = s->Joined) {
    if (const ScopeIndex* index = scope_Index(s)) {
      auto it = index->find(key);
      if (it != index->end()) return it->second;
    }
  }
  return nullptr;
}

// Filled by the node kinds while they register, at start-up, one thread; read-only afterwards.
char identifierTypes[IDENTIFIERTYPE_SLOTS][IDENTIFIERTYPE_NAME_SIZE];
int identifierTypeCount = 0;

// Walks the identifiers reachable from a scope: its own, then those of joined scopes.
template <typename F>
ScopeIdentifier* scope_Walk(Scope* s, F match) {
  for (ScopeIdentifier* id = s->First; id && id->StructID == SCOPEIDENTIFIER_STRUCT_ID; id = id->Next)
    if (match(id)) return id;
  return nullptr;
}

}  // namespace

Scope* Scope_Create() {
  auto* s = static_cast<Scope*>(calloc(1, sizeof(Scope)));
  if (s) s->StructID = SCOPE_STRUCT_ID;
  return s;
}

int Scope_Destroy(Scope* scope) {
  if (!scope_Valid(scope)) return 0;
  // Only this scope's own identifiers: a scope still joined to another must not take the other's
  // identifiers with it.
  ScopeIdentifier* id = scope->First;
  while (id && id->StructID == SCOPEIDENTIFIER_STRUCT_ID) {
    ScopeIdentifier* next = id == scope->Last ? nullptr : id->Next;
    id->StructID = 0;
    free(id->Name);
    free(id);
    id = next;
  }
  delete scope_Index(scope);
  scope->StructID = 0;
  free(scope);
  return 1;
}

int Scope_AddIdentifier(Scope* scope, const char* name, int type, int value1, int value2, int value3) {
  if (!scope_Valid(scope) || !name) return 0;
  auto* id = static_cast<ScopeIdentifier*>(calloc(1, sizeof(ScopeIdentifier)));
  if (!id) return 0;
  if (!(id->Name = strdup(name))) {
    free(id);
    return 0;
  }
  ScopeIndex* index = scope_Index(scope);
  if (!index) scope->Index = index = new (std::nothrow) ScopeIndex;
  if (!index) {
    free(id->Name);
    free(id);
    return 0;
  }
  try {
    index->emplace(std::string_view(id->Name), id);  // a later duplicate stays behind the first
  } catch (const std::bad_alloc&) {
    free(id->Name);
    free(id);
    return 0;
  }
  id->StructID = SCOPEIDENTIFIER_STRUCT_ID;
  id->Type = type;
  id->Value1 = value1;
  id->Value2 = value2;
  id->Value3 = value3;
  if (scope->Last) {
    id->Next = scope->Last->Next;  // keeps a join behind the new identifier
    scope->Last->Next = id;
  } else {
    scope->First = id;
  }
  scope->Last = id;
  scope->Count++;
  return 1;
}

int Scope_FindIdentifier(Scope* scope, const char* name, int* type, int* value1, int* value2, int* value3) {
  if (!scope_Valid(scope) || !name || !type || !value1 || !value2 || !value3) return 0;
  ScopeIdentifier* id = scope_Lookup(scope, name);
  if (!id) return 0;
  *type = id->Type;
  *value1 = id->Value1;
  *value2 = id->Value2;
  *value3 = id->Value3;
  return 1;
}

int Scope_FindName(Scope* scope, const char** name, int type, int value1, int value2, int value3) {
  if (!scope_Valid(scope) || !name) return 0;
  ScopeIdentifier* id = scope_Walk(scope, [&](ScopeIdentifier* i) {
    return i->Type == type && i->Value1 == value1 && i->Value2 == value2 && i->Value3 == value3;
  });
  if (!id) return 0;
  *name = id->Name;
  return 1;
}

int Scope_Join(Scope* scope, Scope* other) {
  if (!scope_Valid(scope) || !scope_Valid(other) || !scope->Last) return 0;
  scope->Last->Next = other->First;
  // An empty scope joins nothing: names it gets later stay out of this one.
  scope->Joined = other->First ? other : nullptr;
  return 1;
}

int Scope_Unjoin(Scope* scope) {
  if (!scope_Valid(scope)) return 0;
  if (scope->Last) scope->Last->Next = nullptr;
  scope->Joined = nullptr;
  return 1;
}

int Scope_SetEnvironment(Scope* scope, Environment* env) {
  if (!scope_Valid(scope)) return 0;
  scope->Env = env;
  return 1;
}

Environment* Scope_GetEnvironment(Scope* scope) { return scope_Valid(scope) ? scope->Env : nullptr; }

int Scope_IsEmpty(Scope* scope) { return !scope_Valid(scope) || !scope->First; }

int Scope_ListIdentifiers(Scope* scope, char* buffer, int size, int plain) {
  if (!buffer || size <= 0) return 0;
  int len = 0;
  // Appends while room is left; the output stops at size - 1 characters.
  auto put = [&](const char* text) {
    while (*text && len < size - 1) buffer[len++] = *text++;
  };
  if (!plain) put("[");
  if (scope_Valid(scope)) {
    bool first = true;
    scope_Walk(scope, [&](ScopeIdentifier* id) {
      if (!first) put(" ,");
      first = false;
      if (plain) {
        put(id->Name);
      } else {
        put("{\"Word\":\"");
        put(id->Name);
        put("\"}");
      }
      return len >= size - 1;
    });
  }
  if (!plain) put("]");
  buffer[len] = '\0';
  return len;
}

int IdentifierType_Register(const char* name) {
  if (identifierTypeCount >= IDENTIFIERTYPE_SLOTS - 1) return -1;
  int n = ++identifierTypeCount;
  snprintf(identifierTypes[n], IDENTIFIERTYPE_NAME_SIZE, "%s", name ? name : "");
  return n;
}

const char* IdentifierType_GetName(int number) {
  if (number < 0 || number > identifierTypeCount) return nullptr;
  return identifierTypes[number];
}
