// SELECT texts of read requests and the statements of request items.
#include "PBDBHandler.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "ScriptMemPool.h"

namespace {

static_assert(sizeof(int) == sizeof(int32_t), "indexes are bound as 32-bit integers");

// An SQL text and its bind list, built twice by the same code: first only measured, then
// written into an allocation of exactly that size from the pool, so no piece is ever cut.
// Positions are counted in both passes; values are bound only in the second.
struct pbdbHandler_Sql {
  ScriptMemPool* pool;
  char* buf = nullptr;
  size_t cap = 0, len = 0;
  bool ok = true;
  int position = 0;
  BindItem* binds = nullptr;

  __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf ? buf + len : nullptr, buf ? cap - len : 0, fmt, ap);
    va_end(ap);
    if (n < 0 || (buf && static_cast<size_t>(n) >= cap - len)) ok = false;
    else len += static_cast<size_t>(n);
  }
  // Binds a value and gives its placeholder number.
  int bind(int kind, const void* value, int32_t blobLength = 0) {
    ++position;
    if (buf && ok && !DBInterf_AddBind(pool, &binds, kind, value, blobLength)) ok = false;
    return position;
  }
  bool writing() const { return buf != nullptr; }
  // Runs build() once to measure and once to write; the text, or null.
  template <typename Build>
  const char* make(Build build) {
    build(*this);
    if (!ok) return nullptr;
    buf = static_cast<char*>(ScriptMemPool_Alloc(pool, len + 1));
    if (!buf) return nullptr;
    cap = len + 1;
    len = 0;
    position = 0;
    build(*this);
    return ok ? buf : nullptr;
  }
};

bool pbdbHandler_Stored(const ColumnDef* c) { return c && (c->Storage == PB_STORE_DB || c->Storage == PB_STORE_BOTH); }

// The column's name, or null (which fails the build) when the table does not know the id.
const char* pbdbHandler_Name(const ColumnDef* columns, int id) {
  const ColumnDef* c = ParBank_FindColumnById(columns, id);
  return c && c->Name[0] ? c->Name : nullptr;
}

// ((i BETWEEN ?1 AND ?2) OR i = ?3 OR 0): consecutive indexes fold into ranges of two values.
void pbdbHandler_IndexClause(pbdbHandler_Sql& q, const int* indexes, int count) {
  if (count == 0) return q.put("1");
  if (count == 1) return q.put("i = ?%i", q.bind(PB_VK_INT, &indexes[0]));
  q.put("(");
  for (int start = 0; start < count;) {
    int end = start;
    while (end + 1 < count && indexes[end + 1] - indexes[end] <= 1) ++end;
    if (end == start) {
      q.put("i = ?%i OR ", q.bind(PB_VK_INT, &indexes[start]));
    } else {
      q.put("(i BETWEEN ?%i AND ", q.bind(PB_VK_INT, &indexes[start]));
      q.put("?%i) OR ", q.bind(PB_VK_INT, &indexes[end]));
    }
    start = end + 1;
  }
  q.put("0)");
}

// A LIKE pattern ("%" any run, "_" one character, case-sensitive, no escape) as a GLOB pattern,
// which SQLite compares case-sensitively like the in-memory filter does.
const char* pbdbHandler_LikeToGlob(pbdbHandler_Sql& q, const char* like) {
  if (!q.writing() || !like) return like;
  auto* glob = static_cast<char*>(ScriptMemPool_Alloc(q.pool, strlen(like) * 3 + 1));
  if (!glob) {
    q.ok = false;
    return nullptr;
  }
  char* o = glob;
  for (const char* p = like; *p; ++p) {
    switch (*p) {
      case '%': *o++ = '*'; break;
      case '_': *o++ = '?'; break;
      case '*':
      case '?':
      case '[': *o++ = '['; *o++ = *p; *o++ = ']'; break;
      default: *o++ = *p;
    }
  }
  *o = '\0';
  return glob;
}

