// The data-log socket's request text: a keyword, "{", key=value pairs each ended by ";", "}".
#include "DLCgiRequest.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

struct dlCgiRequest_Keyword {
  const char* word;
  int kind;
};
// The file keyword is tried before its prefix.
const dlCgiRequest_Keyword dlCgiRequest_Keywords[] = {{"DATALOGFILE", 1}, {"DATALOG", 0}, {"datalog", 2}};

// A cursor over the text up to end; lit matches a case-sensitive prefix after skipping whitespace,
// and on failure leaves p after that whitespace.
struct dlCgiRequest_Scan {
  const char* p;
  const char* end;
  void ws() {
    while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
  }
  bool lit(const char* s) {
    ws();
    size_t n = strlen(s);
    if (static_cast<size_t>(end - p) < n || strncmp(p, s, n) != 0) return false;
    p += n;
    return true;
  }
  // Unsigned decimal digits that fit 32 bits.
  bool number(uint32_t* out) {
    ws();
    if (p >= end || !isdigit(static_cast<unsigned char>(*p))) return false;
    uint64_t v = 0;
    while (p < end && isdigit(static_cast<unsigned char>(*p))) {
      v = v * 10 + static_cast<uint64_t>(*p++ - '0');
      // Fails as soon as the value passes 32 bits: 4294967295 is accepted, 4294967296 rejected.
      if (v > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
  }
  // An epoch is the word name, giving word, a negative number, giving 0, or a number clamped to
  // 2147483647.
  bool epoch(int32_t* out, int32_t word, const char* name) {
    ws();
    if (lit(name)) {
      *out = word;
      return true;
    }
    if (p < end && *p == '-') {
      p++;
      uint32_t ignored;
      if (!number(&ignored)) return false;
      *out = 0;
      return true;
    }
    uint32_t v;
    if (!number(&v)) return false;
    *out = v > 2147483647u ? 2147483647 : static_cast<int32_t>(v);
    return true;
  }
};

bool dlCgiRequest_ParseValue(dlCgiRequest_Scan& s, int key, GetLogsRequest* r) {
  switch (key) {
    case 0: {  // lv
      uint32_t id;
      // One id or a bracketed, comma-separated list of up to DLDB_MAX_IDS ids, added to those
      // already in the request.
      if (s.lit("[")) {
        do {
          if (!s.number(&id) || r->id_count >= DLDB_MAX_IDS) return false;
          r->ids[r->id_count++] = id;
        } while (s.lit(","));
        return s.lit("]");
      }
      if (!s.number(&id)) return false;
      r->ids[r->id_count++] = id;
      return true;
    }
    case 1: return s.epoch(&r->start_epoch, 0, "MIN");
    case 2: return s.epoch(&r->end_epoch, 2147483647, "MAX");
    case 3: {
      uint32_t v;
      if (!s.number(&v) || v > 10) return false;
      r->num_decimals = static_cast<int32_t>(v);
      return true;
    }
    case 4:
      if (s.lit("ASC")) r->ascending = 1;
      else if (s.lit("DESC")) r->ascending = 0;
      else return false;
      return true;
    case 5: {
      uint32_t v;
      if (!s.number(&v) || v > 2147483647u) return false;
      // 0 means no row limit and is stored as -1.
      r->max_num_rows = v == 0 ? -1 : static_cast<int32_t>(v);
      return true;
    }
    case 6:
      if (s.lit("TABLE")) {
        r->json = 0;
        // A table answer puts every id in each row, shown by current_id -1.
        r->current_id = -1;
      } else if (s.lit("JSON")) {
        r->json = 1;
      } else {
        return false;
      }
      return true;
    case 7:
      if (s.lit("EPOCH")) r->epoch_time = 1;
      else if (s.lit("TIMESTAMP")) r->epoch_time = 0;
      else return false;
      return true;
    default: return false;
  }
}

const char* const dlCgiRequest_Keys[] = {"lv", "StartEpoch", "EndEpoch", "NumDecimals", "Order", "MaxNumRows", "OutputFormat",
                                  "TimeFormat"};

}  // namespace

int DLCgiRequest_Parse(const char* text, unsigned length, GetLogsRequest* r) {
  if (!text || !r) return 0;
  DLDBHandler_InitGetLogs(r, 0, 0, 0);
  // Reads start at the first id position unless OutputFormat=TABLE sets -1.
  r->current_id = 0;
  dlCgiRequest_Scan s{text, text + strnlen(text, length)};
  s.ws();
  const dlCgiRequest_Keyword* kw = nullptr;
  for (const auto& k : dlCgiRequest_Keywords)
    if (s.lit(k.word)) {
      kw = &k;
      break;
    }
  if (!kw) return 0;
  r->kind = kw->kind;
  if (!s.lit("{")) return 0;
  bool seen[8] = {};
  bool closed = false, ok = true, progress = true;
  // Each pass takes one key=value; pair, in any order and each key at most once; when no unseen
  // key matches, only } is accepted, so a repeated or unknown key leaves the object unclosed and
  // the parse returns 0.
  while (ok && progress && !closed) {
    s.ws();
    if (s.p >= s.end) break;
    progress = false;
    for (int k = 0; k < 8 && !progress; k++) {
      if (seen[k]) continue;
      const char* at = s.p;
      if (!s.lit(dlCgiRequest_Keys[k]) || !s.lit("=")) {
        s.p = at;
        continue;
      }
      seen[k] = progress = true;
      // A bad value or a missing ; ends the loop through ok.
      ok = dlCgiRequest_ParseValue(s, k, r) && s.lit(";");
    }
    if (!progress && s.lit("}")) closed = true;
  }
  return ok && closed && seen[0] && seen[1] && seen[2] ? 1 : 0;
}

