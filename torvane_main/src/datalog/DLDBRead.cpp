// The reader: the rows of up to 100 logged values between two times, merged on time into text
// rows (JSON objects or separated fields), through a fixed buffer of row slots that is refilled
// as the merge proceeds. Aggregated values come back as the increase since the stored value
// before them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "DLDBInternal.h"
#include "Log.h"

namespace {

// Merge returns dlDbRead_Done when no answered id has a row left, and dlDbRead_More when *next
// holds the time of the next row to render.
constexpr int dlDbRead_Done = 101;
constexpr int dlDbRead_More = 100;

// The request itself carries what each id's binding said when it was prepared.
using dlDbRead_Extra = GetLogsRequest;
// The extra record is the request itself, so writes through x to base_from, valid_from, column and
// db_nr land in r.
dlDbRead_Extra* dlDbRead_ExtraOf(GetLogsRequest* r) { return r; }

// Merge gets this as the first t. SetupWindow writes it into the window's only pending slot, so
// the first merge steps past that slot and forces a fill.
uint32_t dlDbRead_StartMarker(const GetLogsRequest* r) { return r->ascending ? 0 : UINT32_MAX; }
// Written into the first slot of an empty window. It sorts after every real time in the request's
// direction.
uint32_t dlDbRead_NoneMarker(const GetLogsRequest* r) { return r->ascending ? UINT32_MAX : 0; }

// A negative current_id answers all ids together. Otherwise only that one id is answered, and the
// count is 0 when it is past id_count.
void dlDbRead_Range(const GetLogsRequest* r, int* first, int* count) {
  if (r->current_id < 0) {
    *first = 0;
    *count = r->id_count;
  } else {
    *first = r->current_id;
    *count = r->current_id < r->id_count ? 1 : 0;
  }
}

// The row slots are split evenly among the answered ids. With 3 ids each window gets
// DLDB_ROW_SLOTS / 3 slots, rounded down, and the leftover slots go unused.
int dlDbRead_Slice(const GetLogsRequest* r) {
  int first, n;
  dlDbRead_Range(r, &first, &n);
  return n > 0 ? DLDB_ROW_SLOTS / n : DLDB_ROW_SLOTS;
}

// Newest non-NULL value stored in the id's block from valid_from up to, but not including, from.
// It is the base for the first difference of an aggregated id. The result is NaN when the table is
// unknown, there is no handle, there is no such row, or a call fails.
double dlDbRead_PreviousValue(const GetLogsRequest* r, const dlDbRead_Extra* x, int pos, uint32_t from) {
  const char* table = dlDb_TableName(x->db_nr[pos]);
  if (!table || !r->handle) return std::numeric_limits<double>::quiet_NaN();
  char sql[200];
  snprintf(sql, sizeof sql,
           "SELECT col%i FROM %s WHERE logstamp >= ?1 AND logstamp < ?2 AND col%i IS NOT NULL ORDER BY logstamp DESC "
           "LIMIT 1",
           x->column[pos], table, x->column[pos]);
  dlDb_Stmt st;
  double v = std::numeric_limits<double>::quiet_NaN();
  if (st.prepare(r->handle, sql) == SQLITE_OK &&
      sqlite3_bind_int64(st.s, 1, dlDb_Key(r->block[pos], x->valid_from[pos])) == SQLITE_OK &&
      sqlite3_bind_int64(st.s, 2, dlDb_Key(r->block[pos], from)) == SQLITE_OK && sqlite3_step(st.s) == SQLITE_ROW)
    v = sqlite3_column_double(st.s, 0);
  return v;
}

// The later of the request's from, which ContinueGetLogs moves, and the base_from fixed when the
// id was prepared.
uint32_t dlDbRead_EffectiveFrom(const GetLogsRequest* r, const dlDbRead_Extra* x, int pos) {
  return r->from > x->base_from[pos] ? r->from : x->base_from[pos];
}

// ?1 and ?2 are the block-keyed bounds, both inclusive in the statement. ?3 exists only when the
// statement was built with LIMIT. It gets the rows still allowed, clamped at 0, and a failed bind
// is reported as 1.
int dlDbRead_Bind(GetLogsRequest* r, const dlDbRead_Extra* x, int pos) {
  sqlite3_stmt* st = r->statement[pos];
  int rc = sqlite3_bind_int64(st, 1, dlDb_Key(r->block[pos], dlDbRead_EffectiveFrom(r, x, pos)));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, dlDb_Key(r->block[pos], r->to));
  if (rc == SQLITE_OK && sqlite3_bind_parameter_count(st) >= 3) {
    int64_t left = static_cast<int64_t>(r->max_num_rows) - r->rows_emitted;
    if (sqlite3_bind_int64(st, 3, left > 0 ? left : 0) != SQLITE_OK) rc = 1;
  }
  return rc;
}