void pbdbHandler_Condition(pbdbHandler_Sql& q, const ColumnDef* columns, const GetCondition* c) {
  const char* name = pbdbHandler_Name(columns, c->ColumnId);
  int kind = c->ValueKind;
  if (!name || c->Operator < 0 || c->Operator > PB_OP_BELONGSTO || kind < PB_VK_INT || kind > PB_VK_TEXT) {
    q.ok = false;
    return;
  }
  bool text = kind == PB_VK_TEXT;
  const void* value = text ? static_cast<const void*>(c->Value.Text) : &c->Value;
  static constexpr const char* compare[] = {nullptr, "=", "!=", nullptr, nullptr, nullptr, nullptr, ">", ">=", "<", "<="};
  switch (c->Operator) {
    case 0: return q.put("1");
    case PB_OP_EQUAL:
    case PB_OP_NOTEQUAL:
    case PB_OP_GREATER:
    case PB_OP_GREATEREQUAL:
    case PB_OP_LESS:
    case PB_OP_LESSEQUAL: return q.put("`%s` %s ?%i", name, compare[c->Operator], q.bind(kind, value));
    case PB_OP_INLIST:
    case PB_OP_NOTINLIST: {
      bool in = c->Operator == PB_OP_INLIST;
      if (text || c->ListCount < 1) return q.put(text || in ? "0" : "1");  // an empty list holds nothing
      q.put(in ? "`%s` IN (" : "`%s` NOT IN (", name);
      for (int e = 0; e < c->ListCount; ++e) {
        const void* element = kind == PB_VK_DOUBLE ? static_cast<const void*>(&c->Value.DoubleList[e])
                                                   : static_cast<const void*>(&c->Value.IntList[e]);
        q.put(e ? ",?%i" : "?%i", q.bind(kind, element));
      }
      return q.put(")");
    }
    case PB_OP_BETWEEN:
    case PB_OP_NOTBETWEEN: {
      if (text) return q.put("0");
      int low = q.bind(kind, &c->Value);
      int high = q.bind(kind, &c->Upper);
      return q.put(c->Operator == PB_OP_BETWEEN ? "`%s` BETWEEN ?%i AND ?%i" : "`%s` NOT BETWEEN ?%i AND ?%i", name,
                   low, high);
    }
    case PB_OP_TRUE: return q.put("`%s` != 0", name);
    case PB_OP_FALSE: return q.put("`%s` = 0", name);
    case PB_OP_LIKE:
      // A pattern on a column that lives only in the database must filter here: the in-memory
      // filter never sees that column.
      if (text) return q.put("`%s` GLOB ?%i", name, q.bind(PB_VK_TEXT, pbdbHandler_LikeToGlob(q, c->Value.Text)));
      return q.put("0");
    default:  // EMPTY, NOTEMPTY and BELONGSTO are not evaluated
      return q.put(text ? "1" : "0");
  }
}

}  // namespace

DBRowSet* PBDBHandler_ReadReq(int number, const char* table, const ParsedGetRequest* request, const int* indexes,
                              int count, int* status, ScriptMemPool* pool) {
  if (!table || !request || count < 0 || !status || !pool || (count > 0 && !indexes)) return nullptr;
  const ColumnDef* columns = request->Columns;
  const ColumnDef* key = ParBank_FindColumnById(columns, 1);
  if (!key || !key->Name[0]) return nullptr;

  // The index column first, then the selected fields that live in the table.
  int n = 1;
  for (const SelectedField* f = request->Fields; f; f = f->Next)
    if (f->ColumnId != 1 && pbdbHandler_Stored(ParBank_FindColumnById(columns, f->ColumnId))) ++n;
  auto* kinds = static_cast<int32_t*>(ScriptMemPool_AllocAligned(pool, sizeof(int32_t) * n * 2, alignof(int32_t)));
  if (!kinds) return nullptr;
  int32_t* ids = kinds + n;
  kinds[0] = PB_VK_INT;
  ids[0] = 1;
  int k = 1;
  for (const SelectedField* f = request->Fields; f; f = f->Next) {
    const ColumnDef* c = ParBank_FindColumnById(columns, f->ColumnId);
    if (f->ColumnId == 1 || !pbdbHandler_Stored(c)) continue;
    if (!c->Name[0]) return nullptr;
    kinds[k] = c->ValueKind;
    ids[k++] = f->ColumnId;
  }

  pbdbHandler_Sql q{pool};
  const char* sql = q.make([&](pbdbHandler_Sql& s) {
    s.put("SELECT `%s`", key->Name);
    for (int i = 1; i < n; ++i) s.put(", `%s`", pbdbHandler_Name(columns, ids[i]));
    s.put(" FROM %s WHERE ", table);
    pbdbHandler_IndexClause(s, indexes, count);
    s.put(" AND ");
    if (!request->Conditions) s.put("1");
    for (const GetCondition* c = request->Conditions; c && s.ok; c = c->Next) {
      if (c != request->Conditions) s.put(" AND ");
      pbdbHandler_Condition(s, columns, c);
    }
  });
  if (!sql) return nullptr;
  DBRowSet* set = DBInterf_SelectRows(number, sql, q.binds ? q.binds->First : nullptr, kinds, ids, n, pool, status);
  return *status == DBINTERF_OK ? set : nullptr;
}

namespace {

// Binds a stored value by its column's value kind; false for a kind that has no SQL form.
bool pbdbHandler_BindValue(pbdbHandler_Sql& q, const ColumnDef* c, const PutValue* v, int* position) {
  switch (c->ValueKind) {
    case PB_VK_INT:
    case PB_VK_BOOL: *position = q.bind(c->ValueKind, &v->Value.Int); return true;
    case PB_VK_DOUBLE: *position = q.bind(PB_VK_DOUBLE, &v->Value.Double); return true;
    case PB_VK_TEXT: *position = q.bind(PB_VK_TEXT, v->Value.Text); return true;
    case PB_VK_POINTS: *position = q.bind(PB_VK_POINTS, v->Value.Elements, v->Count * 8); return true;
    case PB_VK_INTARRAY: *position = q.bind(PB_VK_INTARRAY, v->Value.Elements, v->Count * 4); return true;
    default: q.ok = false; return false;
  }
}

// The item's values that go into the table, in list order (the index is the item's own).
const ColumnDef* pbdbHandler_StoredColumn(const PutRequestItem* item, const PutValue* v) {
  if (v->ColumnId == 1) return nullptr;
  const ColumnDef* c = ParBank_FindColumnById(item->Columns, v->ColumnId);
  return pbdbHandler_Stored(c) && c->Name[0] ? c : nullptr;
}

// Row writes come from the bank's own thread and from jobs on threads of their own (a backup or
// restore booking its file resource). Each thread builds its statements in a pool of its own: two
// threads taking and giving back save points in the one request pool would free each other's
// statements half-way (the job's write then failed now and then under load).
ScriptMemPool* pbdbHandler_WritePool() {
  struct Owned {
    ScriptMemPool* Pool = nullptr;
    ~Owned() { ScriptMemPool_Destroy(Pool); }
  };
  static thread_local Owned own;
  if (!own.Pool) own.Pool = ScriptMemPool_CreateRounded(PBREQCOMMON_POOL_SIZE, 4);
  return own.Pool;
}

}  // namespace

