// Stands in for the socket, the clock, the session checks and the event group around the
// parameter bank's dispatcher, and drives a write request through its steps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "PBInterf.h"
#include "PBReqReply.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "SockUtil.h"

struct BankHarness {
  struct Reply {
    uint32_t Status = 0;
    uint32_t Length = 0;
    std::string Body;  // the whole body, NUL and padding included
    std::string Text() const { return std::string(Body.c_str()); }
  };

  static BankHarness*& Current() {
    static BankHarness* h = nullptr;
    return h;
  }

  BankHarness() {
    Current() = this;
    ParBank_Reset();
    PBReqCommon_InitPool();
    PBReqPutParser_EnableAllVerbs();
    PBAccess_SetContext(100, 1, "en", "tester");
    ParBankHooks hooks{};
    hooks.SetReply = [](const char* body, uint32_t length, uint32_t status) {
      Current()->Replies.push_back({status, length, std::string(body ? body : "", body ? length : 0)});
    };
    hooks.GetPeerUid = [](uint32_t* uid) {
      *uid = Current()->PeerUid;
      return 0;
    };
    hooks.Authenticate = [](uint8_t*, uint32_t) { return Current()->Refuse ? -1 : 0; };
    hooks.NowMs = []() { return Current()->Clock; };
    hooks.PostEvent = [](int) {
      Current()->Posts++;
      return 0;
    };
    hooks.IsInBackupMode = []() { return Current()->BackupMode; };
    hooks.UpdateChangeEntry = [](int index, int* code) { *code = index == Current()->RefuseChangeFor ? 3 : 0; };
    ParBank_SetHooks(&hooks);
  }
  ~BankHarness() {
    ParBank_SetHooks(nullptr);
    ParBank_Reset();
    Current() = nullptr;
  }

  // A request message: header (64 bytes, 68 from type 128 on) and body.
  std::vector<uint8_t>& Message(const std::string& body, uint32_t type) {
    int header = PBInterf_HeaderSize(type);
    Buffer.assign(header + body.size() + 1, 0);
    SockUtil_PutLE32(Buffer.data(), PBINTERF_MAGIC);
    SockUtil_PutLE32(Buffer.data() + 4, static_cast<uint32_t>(body.size()));
    SockUtil_PutLE32(Buffer.data() + 8, type);
    if (type >= 128) SockUtil_PutLE32(Buffer.data() + 64, 100);
    memcpy(Buffer.data() + header, body.data(), body.size());
    return Buffer;
  }

  // Runs a write request to its reply; gives the number of steps it took.
  int Write(const std::string& body, uint32_t type = 6) {
    Replies.clear();
    ParBank_WriteRequest(Message(body, type).data(), static_cast<uint32_t>(body.size()), type);
    return Finish();
  }
  int Finish() {
    int steps = 0;
    while (ParBank_GetWriteState() != 0 && steps < 10000) {
      ParBank_WriteRequestStep();
      steps++;
    }
    return steps;
  }
  int Read(const std::string& body, uint32_t type = 1) {
    Replies.clear();
    return ParBank_ReadRequest(Message(body, type).data(), static_cast<uint32_t>(body.size()), type);
  }
  const Reply& Last() const {
    static const Reply none;
    return Replies.empty() ? none : Replies.back();
  }

  std::vector<uint8_t> Buffer;
  std::vector<Reply> Replies;
  uint32_t PeerUid = static_cast<uint32_t>(geteuid());
  bool Refuse = false;
  int BackupMode = 0;
  uint64_t Clock = 1000;
  int Posts = 0;
  int RefuseChangeFor = -1;
};

// The write result as the dispatcher prints it.
inline std::string WriteResult(int parseErrors, int verifyErrors, int execErrors, const std::string& items) {
  return "{\n\"ParseErrors\" : " + std::to_string(parseErrors) + ",\n\"VerifyErrors\" : " +
         std::to_string(verifyErrors) + ",\n\"ExecErrors\" : " + std::to_string(execErrors) + ",\n\"RESULT\":\n[\n" +
         items + "\n]\n}\n";
}
inline std::string CodeOnly(int code) { return "{\n\"Code\" :  " + std::to_string(code) + "\n}"; }
inline std::string CodeIndex(int code, int index) {
  return "{\n\"Code\" :  " + std::to_string(code) + ",\n\"i\" : " + std::to_string(index) + "\n}";
}

// Plays the application motor for the reply events of reads that reach the reply thread, which
// posts from its own thread.
struct BankReplyEvents {
  static constexpr int DbDone = 301, ContinueOutput = 302, ContinueRam = 303;
  static BankReplyEvents& Get() {
    static BankReplyEvents e;
    return e;
  }
  static int Post(int ev) {
    std::lock_guard<std::mutex> l(Get().m);
    Get().events.push_back(ev);
    Get().cv.notify_all();
    return 0;
  }
  static void Reply(const char* body, uint32_t length, uint32_t status) {
    BankHarness::Current()->Replies.push_back({status, length, std::string(body, length)});
  }
  // Serves the reply events until the reply is there.
  void Drive(BankHarness& bank) {
    while (bank.Replies.empty()) {
      std::unique_lock<std::mutex> l(m);
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return !events.empty(); })) {
        ADD_FAILURE() << "no reply event within 10 s";
        return;
      }
      int ev = events.front();
      events.pop_front();
      l.unlock();
      if (ev == DbDone) PBReqReply_Continue();
      if (ev == ContinueOutput) PBReqReply_ContinueDbReply();
      if (ev == ContinueRam) PBReqReply_ContinueRamReply();
    }
  }
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> events;
};
