/*
 * Produces the backup text of one resource row and offers the escaping and appending helpers that
 * type formatters use. System_CommonBackupFunc reads the job's backup mask and template
 * application index, builds a SELECT of the columns the mask picks, and walks the result in
 * column-table order. Plain values are printed directly. Formatted, template-reference and
 * second-stage values go through the type's formatter into a 16 kB scratch area and are then
 * copied out as a line. A language pass then calls the formatter without values for each language
 * column, and every failure records an error text and leaves the output empty.
 */
#include "BackupText.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BackupRestoreState.h"
#include "DBInterf.h"
#include "Log.h"
#include "ParBank.h"

namespace {

constexpr int backupText_QuerySize = 16384;
constexpr int backupText_MaxValueLength = 16303;

// Indexed by a column's ValueKind only to name it in error texts; kinds outside the table print an
// empty name.
constexpr const char* backupText_TypeNames[] = {
    "PBREQPARSER_INT",    "PBREQPARSER_FLOAT",   "PBREQPARSER_BOOL",   "PBREQPARSER_STRING",
    "PBREQPARSER_STRRES", "PBREQPARSER_SHOWRES", "PBREQPARSER_SPECIAL", "PBREQPARSER_ROWCNT",
    "PBREQPARSER_FLOATARRAY", "PBREQPARSER_INTARRAY",
};
constexpr int backupText_TypeCount = sizeof backupText_TypeNames / sizeof backupText_TypeNames[0];

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Columns whose stored value the row's SELECT reads.
bool backupText_Selected(const ColumnDef* c, uint32_t mask) {
  // A column counts when the mask keeps one of its plain, formatted or second-stage bits and its
  // value lives in the database; language-only columns are left to the language pass.
  return (c->Flags & mask & (BACKUP_FLAG_PLAIN | BACKUP_FLAG_FORMATTED | BACKUP_FLAG_SECOND_STAGE)) &&
         (c->Storage == PB_STORE_DB || c->Storage == PB_STORE_BOTH);
}

// Output of one row: lines are appended only when they fit whole with the terminating NUL.
struct BackupOut {
  char* text;
  int capacity;
  int length;
  bool add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    int room = capacity - length;
    if (room <= 0) return false;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text + length, static_cast<size_t>(room), format, ap);
    va_end(ap);
    // A line that does not fit whole is dropped: the NUL goes back to the old length, which stays
    // unchanged. Example: with capacity 10 and length 6, a 4-character line needs 5 bytes and is
    // refused.
    if (n < 0 || n + 1 > room) {
      text[length] = '\0';
      return false;
    }
    length += n;
    return true;
  }
};

bool backupText_ValidEscape(const char* p) {
  switch (*p) {
    case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u':
      // p points after the backslash; the hex test stops at the first non-digit, so a NUL ending
      // the text stops the loop before anything beyond it is read.
      for (int i = 1; i <= 4; i++)
        if (!isxdigit(static_cast<unsigned char>(p[i]))) return false;
      return true;
    default:
      return false;
  }
}

}  // namespace

int Backup_Append(char* out, size_t room, int n, const char* fmt, ...) {
  // A negative n is passed on untouched, so in a chain of calls the first failure survives and
  // nothing more is written.
  if (n < 0) return n;
  if (!out || static_cast<size_t>(n) >= room) return -1;
  const size_t left = room - static_cast<size_t>(n);
  va_list ap;
  va_start(ap, fmt);
  int k = vsnprintf(out + n, left, fmt, ap);
  va_end(ap);
  if (k < 0 || static_cast<size_t>(k) >= left) {
    out[n] = '\0';
    return -1;
  }
  return n + k;
}

int Backup_AppendEscaped(char* out, size_t room, int n, const char* text) {
  if (n < 0) return n;
  if (!out || static_cast<size_t>(n) >= room) return -1;
  // Capped at INT_MAX because the escaper takes its size as int.
  const size_t left = std::min(room - static_cast<size_t>(n), static_cast<size_t>(INT_MAX));
  int k = System_EscapeBackupText(out + n, static_cast<int>(left), text);
  if (k < 0) {
    out[n] = '\0';
    return -1;
  }
  return n + k;
}

int System_GetMaxBackupValueLength() { return backupText_MaxValueLength; }