int PBDBHandler_WriteReq(int number, const char* table, PutRequestItem* item) {
  if (!table || !item) return -1;
  ScriptMemPool* pool = pbdbHandler_WritePool();
  ScriptMemPoolSave* save = ScriptMemPool_SavePoint(pool);
  if (!save) return -1;
  struct Restore {
    ScriptMemPool* pool;
    ScriptMemPoolSave* save;
    ~Restore() { ScriptMemPool_Restore(pool, save); }
  } restore{pool, save};

  uint32_t verb = item->Verb;
  bool anyStored = false;
  for (const PutValue* v = item->Values; v; v = v->Next) anyStored = anyStored || pbdbHandler_StoredColumn(item, v);
  pbdbHandler_Sql q{pool};
  const char* sql = nullptr;
  switch (verb) {
    case PB_VERB_EDIT:
    case PB_VERB_TEMPLATE_EDIT:
      if (!anyStored) return 0;
      sql = q.make([&](pbdbHandler_Sql& s) {
        s.put("UPDATE %s SET ", table);
        const char* sep = "";
        for (const PutValue* v = item->Values; v && s.ok; v = v->Next) {
          const ColumnDef* c = pbdbHandler_StoredColumn(item, v);
          int position = 0;
          if (!c || !pbdbHandler_BindValue(s, c, v, &position)) continue;
          s.put("%s`%s` = ?%i", sep, c->Name, position);
          sep = ", ";
        }
        s.put(" WHERE i = ?%i", s.bind(PB_VK_INT, &item->Index));
      });
      if (!sql && q.ok) printf("%s: out of memory\n", "PBDBHandler_WriteReq");
      break;
    case PB_VERB_NEW:
    case PB_VERB_RESTORE:
    case PB_VERB_TEMPLATE_NEW:
      sql = q.make([&](pbdbHandler_Sql& s) {
        s.put(verb == PB_VERB_RESTORE ? "INSERT OR REPLACE INTO %s (" : "INSERT INTO %s (", table);
        for (const PutValue* v = item->Values; v; v = v->Next)
          if (const ColumnDef* c = pbdbHandler_StoredColumn(item, v)) s.put("`%s`, ", c->Name);
        s.put("i) VALUES (");
        for (const PutValue* v = item->Values; v && s.ok; v = v->Next) {
          const ColumnDef* c = pbdbHandler_StoredColumn(item, v);
          int position = 0;
          if (c && pbdbHandler_BindValue(s, c, v, &position)) s.put("?%i, ", position);
        }
        s.put("?%i)", s.bind(PB_VK_INT, &item->Index));
      });
      break;
    case PB_VERB_DELETE:
      sql = q.make([&](pbdbHandler_Sql& s) { s.put("DELETE FROM %s WHERE i = ?%i", table, s.bind(PB_VK_INT, &item->Index)); });
      break;
    default:
      return -1;  // CMD has no statement
  }
  if (!sql) return -1;
  return DBInterf_ExecBound(number, sql, q.binds ? q.binds->First : nullptr);
}

int PBDBHandler_GetRowCount(const DBRowSet* set) { return set ? set->RowCount : -1; }

DBRow* PBDBHandler_GetRow(const DBRowSet* set, int n) {
  if (!set || n < 0 || n >= set->RowCount) return nullptr;
  DBRow* row = set->FirstRow;
  for (; row && n > 0; --n) row = row->Next;
  return row;
}

int PBDBHandler_GetRowIndex(const DBRowSet* set, int n) {
  const DBRow* row = PBDBHandler_GetRow(set, n);
  return row ? row->Index : -1;
}

void* PBDBHandler_GetValue(const DBRowSet* set, const DBRow* row, int columnId) {
  if (!set || !row) return nullptr;
  int i = 0;
  for (const DBRowColumn* c = set->FirstColumn; c && i < set->ColumnCount; c = c->Next, ++i)
    if (c->ColumnId == columnId) return row->Values[i];
  return nullptr;
}

void* PBDBHandler_GetRowValue(const DBRowSet* set, int n, int columnId) {
  return PBDBHandler_GetValue(set, PBDBHandler_GetRow(set, n), columnId);
}
