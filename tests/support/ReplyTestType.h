// A small resource type for the reply tests, the reply benchmark and the read server test program:
// columns held in memory, in the database and in both, a language-string column, a count column
// and a nested list of child instances; and a harness that plays the application motor for the
// reply events.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "DBInterf.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "Tokenizer.h"

namespace replytest {

constexpr int Capacity = 4096;
constexpr int KidCapacity = 64;
constexpr const char* Keyword = "REPLYRES";
constexpr const char* CreateSql = "CREATE TABLE REPLYRES (i INTEGER PRIMARY KEY, Name TEXT, Note TEXT, Level INTEGER);";

enum : int { I = 1, NAME, VALUE, NOTE, LEVEL, TITLE, KIDS, CNT };
enum : int { KID_I = 1, KID_OWNER, KID_X };

struct Res {
  int32_t Index;
  char Name[2048];
  double Value;
};
struct Kid {
  int32_t Index;
  int32_t Owner;
  int32_t X;
};

inline Res* Slots[Capacity + 1];
inline Kid* Kids[KidCapacity + 1];

inline const void* GetValue(int index, int id, int* status) {
  *status = index > Capacity ? 1 : 0;
  const Res* r = index >= 1 && index <= Capacity ? Slots[index] : nullptr;
  if (!r) return nullptr;
  switch (id) {
    case I: return &r->Index;
    case NAME: return r->Name;
    case VALUE: return &r->Value;
    default: return nullptr;
  }
}

inline const void* GetKid(int index, int id, int* status) {
  *status = index > KidCapacity ? 1 : 0;
  const Kid* k = index >= 1 && index <= KidCapacity ? Kids[index] : nullptr;
  if (!k) return nullptr;
  return id == KID_I ? &k->Index : id == KID_OWNER ? &k->Owner : id == KID_X ? &k->X : nullptr;
}

SubQuery* ParseKids(Tokenizer* tok, int, SelectedField*);

inline const ColumnDef Columns[] = {
    {I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {VALUE, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {NOTE, "Note", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, nullptr, nullptr, {}, 0, 0},
    {LEVEL, "Level", PB_VK_INT, PB_FK_ORDERED, PB_STORE_DB, nullptr, nullptr, {}, 0, 0},
    {TITLE, "Title", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {KIDS, "Kids", PB_VK_LIST, PB_FK_EQUAL, PB_STORE_NONE, ParseKids, nullptr, {}, 0, 0},
    {CNT, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {},
};

inline const ColumnDef KidColumns[] = {
    {KID_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {KID_OWNER, "Owner", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {KID_X, "x", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {},
};

// Mode 1: "name" : value; a value the type does not have prints as null. The title is a language
// string of channel kind, sub-type 0, with the name as its fallback.
template <const ColumnDef* Table>
int PrintJson(int index, int id, int kind, const void* value, char* out, size_t room) {
  const ColumnDef* c = ParBank_FindColumnById(Table, id);
  int n = PBReqReply_Format(out, room, 0, "\"%s\" : ", c ? c->Name : "?");
  if (kind == PB_VK_LANGSTR) {
    const char* lang = PBAccess_GetLanguage();
    const Res* r = index >= 1 && index <= Capacity ? Slots[index] : nullptr;
    return n + LangRes_PrintJsonString(LANGRES_CHANNEL, 0, index, lang && *lang ? lang : nullptr, r ? r->Name : nullptr,
                                       out + n, room - n, nullptr);
  }
  if (!value) return n + PBReqReply_Format(out, room, n, "null");
  return n + PBReqReply_PrintValue(kind, value, out + n, room - n);
}

inline int PrintList(int, int, int kind, const void* value, char* out, size_t room) {
  return value ? PBReqReply_PrintValue(kind, value, out, room) : PBReqReply_Format(out, room, 0, "null");
}

inline SubQuery* ParseKids(Tokenizer* tok, int, SelectedField*) {
  return PBReqCommon_ParseSubQuery(tok, "Kids", KidColumns, GetKid, PrintJson<KidColumns>, KID_I, KID_OWNER);
}

inline void Clear() {
  for (auto& s : Slots) delete s, s = nullptr;
  for (auto& k : Kids) delete k, k = nullptr;
}

// Instances 1..n in memory and, when a database is given, as rows.
inline void Populate(int n, sqlite3* db) {
  Clear();
  if (db) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 1; i <= n; i++) {
    Slots[i] = new Res{i, {}, i * 0.5};
    snprintf(Slots[i]->Name, sizeof Slots[i]->Name, "Unit %d", i);
    if (!db) continue;
    char sql[200];
    snprintf(sql, sizeof sql, "INSERT INTO REPLYRES VALUES (%d, 'Unit %d', 'note %d', %d);", i, i, i, i % 7);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  if (db) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Plays the application motor: takes the reply events and the reply.
class Harness {
 public:
  static constexpr int DbDone = 201, ContinueOutput = 202, ContinueRam = 203;

  static Harness& Get() {
    static Harness h;
    return h;
  }
  // pause: what the reply does instead of its 1 ms sleep (null: the sleep).
  void install(void (*pause)() = nullptr) {
    const PBReqReplyDeps replyDeps{.post = &Harness::post, .reply = &Harness::reply, .pause = pause};
    PBReqReply_SetDeps(&replyDeps);
  }
  void uninstall() { PBReqReply_SetDeps(nullptr); }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    events_.clear();
    body.clear();
    got = false;
    status = 0;
    slices = 0;
  }

  // Parses the request (pools emptied first) and answers it; the result of the reply builder.
  int ask(const char* text, int mode) {
    clear();
    PBReqCommon_ResetPools();
    Tokenizer* tok = Tokenizer_CreateFromBuff("Request", text, static_cast<int>(strlen(text)));
    Tokenizer_SetBracesAsSymbols(tok);
    ParsedGetRequest* r = PBReqCommon_ParseGetRequest(Keyword, Columns, tok);
    Tokenizer_Destroy(tok);
    if (!r) return -100;
    return PBReqReply_MakeReply(r, mode, Keyword, Columns, GetValue, mode == 1 ? PrintJson<Columns> : PrintList);
  }
  // Handles events until the reply is set; false on a time-out.
  bool drive(int ms = 10000) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (got) return true;
      }
      int ev = take(ms);
      if (ev < 0) return false;
      slices++;
      if (ev == DbDone) PBReqReply_Continue();
      if (ev == ContinueOutput) PBReqReply_ContinueDbReply();
      if (ev == ContinueRam) PBReqReply_ContinueRamReply();
    }
  }
  int pending() {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(events_.size());
  }

  std::string body;  // up to the first NUL
  uint32_t length = 0;
  uint32_t status = 0;
  bool got = false;
  int slices = 0;

 private:
  static int post(int ev) {
    Harness& h = Get();
    std::lock_guard<std::mutex> l(h.m_);
    h.events_.push_back(ev);
    h.cv_.notify_all();
    return 0;
  }
  static void reply(const char* text, uint32_t length, uint32_t status) {
    Harness& h = Get();
    std::lock_guard<std::mutex> l(h.m_);
    h.body.assign(text, strnlen(text, length));
    h.length = length;
    h.status = status;
    h.got = true;
  }
  int take(int ms) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return !events_.empty(); })) return -1;
    int ev = events_.front();
    events_.pop_front();
    return ev;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int> events_;
};

}  // namespace replytest