// The window of pos spans slots [slice*(pos-firstPos), +slice). Ascending aggregated ids keep the
// slot before first as the base for differences. Descending aggregated ids reserve the last slot
// as the carry slot, and NaN there means the slot is empty.
void dlDbRead_SetupWindow(GetLogsRequest* r, const dlDbRead_Extra* x, int pos, int firstPos, int slice) {
  GetLogsWindow& w = r->window[pos];
  w.first = static_cast<uint32_t>(slice * (pos - firstPos));
  w.end = w.first + static_cast<uint32_t>(slice);
  if (r->aggregated[pos]) {
    if (r->ascending) {
      r->rows[w.first] = {0, dlDbRead_PreviousValue(r, x, pos, dlDbRead_EffectiveFrom(r, x, pos))};
      w.first++;
    } else {
      w.end--;
      r->rows[w.end] = {0, std::numeric_limits<double>::quiet_NaN()};
    }
  }
  w.current = w.end - 1;
  r->rows[w.current].logtimestamp = dlDbRead_StartMarker(r);
}

// Reads the next rows of an id into its window (and turns aggregated values into differences).
// exhausted: 0 the statement has more, 1 nothing more, 2 (descending aggregated) the statement is
// done but its oldest row still waits in the carry slot. A statement is never stepped after it
// said done: SQLite would run it again.
void dlDbRead_Fill(GetLogsRequest* r, const dlDbRead_Extra* x, int pos, int firstPos, int slice) {
  GetLogsWindow& w = r->window[pos];
  w.current = w.first;
  if (r->exhausted[pos] == 1) {
    w.end = w.first;
    r->rows[w.first].logtimestamp = dlDbRead_NoneMarker(r);
    return;
  }
  bool aggDesc = r->aggregated[pos] && !r->ascending;
  // Absolute end of this id's slice, including the carry slot. For ascending aggregated ids,
  // rows[w.first-1] is the base slot and is not counted here.
  uint32_t limit = static_cast<uint32_t>(slice * (pos - firstPos) + slice);  // one past the last usable slot
  uint32_t k = w.first;
  // A row carried from the previous fill moves to the front. Its difference still needs the next
  // older row, which this fill reads.
  if (aggDesc && !std::isnan(r->rows[limit - 1].value)) r->rows[k++] = r->rows[limit - 1];
  // exhausted 2 means the statement already reported done, so only the carry row is handled and
  // the statement is not stepped.
  bool done = r->exhausted[pos] == 2;
  while (!done && k < limit) {
    int rc = sqlite3_step(r->statement[pos]);
    if (rc == SQLITE_ROW) {
      // Casting the 64-bit key to uint32 keeps its low 32 bits, the logtimestamp.
      r->rows[k++] = {static_cast<uint32_t>(sqlite3_column_int64(r->statement[pos], 0)),
                      sqlite3_column_double(r->statement[pos], 1)};
      continue;
    }
    done = true;  // finished, or an error that ends this id's fill silently
  }
  if (!aggDesc) {
    if (done) r->exhausted[pos] = 1;
    w.end = k;
    if (k == w.first) r->rows[w.first].logtimestamp = dlDbRead_NoneMarker(r);
    if (r->aggregated[pos] && k > w.first) {
      // The raw newest value is saved before the loop overwrites it, and it becomes the base for
      // the next fill. For example, base 10 and rows 12, 15 give 2, 3 with base 15 afterwards.
      double lastRaw = r->rows[k - 1].value;
      for (uint32_t i = k - 1; i >= w.first; i--) r->rows[i].value -= r->rows[i - 1].value;
      // With no stored value before the range the first difference is NaN. That row is skipped,
      // and if it was the only row, Merge fills again.
      if (std::isnan(r->rows[w.first - 1].value)) w.current = w.first + 1;
      r->rows[w.first - 1].value = lastRaw;
    }
    return;
  }
  // Descending aggregated: the oldest row read needs the one below it; in a full window it waits
  // in the carry slot (the last slot) for the next fill.
  if (k < limit) {
    w.end = k;
    r->rows[k] = {0, dlDbRead_PreviousValue(r, x, pos, dlDbRead_EffectiveFrom(r, x, pos))};
    r->exhausted[pos] = 1;
  } else {
    // The window is full, so the oldest raw row stays in the carry slot and is not shown until the
    // next fill.
    w.end = limit - 1;
    r->exhausted[pos] = done ? 2 : 0;
  }
  // Each row loses the next older one. For example, rows 15, 12 over a base of 10 become 3, 2.
  for (uint32_t i = w.first; i < w.end; i++) r->rows[i].value -= r->rows[i + 1].value;
  // An oldest row with nothing stored below it has a NaN difference and is dropped.
  if (w.end > w.first && std::isnan(r->rows[w.end - 1].value)) w.end--;
  if (w.end == w.first) r->rows[w.first].logtimestamp = dlDbRead_NoneMarker(r);
}

