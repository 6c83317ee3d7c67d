// A parameter-bank stand-in on the bank's socket below a test root: logs the panel's sessions in
// and answers every read with what the test's function gives for its text.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PBInterfClient.h"
#include "SockUtil.h"
#include "TestRoot.h"

// The listener runs on its own thread and serves one connection at a time: it reads one header and
// body, answers, and closes the connection.
class OpMenuStubBank {
 public:
  // An empty answer, or none set, makes the reply status 400.
  std::function<std::string(const std::string&)> answer;  // read text -> JSON reply

  explicit OpMenuStubBank(const TestRoot& root) {
    listen_ = SockUtil_ListenUnix(root.path(PBINTERF_SOCKET_PATH).c_str(), 8, 0660);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is checked after each wait of at most 20 ms, so join returns after that wait and any
  // connection being served.
  ~OpMenuStubBank() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::vector<std::string> reads() {
    std::lock_guard<std::mutex> l(lock_);
    return reads_;
  }

 private:
  void loop() {
    while (!stop_) {
      timeval tv{0, 20000};
      if (SockUtil_WaitReadable(listen_, &tv) != 1) continue;
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  // recv may return fewer bytes than asked, so it loops. It returns false on close or error, and
  // the connection is then dropped unanswered.
  static bool readAll(int c, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(c, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void serve(int c) {
    uint8_t h[PBINTERF_HEADER_SIZE_AL];
    if (!readAll(c, h, PBINTERF_HEADER_SIZE)) return;
    PBInterfHeader hdr;
    PBInterf_GetHeader(h, PBINTERF_HEADER_SIZE, &hdr);
    std::string body(hdr.length, '\0');
    if (!readAll(c, reinterpret_cast<uint8_t*>(body.data()), body.size())) return;
    std::string reply;
    uint32_t status = 200;
    // Type 12 gets a fixed reply of "S", 31 bytes and a NUL. Type 1 is recorded and answered
    // through answer. Any other type gets an empty body with status 200.
    if (hdr.type == 12) {
      reply = "S" + std::string(31, 'p') + std::string(1, '\0');
    } else if (hdr.type == 1) {
      {
        std::lock_guard<std::mutex> l(lock_);
        reads_.push_back(body);
      }
      reply = answer ? answer(body) : "";
      if (reply.empty()) status = 400;
      // The NUL is part of the sent length.
      reply.push_back('\0');
    }
    uint8_t rh[PBINTERF_HEADER_SIZE];
    // The length in the reply header counts the header plus the reply.
    PBInterf_PutReplyHeader(static_cast<uint32_t>(reply.size()) + PBINTERF_HEADER_SIZE, status, rh);
    SockUtil_SendAll(c, rh, sizeof rh);
    SockUtil_SendAll(c, reply.data(), reply.size());
  }
  int listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> reads_;
};