int System_EscapeBackupText(char* out, int size, const char* text) {
  if (!out || size < 1) return -1;
  int n = 0;
  auto put = [&](const char* s, int len) {
    // One byte is always kept back for the NUL.
    if (n + len > size - 1) return false;
    memcpy(out + n, s, static_cast<size_t>(len));
    n += len;
    return true;
  };
  for (const char* p = text ? text : ""; *p; p++) {
    char buf[8];
    const unsigned char c = static_cast<unsigned char>(*p);
    bool ok;
    if (c == '\\' && backupText_ValidEscape(p + 1)) {
      int len = p[1] == 'u' ? 6 : 2;
      ok = put(p, len);
      p += len - 1;
    } else if (c == '\\' || c == '"') {
      buf[0] = '\\';
      buf[1] = static_cast<char>(c);
      ok = put(buf, 2);
    } else if (c < 0x20) {
      const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
      if (!named) snprintf(buf, sizeof buf, "\\u%04X", c);
      ok = put(named ? named : buf, named ? 2 : 6);
    } else {
      // Bytes from 0x20 up, including those above 0x7f, are copied unchanged.
      ok = put(p, 1);
    }
    if (!ok) {
      // The text stays terminated after the last piece that fitted.
      out[n] = '\0';
      return -1;
    }
  }
  out[n] = '\0';
  return n;
}