// t is the time rendered last. Each window whose current row is at t advances one row and refills
// when it is used up. Then the earliest (ascending) or latest (descending) current time among all
// ids becomes *next, so ids with rows at that time share one output line.
int dlDbRead_Merge(GetLogsRequest* r, const dlDbRead_Extra* x, uint32_t t, uint32_t* next) {
  int firstPos, n;
  dlDbRead_Range(r, &firstPos, &n);
  int slice = dlDbRead_Slice(r);
  bool any = false;
  uint32_t best = 0;
  for (int pos = firstPos; pos < firstPos + n; pos++) {
    GetLogsWindow& w = r->window[pos];
    if (w.current < w.end && r->rows[w.current].logtimestamp == t) w.current++;
    // Refill until a row is ready or the id has nothing more (an aggregated fill may hold back
    // its first row).
    while (w.current >= w.end && r->exhausted[pos] != 1) dlDbRead_Fill(r, x, pos, firstPos, slice);
    if (w.current >= w.end) continue;
    uint32_t cand = r->rows[w.current].logtimestamp;
    if (!any || (r->ascending ? cand < best : cand > best)) best = cand;
    any = true;
  }
  *next = best;
  return any ? dlDbRead_More : dlDbRead_Done;
}

// "%f" with the trailing zeros and then a trailing "." removed, or a fixed number of decimals.
int dlDbRead_FormatValue(const GetLogsRequest* r, double v, char* out, size_t size) {
  // Only text containing a decimal point is trimmed, so the integer digits stay. For example,
  // 2.500000 becomes "2.5" and 3.000000 becomes "3". The result is -1 when the text does not fit
  // in size.
  int n = r->num_decimals < 0 ? snprintf(out, size, "%f", v) : snprintf(out, size, "%.*f", r->num_decimals, v);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  if (r->num_decimals < 0 && strchr(out, '.')) {
    while (n > 0 && out[n - 1] == '0') out[--n] = '\0';
    if (n > 0 && out[n - 1] == '.') out[--n] = '\0';
  }
  return n;
}

}  // namespace

