// Request texts through the parameter bank's real dispatcher, as the socket hands them over: a
// write runs parse, verify, execute and reply to the end; a read runs until its reply is out.
// Install() puts the bank's reply and event hooks here (every credential is accepted); the
// access context stays the test's own (PBAccess_SetContext). Header-only: a test program that
// includes it links the bank already.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PBInterf.h"
#include "PBReqReply.h"
#include "ParBank.h"

namespace RequestHarness {

inline std::string& LastReply() {
  static std::string reply;
  return reply;
}

inline void Install() {
  static const auto reply = [](const char* body, uint32_t length, uint32_t) {
    LastReply().assign(body ? body : "", body ? strnlen(body, length) : 0);
  };
  static const auto accept = [](uint8_t*, uint32_t) { return 0; };
  static const auto post = [](int) { return 0; };
  ParBankHooks hooks{};
  hooks.SetReply = reply;
  hooks.Authenticate = accept;
  hooks.PostEvent = post;
  ParBank_SetHooks(&hooks);
  const PBReqReplyDeps replyDeps{.post = post, .reply = reply};
  PBReqReply_SetDeps(&replyDeps);
}

// The request as the socket delivers it: the header (zeroed) and the text.
inline std::string Framed(const std::string& text) { return std::string(PBINTERF_HEADER_SIZE, '\0') + text; }

// A write text ("{NEW REGISTRY{...}}") to its reply.
inline std::string Write(const std::string& text, uint32_t type = 6) {
  LastReply().clear();
  std::string request = Framed(text);
  if (ParBank_WriteRequest(reinterpret_cast<uint8_t*>(request.data()), static_cast<uint32_t>(text.size()), type) == 0)
    for (int steps = 0; ParBank_GetWriteState() != 0 && steps < 100000; steps++) ParBank_WriteRequestStep();
  return LastReply();
}

// A read text to its reply (mode 1 JSON objects, 2 flat lists).
inline std::string Read(const std::string& text, int mode = 1) {
  LastReply().clear();
  std::string request = Framed(text);
  ParBank_ReadRequest(reinterpret_cast<uint8_t*>(request.data()), static_cast<uint32_t>(text.size()),
                      static_cast<uint32_t>(mode));
  for (int i = 0; i < 100 && LastReply().empty(); i++) PBReqReply_ContinueRamReply();
  return LastReply();
}

// The item codes of a write reply in order, as "c,c,...".
inline std::string Codes(const std::string& reply) {
  std::string out;
  for (size_t at = reply.find("\"Code\""); at != std::string::npos; at = reply.find("\"Code\"", at + 1)) {
    size_t colon = reply.find(':', at);
    if (!out.empty()) out += ",";
    out += std::to_string(atoi(reply.c_str() + colon + 1));
  }
  return out;
}

// The index a NEW item's reply names, or -1 unless the write answered the single code 0.
inline int NewIndex(const std::string& reply) {
  size_t at = reply.find("\"i\" : ");
  return Codes(reply) == "0" && at != std::string::npos ? atoi(reply.c_str() + at + 6) : -1;
}

}  // namespace RequestHarness