int System_CommonBackupFunc(int index, int capacity, char* out, int* length, PBBackupDataFormatter getBackupData,
                            const ColumnDef* columns, const char* table) {
  if (length) *length = 0;
  if (out && capacity > 0) out[0] = '\0';
  // The column walks below start at columns[1] and stop at the first entry whose Id is 0; the
  // first entry itself is only checked for a nonzero Id.
  if (!out || capacity <= 0 || !columns || !columns->Id || !table) return -1;
  std::unique_ptr<char, FreeDeleter> area(static_cast<char*>(calloc(1, BACKUP_FORMATTER_AREA)));
  if (!area) {
    TVLOG_ERROR("Could not allocate 16kB memory for outBuff");
    return -1;
  }
  char* fmt = area.get();
  const uint32_t mask = System_GetBackupMask();
  const int appIndex = System_GetTemplateAppIndex();
  BackupOut o{out, capacity, 0};
  // Leaves the output empty when the row fails.
  auto fail = [&](int rc) {
    out[0] = '\0';
    return rc;
  };

  bool needQuery = false;
  // The query is built only when at least one column is selected; with none, the SELECT list would
  // be empty and the comma trim below would have nothing to remove.
  for (const ColumnDef* c = columns + 1; c->Id; c++)
    needQuery = needQuery || backupText_Selected(c, mask);

  if (needQuery) {
    std::unique_ptr<char, FreeDeleter> query(static_cast<char*>(malloc(backupText_QuerySize)));
    if (!query) {
      TVLOG_ERROR("%s: Could not allocate 16kB memory for query\n", "System_CommonBackupFunc");
      return -1;
    }
    sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
    if (!db) return fail(System_BackupRestoreFail("Could not get the database handler!"));
    BackupOut q{query.get(), backupText_QuerySize, 0};
    bool ok = q.add("SELECT ");
    for (const ColumnDef* c = columns + 1; c->Id && ok; c++)
      if (backupText_Selected(c, mask)) ok = q.add("\"%s\", ", c->Name);
    if (ok) {
      // Drops the comma and space after the last column, and the next add writes over them. For
      // columns a and b the query reads SELECT "a", "b" FROM table WHERE i=index, with the index
      // printed unsigned.
      q.length -= 2;
      ok = q.add(" FROM %s WHERE i=%u", table, static_cast<unsigned>(index));
    }
    if (!ok) return fail(System_BackupRestoreFail("sprintf() returned with error!"));
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, query.get(), -1, &raw, nullptr);
    // The deleter finalizes the statement on every return below.
    std::unique_ptr<sqlite3_stmt, StmtDeleter> st(raw);
    if (rc != SQLITE_OK) return fail(System_BackupRestoreFail("sqlite3_prepare_v2 returned error code: %d!", rc));

    // When no row comes back, no value lines are written; the function still goes on to the
    // language pass and can succeed.
    if (sqlite3_step(st.get()) == SQLITE_ROW) {
      int col = 0;
      for (const ColumnDef* c = columns + 1; c->Id; c++) {
        const uint32_t m = c->Flags & mask;
        if (!backupText_Selected(c, mask)) continue;
        // The counter rises only for selected columns, so it follows the order of the SELECT list.
        const int at = col++;  // every selected column has its place in the row
        const int vk = c->ValueKind;
        const char* typeName = vk >= 0 && vk < backupText_TypeCount ? backupText_TypeNames[vk] : "";
        // Only a column whose mask bits, language bits aside, are exactly the plain bit is printed
        // here; plain together with formatted goes to the formatter branch.
        if ((m & ~(BACKUP_FLAG_LANGUAGE | BACKUP_FLAG_TEMPLATE_LANGUAGE)) == BACKUP_FLAG_PLAIN) {
          if (vk == PB_VK_INT || vk == PB_VK_BOOL) {
            ok = o.add("%s=%d;\n", c->Name, sqlite3_column_int(st.get(), at));
          } else if (vk == PB_VK_DOUBLE) {
            ok = o.add("%s=" BACKUP_DOUBLE_FORMAT ";\n", c->Name, sqlite3_column_double(st.get(), at));
          } else if (vk == PB_VK_TEXT) {
            const unsigned char* t = sqlite3_column_text(st.get(), at);
            if (!t) TVLOG_DEBUG("%s.%s, sqlite3_column_text() returned NULL!", table, c->Name);
            // The escaped text goes to the scratch area first and is then quoted; an escape that
            // does not fit ends as the too-long error.
            if (System_EscapeBackupText(fmt, BACKUP_FORMATTER_AREA, t ? reinterpret_cast<const char*>(t) : "") < 0)
              ok = false;
            else
              ok = o.add("%s=\"%s\";\n", c->Name, fmt);
          } else if (vk >= 4 && vk <= 9) {
            return fail(System_BackupRestoreFail("%s.%s. Value type %s is not supported during normal backup!", table, c->Name,
                                        typeName));
          } else {
            return fail(System_BackupRestoreFail("%s.%s. Unknown value type %u during normal backup!", table, c->Name,
                                        static_cast<unsigned>(vk)));
          }
          if (!ok) return fail(System_BackupRestoreFail("%s.%s, output string to long!", table, c->Name));
        } else if (m & (BACKUP_FLAG_FORMATTED | BACKUP_FLAG_TEMPLATE_REFERENCE)) {
          if (!getBackupData) return fail(System_BackupRestoreFail("%s.%s, getBackupData == NULL!", table, c->Name));
          // The formatter receives the column id with the template-reference bit added whenever
          // the mask keeps that bit.
          const uint32_t id = c->Id | (m & BACKUP_FLAG_TEMPLATE_REFERENCE);
          int r;
          fmt[0] = '\0';
          if (vk == PB_VK_INT || vk == PB_VK_BOOL) {
            int32_t v = sqlite3_column_int(st.get(), at);
            const void* list[1] = {&v};
            r = getBackupData(index, appIndex, id, list, 1, fmt, BACKUP_FORMATTER_AREA);
          } else if (vk == PB_VK_DOUBLE) {
            double v = sqlite3_column_double(st.get(), at);
            const void* list[1] = {&v};
            r = getBackupData(index, appIndex, id, list, 1, fmt, BACKUP_FORMATTER_AREA);
          } else if (vk == PB_VK_TEXT) {
            // The formatter gets the whole text: what it writes is read back as the row's value,
            // so a cut here would come back as a shorter text.
            const unsigned char* t = sqlite3_column_text(st.get(), at);
            const std::string copy = t ? reinterpret_cast<const char*>(t) : "";
            const void* list[1] = {copy.c_str()};
            // For text, the count handed over is the text length in bytes rather than 1.
            r = getBackupData(index, appIndex, id, list, static_cast<int>(copy.size()), fmt, BACKUP_FORMATTER_AREA);
            // Only the text case checks for a full file system, and it raises the job's error
            // level to at least 3 before failing.
            if (r == BACKUP_FILE_SYSTEM_FULL) {
              System_UpdateBackupErrorCode(3);
              return fail(System_BackupRestoreFail("%s.%s, getBackupData() returned error: File system is full!", table, c->Name));
            }
          } else if (vk == PB_VK_POINTS || vk == PB_VK_INTARRAY) {
            const int unit = vk == PB_VK_POINTS ? 8 : 4;
            int bytes = sqlite3_column_bytes(st.get(), at);
            // Example: 24 bytes of points make 3 elements of 8 bytes, while 20 bytes are no whole
            // number and the column gets no line at all, without an error.
            if (bytes % unit) continue;  // not a whole number of elements: left out
            // An empty array is handed over as a null pointer with count 0.
            const void* list[1] = {bytes ? sqlite3_column_blob(st.get(), at) : nullptr};
            r = getBackupData(index, appIndex, id, list, bytes / unit, fmt, BACKUP_FORMATTER_AREA);
          } else if (vk >= 4 && vk <= 7) {
            return fail(System_BackupRestoreFail("%s.%s, Value type %s is not supported during special backup!", table, c->Name,
                                        typeName));
          } else {
            return fail(System_BackupRestoreFail("%s.%s, Unknown value type %u during special backup!", table, c->Name,
                                        static_cast<unsigned>(vk)));
          }
          if (r < 0) return fail(System_BackupRestoreFail("%s.%s, getBackupData() returned error %d!", table, c->Name, r));
          // The formatter's text follows the column name directly; no = or ; is added here.
          if (!o.add("%s%s\n", c->Name, fmt))
            return fail(System_BackupRestoreFail("%s.%s, getBackupData() returned string to long!", table, c->Name));
        } else if (m & BACKUP_FLAG_SECOND_STAGE) {
          if (!getBackupData) return fail(System_BackupRestoreFail("Second stage \\\"%s\\\", getBackupData == NULL!", c->Name));
          // Second-stage values are only ints; any other kind fails the row.
          if (vk != PB_VK_INT) {
            if (vk >= 1 && vk <= 9)
              return fail(System_BackupRestoreFail("%s.%s. Value type %s is not supported during second stage backup!", table,
                                          c->Name, typeName));
            return fail(System_BackupRestoreFail("%s.%s. Unknown value type %u during special backup!", table, c->Name,
                                        static_cast<unsigned>(vk)));
          }
          int32_t v = sqlite3_column_int(st.get(), at);
          fmt[0] = '\0';
          const void* list[1] = {&v};
          int r = getBackupData(index, appIndex, c->Id | BACKUP_FLAG_SECOND_STAGE, list, 1, fmt, BACKUP_FORMATTER_AREA);
          if (r < 0) return fail(System_BackupRestoreFail("Stage2: %s.%s, getBackupData() returned error %d!", table, c->Name, r));
          if (!o.add("%s%s\n", c->Name, fmt))
            return fail(System_BackupRestoreFail("Stage2: %s.%s, getBackupData() returned string to long!", table, c->Name));
        }
      }
    }
  }

  // The language pass runs whether or not the query ran or found a row, and calls the formatter
  // with no values.
  for (const ColumnDef* c = columns + 1; c->Id; c++) {
    const uint32_t m = c->Flags & mask;
    if (!(m & (BACKUP_FLAG_LANGUAGE | BACKUP_FLAG_TEMPLATE_LANGUAGE))) continue;
    if (!getBackupData) return fail(System_BackupRestoreFail("%s.%s. getBackupData == NULL!", table, c->Name));
    fmt[0] = '\0';
    int r = getBackupData(index, appIndex, c->Id | (m & BACKUP_FLAG_TEMPLATE_LANGUAGE), nullptr, 0, fmt, BACKUP_FORMATTER_AREA);
    if (r < 0)
      return fail(System_BackupRestoreFail("%s.%s, \\\"PBREQPARSER_LANGRES_BACKUP\\\", getBackupData() returned error %d !", table,
                                  c->Name, r));
    // A formatter that wrote nothing yields an empty block, so every language column the mask
    // keeps still gets a line.
    if (r == 0) snprintf(fmt, BACKUP_FORMATTER_AREA, "{\n}");
    if (!o.add("%s%s\n", c->Name, fmt)) return fail(System_BackupRestoreFail("%s.%s, output string to long!", table, c->Name));
  }
  // The length is set only here on success; every failure left it at 0 and the output empty.
  if (length) *length = o.length;
  return 0;
}