// Finalizes the statement at position, then shifts every later id's per-id fields down one place,
// so the next id takes this position. The last place is cleared, and id_count never goes below 0.
void DLDBHandler_RemoveGetLogsId(GetLogsRequest* r, unsigned position) {
  if (!r || position >= DLDB_MAX_IDS) return;
  dlDbRead_Extra* x = dlDbRead_ExtraOf(r);
  sqlite3_finalize(r->statement[position]);
  for (unsigned i = position; i + 1 < DLDB_MAX_IDS; i++) {
    r->ids[i] = r->ids[i + 1];
    r->statement[i] = r->statement[i + 1];
    r->exhausted[i] = r->exhausted[i + 1];
    r->block[i] = r->block[i + 1];
    r->aggregated[i] = r->aggregated[i + 1];
    x->base_from[i] = x->base_from[i + 1];
    x->valid_from[i] = x->valid_from[i + 1];
    x->column[i] = x->column[i + 1];
    x->db_nr[i] = x->db_nr[i + 1];
  }
  unsigned last = DLDB_MAX_IDS - 1;
  r->ids[last] = 0;
  r->statement[last] = nullptr;
  r->exhausted[last] = 0;
  r->block[last] = 0;
  r->aggregated[last] = 0;
  if (r->id_count > 0) r->id_count--;
}

// On the first call, where firstPos has no statement, this resolves each id's binding, fixes from
// and to, and prepares and binds a statement per id. Later calls, after ContinueGetLogs, reset and
// rebind the existing statements with the moved bounds and rebuild the windows. On failure, the
// statements prepared so far are left for FinalizeGetLogs.
int DLDBHandler_PrepareGetLogs(sqlite3* handle, GetLogsRequest* r) {
  if (!r || (r->current_id >= 0 && r->current_id >= r->id_count)) return -1;
  r->handle = handle;
  dlDbRead_Extra* x = dlDbRead_ExtraOf(r);
  int firstPos, n;
  dlDbRead_Range(r, &firstPos, &n);
  if (n == 0) return 0;
  int slice = dlDbRead_Slice(r);
  if (!r->statement[firstPos]) {
    r->from = DLDBHandler_EpochToLogTimestamp(r->start_epoch);
    r->to = DLDBHandler_EpochToLogTimestamp(r->end_epoch);
    int end = firstPos + n;
    for (int pos = firstPos; pos < end;) {
      LogBinding b{};
      uint32_t id = r->ids[pos];
      // pos is not advanced, because the removal shifted the next id into pos.
      if (id > DLDB_MAX_LV_ID || DLDBHandler_GetBindingEntry(id, &b) != 0) {
        DLDBHandler_RemoveGetLogsId(r, static_cast<unsigned>(pos));
        end--;
        if (r->current_id >= 0) break;  // the next id takes this place and is answered on its own
        continue;
      }
      const char* table = dlDb_TableName(b.db_nr);
      if (!table) return -1;
      x->valid_from[pos] = b.valid_from;
      // Rows before the binding's valid_from are never read, even if the request starts earlier.
      x->base_from[pos] = r->from > b.valid_from ? r->from : b.valid_from;
      x->column[pos] = b.column_nr;
      x->db_nr[pos] = b.db_nr;
      r->block[pos] = b.b_index;
      r->aggregated[pos] = b.is_aggregated;
      r->exhausted[pos] = 0;
      dlDbRead_SetupWindow(r, x, pos, firstPos, slice);
      char sql[256];
      // LIMIT ?3 appears only when a row limit is set, and dlDbRead_Bind binds ?3 only in that
      // case.
      snprintf(sql, sizeof sql,
               "SELECT logstamp, col%i FROM %s WHERE logstamp >= ?1 AND logstamp <= ?2 AND col%i IS NOT NULL ORDER BY "
               "logstamp %s%s",
               b.column_nr, table, b.column_nr, r->ascending ? "ASC" : "DESC", r->max_num_rows >= 1 ? " LIMIT ?3" : "");
      int rc = sqlite3_prepare_v2(handle, sql, -1, &r->statement[pos], nullptr);
      if (rc == SQLITE_OK) rc = dlDbRead_Bind(r, x, pos);
      if (rc != SQLITE_OK) return rc;
      pos++;
    }
    return 0;
  }
  for (int pos = firstPos; pos < firstPos + n; pos++) {
    if (!r->statement[pos]) continue;
    sqlite3_reset(r->statement[pos]);
    int rc = dlDbRead_Bind(r, x, pos);
    if (rc != SQLITE_OK) return rc;
    r->exhausted[pos] = 0;
    dlDbRead_SetupWindow(r, x, pos, firstPos, slice);
  }
  return 0;
}

