// The link's wire forms over an in-memory stream: frames, their refusals, records that arrive in
// pieces, status texts, the tab splitter and the tunnel header layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CompanionFrame.h"

namespace {

// A byte stream: writes append to out, reads take from in at most chunk bytes at a time.
struct MemStream {
  // Reads consume in from pos onward. chunk limits every read and write, so the code under test
  // must handle short transfers.
  std::vector<uint8_t> in, out;
  size_t pos = 0;
  int chunk = 1 << 20;
  CompanionIo io() { return CompanionIo{read, write, this}; }
  static int read(void* ctx, uint8_t* b, int n) {
    auto* s = static_cast<MemStream*>(ctx);
    // Running out of input reports -6, which the receive test expects as a peer that closed
    // mid-payload.
    if (s->pos >= s->in.size()) return -6;  // the peer closed
    // Takes the smallest of the asked size, chunk, and the bytes left.
    int k = int(std::min<size_t>({size_t(n), size_t(s->chunk), s->in.size() - s->pos}));
    memcpy(b, s->in.data() + s->pos, size_t(k));
    s->pos += size_t(k);
    return k;
  }
  static int write(void* ctx, const uint8_t* b, int n) {
    auto* s = static_cast<MemStream*>(ctx);
    // Accepts at most chunk bytes and reports the short count, so Send has to loop. With chunk 5,
    // a 23-byte frame takes five writes.
    int k = std::min(n, s->chunk);
    s->out.insert(s->out.end(), b, b + k);
    return k;
  }
};

// Builds a 12-byte header of magic, command and length, each as 4 little-endian bytes, followed by
// the payload. The length is passed separately, so a test can claim more bytes than it sends, as
// the 8-versus-2 case does.
std::vector<uint8_t> wire(uint32_t magic, int32_t cmd, int32_t len, const std::string& payload) {
  std::vector<uint8_t> w(12);
  for (int i = 0; i < 4; i++) {
    w[size_t(i)] = uint8_t(magic >> (8 * i));
    w[size_t(4 + i)] = uint8_t(uint32_t(cmd) >> (8 * i));
    w[size_t(8 + i)] = uint8_t(uint32_t(len) >> (8 * i));
  }
  w.insert(w.end(), payload.begin(), payload.end());
  return w;
}

// The HELLO text is 10 characters plus its NUL, which gives length 11 on the wire under command 2.
TEST(CompanionFrame, SendWritesHeaderAndPayloadInPiecesUntilDone) {
  MemStream s;
  s.chunk = 5;  // the stream takes a few bytes per write
  CompanionIo io = s.io();
  CompanionFrame f{};
  ASSERT_EQ(companionFrame_SetText(&f, COMPANION_CMD_HELLO, "0\t\t{}\t1.82"), 1);
  EXPECT_EQ(companionFrame_Send(&io, &f, 1), 1);
  EXPECT_EQ(s.out, wire(COMPANION_FRAME_MAGIC, 2, 11, std::string("0\t\t{}\t1.82", 10) + '\0'));
  EXPECT_EQ(std::string(s.out.begin(), s.out.begin() + 4), "LSSC");
}

// A length of 0 or one above the maximum is refused before anything is written. A full payload
// with no NUL fails as text but goes out as binary.
TEST(CompanionFrame, SendRefusesBadLengthsAndUnterminatedFullText) {
  for (int len : {0, COMPANION_FRAME_MAX + 1}) {
    MemStream s;
    CompanionIo io = s.io();
    CompanionFrame f{};
    f.command = 3;
    f.length = len;
    EXPECT_EQ(companionFrame_Send(&io, &f, 0), 0) << len;
    EXPECT_TRUE(s.out.empty());
  }
  MemStream s;
  CompanionIo io = s.io();
  CompanionFrame f{};
  f.command = 5;
  f.length = COMPANION_FRAME_MAX;
  memset(f.payload, 'k', sizeof f.payload);
  EXPECT_EQ(companionFrame_Send(&io, &f, 1), 0);
  EXPECT_EQ(companionFrame_Send(&io, &f, 0), 1);  // as binary it is fine
}

// consumed shows where Receive stops. A bad magic stops after the 12-byte header, as does a bad
// length such as 2049, without reading the payload. A text without its NUL is refused only after
// the whole payload is read. Success returns the frame's command.
TEST(CompanionFrame, ReceiveChecksMagicLengthAndTextEnd) {
  struct Case {
    std::vector<uint8_t> bytes;
    int text;
    int expect;
    size_t consumed;
  };
  std::string key(7, 'k');
  std::vector<Case> cases = {
      {wire(COMPANION_FRAME_MAGIC, 1, 3, std::string("12", 2) + '\0'), 1, 1, 15},
      {wire(0x4353534D, 1, 3, std::string("12", 2) + '\0'), 1, 0, 12},  // not "LSSC"
      {wire(COMPANION_FRAME_MAGIC, 1, 0, ""), 0, 0, 12},
      {wire(COMPANION_FRAME_MAGIC, 1, 2049, std::string(2049, 'x')), 0, 0, 12},
      {wire(COMPANION_FRAME_MAGIC, 5, 7, key), 1, 0, 19},  // text without its NUL
      {wire(COMPANION_FRAME_MAGIC, 5, 7, key), 0, 5, 19},  // the same as binary
      {wire(COMPANION_FRAME_MAGIC, 1, 8, "12"), 0, -6, 14},  // the peer closes mid-payload
  };
  for (size_t i = 0; i < cases.size(); i++) {
    MemStream s;
    s.in = cases[i].bytes;
    CompanionIo io = s.io();
    CompanionFrame f{};
    EXPECT_EQ(companionFrame_Receive(&io, &f, cases[i].text), cases[i].expect) << i;
    EXPECT_EQ(s.pos, cases[i].consumed) << i;
  }
}

// With 4-byte reads, the 18-byte frame arrives in five pieces, and Receive still returns command 4
// with the whole text.
TEST(CompanionFrame, ReceiveJoinsAFrameThatArrivesInPieces) {
  MemStream s;
  s.in = wire(COMPANION_FRAME_MAGIC, 4, 6, std::string("a\tb\tc", 5) + '\0');
  s.chunk = 4;
  CompanionIo io = s.io();
  CompanionFrame f{};
  EXPECT_EQ(companionFrame_Receive(&io, &f, 1), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(f.payload), "a\tb\tc");
}

// Leading spaces are accepted, while text that is not a number, or is empty, gives 2. SendStatus
// sends command 1 with the number as NUL-terminated text.
TEST(CompanionFrame, StatusTexts) {
  struct {
    const char* text;
    int code;
  } cases[] = {{"12", 12}, {"-1", -1}, {"abc", 2}, {"  9", 9}, {"", 2}};
  for (auto& c : cases) EXPECT_EQ(companionFrame_ParseStatus(c.text), c.code) << c.text;

  MemStream s;
  CompanionIo io = s.io();
  CompanionFrame f{};
  ASSERT_EQ(companionFrame_SendStatus(&io, &f, -1), 1);
  EXPECT_EQ(s.out, wire(COMPANION_FRAME_MAGIC, 1, 3, std::string("-1", 2) + '\0'));
}

// Each room must also hold the NUL, so a 23-character id fits in 24 while 24 characters do not.
// Counting stops at the first field that doesn't fit, so the id24 case returns 1. Fields beyond
// the given rooms are still counted, which gives 5.
TEST(CompanionFrame, SplitFieldsCountsOnlyCompleteFieldsWithinTheirRoom) {
  std::string id23(23, 'C'), id24(24, 'C'), ident = "{'SerialNumber':'1'}";
  struct {
    std::string text;
    int expect;
  } cases[] = {
      {"1\t" + id23 + "\t" + ident + "\t1.82", 4},
      {"10\t" + id23 + "\t" + ident + "\t1.82", 0},  // a two-character flag fills its room
      {"1\t" + id24 + "\t" + ident + "\t1.82", 1},
      {"1\t\t" + ident + "\t1.82", 4},              // an empty id is a field
      {"1\t" + id23 + "\t" + ident, 3},
      {"1\t" + id23 + "\t" + ident + "\t1.82\textra", 5},  // more fields than asked for
      {"1\t" + id23 + "\t" + std::string(255, 'i') + "\t1.82", 4},
      {"1\t" + id23 + "\t" + std::string(256, 'i') + "\t1.82", 2},
  };
  for (auto& c : cases) {
    char flag[2], id[24], identity[256], version[16];
    CompanionField fields[] = {{2, flag}, {24, id}, {256, identity}, {16, version}};
    EXPECT_EQ(companionFrame_SplitFields(c.text.c_str(), fields, 4), c.expect) << c.text.substr(0, 40);
  }
}

// The layout is kind at byte 0, a little-endian length at bytes 4 to 7, access level at 8, status
// at 12 and 13, more at 16, and the text at 20 in 64 bytes. Get keeps at most 63 characters of
// that text.
TEST(CompanionFrame, TunnelHeaderLayout) {
  CompanionTunnelHeader h{};
  h.kind = 5;
  h.length = 0x01020304;
  h.accessLevel = 100;
  h.status = 404;
  h.more = 1;
  strcpy(h.text, "image/png");
  uint8_t w[COMPANION_TUNNEL_HEADER];
  CompanionTunnelHeader_Put(&h, w);
  EXPECT_EQ(w[0], 5);
  EXPECT_EQ(w[4], 4);
  EXPECT_EQ(w[7], 1);
  EXPECT_EQ(w[8], 100);
  EXPECT_EQ(w[12] | w[13] << 8, 404);
  EXPECT_EQ(w[16], 1);
  EXPECT_STREQ(reinterpret_cast<char*>(w + 20), "image/png");
  // A peer's text without a NUL is cut inside its 64 bytes.
  memset(w + 20, 'x', 64);
  CompanionTunnelHeader back{};
  CompanionTunnelHeader_Get(w, &back);
  EXPECT_EQ(back.length, 0x01020304);
  EXPECT_EQ(strlen(back.text), 63u);
}

}  // namespace
