// The M-Bus frame layer against bytes worked out by hand from the link-layer rules: every frame
// kind the tools send, what is read back, and what must be refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mbus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns space-separated hex pairs into bytes. Spaces are skipped before each pair, and the check
// below ends the loop on trailing spaces. For example, "E5" gives {0xE5} and "10 40" gives {0x10,
// 0x40}.
Bytes Hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    while (*p == ' ') p++;
    if (!*p) break;
    // Copying exactly two characters keeps strtoul from running on into the next pair.
    out.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// A handle whose line is one end of a pseudo-terminal; the test reads and writes the other.
struct Line {
  int master = -1;
  mbus_handle* handle = nullptr;
  // With raw mode, VMIN 0 and VTIME 1, a read on the slave returns after about a tenth of a second
  // with whatever has arrived. Receive calls can then report a timeout instead of blocking
  // forever.
  Line() {
    int slave;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios tio {};
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;
    tcsetattr(slave, TCSANOW, &tio);
    // The handle is made for a placeholder path and then given the pty slave as its descriptor, so
    // the code under test talks to the test instead of a device.
    handle = mbus_context_serial("/dev/unused");
    handle->fd = slave;
  }
  ~Line() {
    mbus_context_free(handle);
    close(master);
  }
  // Collects what the code under test wrote, using one non-blocking read of up to 512 bytes. When
  // nothing was written the read fails and an empty vector comes back.
  Bytes Sent() {
    Bytes out(512);
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t n = read(master, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Because this helper returns void, a failed ASSERT only leaves Reply, not the calling test.
  void Reply(const Bytes& b) { ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
};

// A three-telegram meter's first reply: fixed header of 87654321 / TVB / version 2 / medium 4,
// an 8-digit BCD volume, an 8-bit value, and DIF 1F (more records follow).
const char* kFirstTelegram =
    "68 1A 1A 68 08 07 72 21 43 65 87 C2 52 02 04 01 00 00 00 0C 13 00 70 00 00 01 FD 17 00 1F AF 16";
// The last of the three telegrams. Its data ends without DIF 1F, so no more records follow it.
const char* kLastTelegram =
    "68 19 19 68 08 07 72 21 43 65 87 C2 52 02 04 02 00 00 00 0C 13 02 70 00 00 01 FD 17 02 95 16";

TEST(MBusFrame, RequestsGoOnTheWireAsGoldenBytes) {
  struct Case {
    const char* what;
    int (*send)(mbus_handle*);
    const char* bytes;
  } cases[] = {
      {"SND_NKE to 5", [](mbus_handle* h) { return mbus_send_ping_frame(h, 5, 0); }, "10 40 05 45 16"},
      {"REQ_UD2 to 253", [](mbus_handle* h) { return mbus_send_request_frame(h, 253); }, "10 5B FD 58 16"},
      {"switch to 9600", [](mbus_handle* h) { return mbus_send_switch_baudrate_frame(h, 1, 9600); },
       "68 03 03 68 53 01 BD 11 16"},
      {"primary 1 -> 7", [](mbus_handle* h) { return mbus_set_primary_address(h, 1, 7); },
       "68 06 06 68 53 01 51 01 7A 07 27 16"},
      {"select with wildcards", [](mbus_handle* h) { return mbus_send_select_frame(h, "12345678FFFFFFFF"); },
       "68 0B 0B 68 53 FD 52 78 56 34 12 FF FF FF FF B2 16"},
      {"select one meter", [](mbus_handle* h) { return mbus_send_select_frame(h, "8765432152420204"); },
       "68 0B 0B 68 53 FD 52 21 43 65 87 42 52 02 04 8C 16"},
  };
  // Each case gets its own Line, so Sent holds that single request's bytes and nothing left over
  // from earlier cases.
  for (const auto& c : cases) {
    Line line;
    ASSERT_EQ(c.send(line.handle), 0) << c.what;
    EXPECT_EQ(line.Sent(), Hex(c.bytes)) << c.what;
  }
}

// Every refused request must return -1 before writing anything, which the final empty Sent
// confirms. The refusals cover a 115200 baud switch, new addresses 253 to 256 and -1, a
// 15-character mask and a mask with a non-hex character.
TEST(MBusFrame, RefusesRequestsItCannotEncode) {
  Line line;
  EXPECT_EQ(mbus_send_switch_baudrate_frame(line.handle, 1, 115200), -1);
  for (int bad : {253, 254, 255, 256, -1}) EXPECT_EQ(mbus_set_primary_address(line.handle, 1, bad), -1) << bad;
  EXPECT_EQ(mbus_send_select_frame(line.handle, "12345678FFFFFFF"), -1);
  EXPECT_EQ(mbus_send_select_frame(line.handle, "12345678FFFFFFFG"), -1);
  EXPECT_TRUE(line.Sent().empty());
}

// Parsing and then packing must reproduce each input byte for byte, for an ack, a short frame, a
// control frame and a long frame.
TEST(MBusFrame, PackAndParseEveryKindRoundTrip) {
  for (const char* text : {"E5", "10 40 05 45 16", "68 03 03 68 53 01 BD 11 16", kFirstTelegram}) {
    Bytes wire = Hex(text);
    mbus_frame f{};
    ASSERT_EQ(mbus_parse(&f, wire.data(), wire.size()), 0) << text;
    uint8_t out[300];
    int n = mbus_frame_pack(&f, out, sizeof out);
    // A negative pack result becomes an empty vector, so a failure shows up as a mismatch rather
    // than an invalid range.
    EXPECT_EQ(Bytes(out, out + (n > 0 ? n : 0)), wire) << text;
  }
  mbus_frame ack{}, shortF{}, control{}, longF{};
  Bytes a = Hex("E5"), s = Hex("10 40 05 45 16"), c = Hex("68 03 03 68 53 01 BD 11 16"), l = Hex(kFirstTelegram);
  mbus_parse(&ack, a.data(), a.size());
  mbus_parse(&shortF, s.data(), s.size());
  mbus_parse(&control, c.data(), c.size());
  mbus_parse(&longF, l.data(), l.size());
  EXPECT_EQ(mbus_frame_type(&ack), MBUS_FRAME_TYPE_ACK);
  EXPECT_EQ(mbus_frame_type(&shortF), MBUS_FRAME_TYPE_SHORT);
  EXPECT_EQ(mbus_frame_type(&control), MBUS_FRAME_TYPE_CONTROL);
  EXPECT_EQ(mbus_frame_type(&longF), MBUS_FRAME_TYPE_LONG);
  EXPECT_EQ(longF.address, 7);
  EXPECT_EQ(longF.control_information, 0x72);
  // The length field 0x1A (26) counts C, A and CI as well as the data, so 26 - 3 = 23 data bytes.
  EXPECT_EQ(longF.data_size, 23u);
  // The text is built from the header bytes: the id bytes in reverse order, then the next two
  // bytes swapped, then the version and the medium.
  EXPECT_STREQ(mbus_frame_get_secondary_address(&longF), "8765432152C20204");
}

// A positive result is the count of bytes still missing. For example, "10 40" holds 2 of a short
// frame's 5 bytes, so 3 are missing. The seven long-frame bytes against 6 + 6 = 12 leave 5
// missing. A lone 68 needs 3 more bytes to complete its four-byte start.
TEST(MBusFrame, ParseRefusesDamagedFramesAndCountsMissingBytes) {
  struct Case {
    const char* bytes;
    int expected;
  } cases[] = {
      {"10 40 05 46 16", -1},                    // short frame, bad checksum
      {"10 40 05 45 17", -1},                    // wrong stop character
      {"68 03 03 68 53 01 BD 12 16", -1},        // control frame, bad checksum
      {"68 03 04 68 53 01 BD 11 16", -1},        // the two lengths differ
      {"68 03 03 69 53 01 BD 11 16", -1},        // second start character
      {"68 02 02 68 53 01 54 16", -1},           // a length below C, A and CI
      {"00 E5", -1},                             // no start character
      {"10 40", 3},                              // short frame, three bytes to come
      {"68 06 06 68 53 01 51", 5},               // long frame, five bytes to come
      {"68", 3},
  };
  for (const auto& c : cases) {
    Bytes wire = Hex(c.bytes);
    mbus_frame f{};
    EXPECT_EQ(mbus_parse(&f, wire.data(), wire.size()), c.expected) << c.bytes;
  }
}

TEST(MBusFrame, MoreRecordsFollowOnlyWhenTheDataEndsWithDif1F) {
  Bytes first = Hex(kFirstTelegram), last = Hex(kLastTelegram);
  mbus_frame a{}, b{};
  ASSERT_EQ(mbus_parse(&a, first.data(), first.size()), 0);
  ASSERT_EQ(mbus_parse(&b, last.data(), last.size()), 0);
  EXPECT_EQ(mbus_frame_more_records_follow(&a), 1);
  EXPECT_EQ(mbus_frame_more_records_follow(&b), 0);
}

// The order of steps matters. The first receive finds nothing written and must time out, and each
// later Reply supplies exactly one frame. A frame cut off mid-way is reported as invalid, not as a
// timeout.
TEST(MBusFrame, ReceiveTellsAckTimeoutAndInvalidApart) {
  Line line;
  mbus_frame f{};
  EXPECT_EQ(mbus_recv_frame(line.handle, &f), MBUS_RECV_RESULT_TIMEOUT);
  line.Reply(Hex("E5"));
  EXPECT_EQ(mbus_recv_frame(line.handle, &f), MBUS_RECV_RESULT_OK);
  EXPECT_EQ(mbus_frame_type(&f), MBUS_FRAME_TYPE_ACK);
  line.Reply(Hex("68 03 03 68 08 01 72 7C 16"));  // bad checksum
  EXPECT_EQ(mbus_recv_frame(line.handle, &f), MBUS_RECV_RESULT_INVALID);
  line.Reply(Hex("68 1A 1A 68 08"));  // cut off
  mbus_frame g{};
  EXPECT_EQ(mbus_recv_frame(line.handle, &g), MBUS_RECV_RESULT_INVALID);
}

// A secondary address must be exactly 16 hex digits in either case. Primary addresses from 0 to
// 255 pass here, even though setting a new address refuses 253 and above.
TEST(MBusFrame, AddressTexts) {
  EXPECT_TRUE(mbus_is_secondary_address("12345678ABCDEF01"));
  EXPECT_TRUE(mbus_is_secondary_address("ffffffffffffffff"));
  EXPECT_FALSE(mbus_is_secondary_address("12345678ABCDEF0"));
  EXPECT_FALSE(mbus_is_secondary_address("12345678ABCDEF012"));
  EXPECT_FALSE(mbus_is_secondary_address("12345678ABCDEF0G"));
  EXPECT_FALSE(mbus_is_secondary_address("250"));
  EXPECT_TRUE(mbus_is_primary_address(0));
  EXPECT_TRUE(mbus_is_primary_address(255));
  EXPECT_FALSE(mbus_is_primary_address(256));
  EXPECT_FALSE(mbus_is_primary_address(-1));
}

}  // namespace