int DLDBHandler_GetLogs(sqlite3* handle, char* buffer, unsigned size, GetLogsRequest* r) {
  // levelsLoaded is read through the atomic that the update thread sets.
  if (!buffer || size < 50 || !r || !dlDb.levelsLoaded.load()) return -1;
  buffer[0] = '\0';
  // A return of 0 also covers a buffer that filled early. In that case r->last is the time of the
  // last complete row, and ContinueGetLogs resumes after it.
  buffer[size - 1] = '\0';
  if (r->id_count == 0) return 0;
  int countBefore = r->id_count;
  int rc = DLDBHandler_PrepareGetLogs(handle, r);
  if (rc != 0) {
    DLDBHandler_FinalizeGetLogs(r);
    return rc;
  }
  // Answering one id at a time, a dropped id renders nothing; the id that took its place is
  // prepared by the next pass.
  if (r->current_id >= 0 && r->id_count != countBefore) {
    r->last = r->ascending ? r->to : r->from;
    return 0;
  }
  dlDbRead_Extra* x = dlDbRead_ExtraOf(r);
  int firstPos, n;
  dlDbRead_Range(r, &firstPos, &n);
  // An id with no row at the rendered time writes this text: "0.0" in JSON, or an empty field
  // otherwise.
  const char* missing = r->json ? "0.0" : "";
  r->last = r->ascending ? r->to : r->from;
  size_t len = 0;
  uint32_t t = dlDbRead_StartMarker(r);
  bool done = false;
  // Appends only when the text plus its terminator fits, so the buffer stays terminated.
  auto put = [&](const char* text, size_t textLen) {
    if (len + textLen >= size) return false;
    memcpy(buffer + len, text, textLen);
    len += textLen;
    buffer[len] = '\0';
    return true;
  };
  for (;;) {
    uint32_t next = 0;
    if (dlDbRead_Merge(r, x, t, &next) == dlDbRead_Done) {
      done = true;
      break;
    }
    // The row limit is checked after the merge, and the limit counts the rows emitted over all
    // passes.
    if (r->max_num_rows >= 1 && r->rows_emitted >= static_cast<uint32_t>(r->max_num_rows)) break;
    size_t rowStart = len;
    bool fits = true;
    // The time is written either as integer epoch seconds or as local time in the form "YYYY-MM-DD
    // HH:MM:SS".
    int64_t epoch = DLDBHandler_LogTimestampToEpoch(next);
    char timeText[64];
    if (r->epoch_time) {
      snprintf(timeText, sizeof timeText, "%ld", static_cast<long>(epoch));
    } else {
      time_t tt = static_cast<time_t>(epoch);
      struct tm tmv;
      if (!localtime_r(&tt, &tmv) || strftime(timeText, sizeof timeText, "%Y-%m-%d %T", &tmv) == 0) fits = false;
    }
    char field[400];
    if (fits) {
      int k = r->json ? snprintf(field, sizeof field, "{\"%s\":", timeText) : snprintf(field, sizeof field, "%s", timeText);
      fits = put(field, static_cast<size_t>(k));
    }
    for (int pos = firstPos; fits && pos < firstPos + n; pos++) {
      // In text mode every value is preceded by the separator, giving lines like time;v1;v2.
      if (!r->json) fits = put(&r->separator, 1);
      const GetLogsWindow& w = r->window[pos];
      if (!fits) break;
      if (w.current < w.end && r->rows[w.current].logtimestamp == next) {
        int k = dlDbRead_FormatValue(r, r->rows[w.current].value, field, sizeof field);
        fits = k >= 0 && put(field, static_cast<size_t>(k));
      } else {
        fits = put(missing, strlen(missing));
      }
      if (fits && r->json) fits = put("},", 2);
    }
    if (fits && !r->json) fits = put("\n", 1);
    // A row that does not fit is removed whole, and done stays false, so r->last keeps the last
    // complete row.
    if (!fits) {
      len = rowStart;
      buffer[len] = '\0';
      break;
    }
    r->last = next;
    r->last_rendered = next;
    r->rows_emitted++;
    t = next;
  }
  // A finished merge sets last to the range end, so a continued pass starts past the range.
  if (done) r->last = r->ascending ? r->to : r->from;
  return 0;
}

// For example, last 500 gives from 501 when ascending, or to 499 when descending. The next
// PrepareGetLogs rebinds with these bounds.
void DLDBHandler_ContinueGetLogs(GetLogsRequest* r) {
  if (!r) return;
  if (r->ascending) r->from = r->last + 1;
  else r->to = r->last - 1;
}

// A statement pointer is cleared only when its finalize succeeds. The result is the code of the
// last failure, or 0.
int DLDBHandler_FinalizeGetLogs(GetLogsRequest* r) {
  if (!r) return -1;
  int result = 0;
  for (int i = 0; i < DLDB_MAX_IDS; i++) {
    if (!r->statement[i]) continue;
    int rc = sqlite3_finalize(r->statement[i]);
    if (rc == SQLITE_OK) r->statement[i] = nullptr;
    else result = rc;
  }
  return result;
}

// Builds a temporary text request with local-time dates for up to DLDB_MAX_IDS ids. Its output is
// appended after the text already in the buffer. *end becomes the epoch of the last rendered row,
// or the old end converted to a logtimestamp and back when no row was rendered.
int DLDBHandler_GetLogExtract(sqlite3* handle, const uint16_t* ids, unsigned count, int start, int* end, char* text,
                              int size, bool csv, bool* has_rows) {
  if (count == 0 || !ids || !end || !text || size < 1) return -1;
  auto r = std::make_unique<GetLogsRequest>();
  // A first_id of 0 adds no id, and the ids are then added one by one.
  DLDBHandler_InitGetLogs(r.get(), 0, start, *end);
  for (unsigned i = 0; i < count && i < DLDB_MAX_IDS; i++) DLDBHandler_AddGetLogsId(r.get(), ids[i]);
  r->epoch_time = 0;
  r->json = 0;
  r->separator = csv ? ';' : '\t';
  size_t used = strnlen(text, static_cast<size_t>(size));
  // Text with no terminator within size is treated as full. GetLogs then gets fewer than 50 bytes
  // and returns -1.
  if (used >= static_cast<size_t>(size)) used = static_cast<size_t>(size) - 1;
  int rc = DLDBHandler_GetLogs(handle, text + used, static_cast<unsigned>(static_cast<size_t>(size) - used), r.get());
  bool rows = rc == 0 && r->rows_emitted > 0;
  if (has_rows) *has_rows = rows;
  *end = static_cast<int>(DLDBHandler_LogTimestampToEpoch(rows ? r->last_rendered : DLDBHandler_EpochToLogTimestamp(*end)));
  DLDBHandler_FinalizeGetLogs(r.get());
  return rc;
}
