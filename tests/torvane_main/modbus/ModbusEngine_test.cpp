// The protocol engine over a socket pair: what goes out for what comes in, on both transports.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "modbus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A context on one end of a socket pair; the test is the master on the other end.
struct Link {
  modbus_context* ctx;
  int peer = -1;
  explicit Link(bool rtu) {
    // The socket pair stands in for the serial line or TCP connection: modbus_use_socket hands
    // sv[0] to the engine, and the test speaks as master through sv[1].
    ctx = rtu ? modbus_new_rtu("/dev/ttymxc2", 9600, 'N', 8, 1) : modbus_new_tcp("127.0.0.1", 502);
    int sv[2];
    // A Unix stream pair delivers the bytes written at one end, in order, to the other end, so the
    // engine sees a byte stream just as it would on a connection.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    modbus_use_socket(ctx, sv[0]);
    peer = sv[1];
    // 0 s plus 200000 µs gives a 200 ms reply wait.
    modbus_set_reply_wait(ctx, 0, 200000);
    // The RTU slave answers only frames for its own unit (RtuHuntsForItsOwnAddressAndChecksTheCrc
    // relies on unit 1); the TCP link keeps the unit from each request instead.
    if (rtu) modbus_set_slave_id(ctx, 1);
  }
  ~Link() {
    // The engine's descriptor is closed through the context before the context is freed, and the
    // test's own end is closed alongside it.
    close(ctx->Descriptor);
    close(peer);
    modbus_free_context(ctx);
  }
  // A short or failed write aborts the test here, because ASSERT returns from this void helper.
  void send(const Bytes& b) { ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Makes a single read of up to 512 bytes if something arrives within 100 ms; an empty result is
  // how the tests check that nothing was sent.
  Bytes answer() {
    Bytes out(512);
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) return {};
    ssize_t n = read(peer, out.data(), out.size());
    // A read error (negative n) is also turned into an empty answer.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Receives one frame and answers it.
  int serve(modbus_access_callback cb, const timespec* deadline = nullptr) {
    uint8_t buf[MODBUS_MAX_ADU_LENGTH];
    // MODBUS_INDICATION reads the frame as a request addressed to this slave.
    int n = modbus_receive_frame(ctx, buf, MODBUS_INDICATION);
    if (n < 1) return n;
    return modbus_reply(ctx, buf, n, cb, deadline, 0);
  }
};

// The CRC is appended low byte first: {1,3,0,0,0,1} gives CRC 0x0A84 and so ends in 0x84, 0x0A.
Bytes Rtu(Bytes b) {
  uint16_t crc = modbus_rtu_crc16(b.data(), static_cast<int>(b.size()));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// Shared by every test through Registers; SetUp puts it back to 1 before each test.
int callbackResult = 1;
// Fills each register with its own address, big-endian, so address 0x10 with count 2 gives 00 10
// 00 11; nothing is written when out is null.
int Registers(int, const uint8_t*, uint16_t address, int count, uint8_t* out, int) {
  for (int i = 0; out && i < count; i++) {
    out[2 * i] = static_cast<uint8_t>((address + i) >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(address + i);
  }
  return callbackResult;
}

struct ModbusEngine : ::testing::Test {
  void SetUp() override { callbackResult = 1; }
};

TEST_F(ModbusEngine, TcpEchoesTransactionAndUnitAndCountsTheLength) {
  Link l(false);
  // Transaction 0x0102, protocol 0, length 6 (unit plus the 5-byte PDU), unit 7, read registers
  // 0x0010 count 2.
  l.send({0x01, 0x02, 0, 0, 0, 6, 7, 3, 0x00, 0x10, 0x00, 0x02});
  EXPECT_GT(l.serve(Registers), 0);
  // The reply echoes transaction and unit; its length is 7 = unit + function + byte count + 4 data
  // bytes.
  EXPECT_EQ(l.answer(), (Bytes{0x01, 0x02, 0, 0, 0, 7, 7, 3, 4, 0x00, 0x10, 0x00, 0x11}));
  // Write single register: the request comes back whole.
  l.send({0, 9, 0, 0, 0, 6, 1, 6, 0x00, 0x05, 0x12, 0x34});
  l.serve(Registers);
  EXPECT_EQ(l.answer(), (Bytes{0, 9, 0, 0, 0, 6, 1, 6, 0x00, 0x05, 0x12, 0x34}));
}

// What the callback answers decides the response: busy, or the read or write exception.
TEST_F(ModbusEngine, CallbackResultsBecomeExceptions) {
  struct Case {
    int result;
    Bytes pdu;
    Bytes expect;
  } cases[] = {
      {0, {3, 0, 0, 0, 1}, {0x83, 6}},
      {-1, {3, 0, 0, 0, 1}, {0x83, 3}},
      {-1, {1, 0, 0, 0, 9}, {0x81, 3}},
      {-1, {6, 0, 0, 0, 1}, {0x86, 2}},
      {-1, {16, 0, 0, 0, 1, 2, 0, 0}, {0x90, 2}},
      {0, {5, 0, 0, 0xFF, 0}, {0x85, 6}},
      {1, {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, {0x97, 1}},
  };
  // Each case gets a fresh link, so an earlier case cannot leave bytes on the stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pdu[0]);
    Link l(false);
    callbackResult = c.result;
    // The MBAP length counts the PDU plus the unit byte; the unit is 1 and the transaction is 1.
    Bytes f{0, 1, 0, 0, 0, static_cast<uint8_t>(c.pdu.size() + 1), 1};
    f.insert(f.end(), c.pdu.begin(), c.pdu.end());
    l.send(f);
    l.serve(Registers);
    Bytes a = l.answer();
    // 9 bytes = 7-byte MBAP header, the function with its high bit set (0x80 | function), and one
    // exception code.
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(Bytes(a.begin() + 7, a.end()), c.expect);
  }
}

TEST_F(ModbusEngine, ALateAnswerSendsNothingAndFunction7NoneAtAll) {
  Link l(false);
  // The deadline is two seconds in the past on the coarse realtime clock, so the reply is already
  // late when it is due.
  timespec past{};
  clock_gettime(CLOCK_REALTIME_COARSE, &past);
  past.tv_sec -= 2;
  const Bytes read2{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
  l.send(read2);
  errno = 0;
  EXPECT_EQ(l.serve(Registers, &past), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(l.answer().empty());
  l.send(read2);
  EXPECT_GT(l.serve(Registers, nullptr), 0);  // no deadline: answered
  EXPECT_EQ(l.answer().size(), 13u);
  // Function 7 carries no data, so the length is 2 (unit plus function); the engine returns -1
  // with ENOPROTOOPT and sends not even an exception.
  l.send({0, 1, 0, 0, 0, 2, 1, 7});
  EXPECT_EQ(l.serve(Registers), -1);
  EXPECT_EQ(errno, ENOPROTOOPT);
  EXPECT_TRUE(l.answer().empty());
}

TEST_F(ModbusEngine, AFrameLongerThanTheAduIsRefused) {
  Link l(false);
  // Length field 0, function 16 with quantity 123 and byte count 255, followed by 255 zero bytes:
  // the size comes from the byte count, and 7 + 6 + 255 = 268 bytes.
  Bytes f{0, 1, 0, 0, 0, 0, 1, 16, 0, 0, 0, 123, 255};
  f.resize(f.size() + 255);
  l.send(f);
  EXPECT_EQ(l.serve(Registers), -1);
  EXPECT_EQ(errno, EMBBADDATA);
  EXPECT_TRUE(l.answer().empty());
  // The stream framer of the TCP slave says the same without reading.
  EXPECT_EQ(modbus_frame_need(l.ctx, f.data(), 8, MODBUS_INDICATION), 13);
  EXPECT_EQ(modbus_frame_need(l.ctx, f.data(), 13, MODBUS_INDICATION), -1);
}

TEST_F(ModbusEngine, RtuHuntsForItsOwnAddressAndChecksTheCrc) {
  Link l(true);
  // A frame for unit 5 (none of its bytes is 1, which would start a frame while hunting), then the
  // reference frame for unit 1 with its known CRC.
  Bytes other = Rtu({5, 3, 0, 0, 0, 2});
  // This guard keeps the other frame's CRC from containing a 1, which would start a false frame
  // while the slave hunts.
  ASSERT_EQ(std::count(other.begin(), other.end(), 1), 0);
  Bytes own{1, 3, 0, 0, 0, 1, 0x84, 0x0A};
  EXPECT_EQ(Rtu({1, 3, 0, 0, 0, 1}), own);
  Bytes both = other;
  both.insert(both.end(), own.begin(), own.end());
  l.send(both);
  EXPECT_GT(l.serve(Registers), 0);
  // The reply carries unit 1, function 3, byte count 2, and register 0's value 00 00 from
  // Registers.
  EXPECT_EQ(l.answer(), Rtu({1, 3, 2, 0, 0}));
  // A damaged CRC: nothing answered.
  Bytes bad = own;
  // Flips the low bit of the CRC's high byte.
  bad[7] ^= 1;
  l.send(bad);
  EXPECT_EQ(l.serve(Registers), -1);
  EXPECT_EQ(errno, EMBBADCRC);
  EXPECT_TRUE(l.answer().empty());
}

// The reference is the reflected CRC-16 with polynomial 0xA001 and start 0xFFFF, computed bit by
// bit over 200 random buffers of 0 to 39 bytes; seed 7 makes the runs repeatable.
TEST_F(ModbusEngine, CrcTablesAgreeWithTheBitwiseCrc) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
      crc ^= x;
      for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    ASSERT_EQ(modbus_rtu_crc16(b.data(), static_cast<int>(b.size())), crc);
  }
}

TEST_F(ModbusEngine, RtuLineSettingsAndTheirRefusals) {
  struct Case {
    int baud;
    char parity;
    int usec;
  } cases[] = {{9600, 'N', 4167}, {115200, 'N', 348}, {19200, 'E', 2084}};
  for (const Case& c : cases) {
    modbus_context* ctx = modbus_new_rtu("/dev/ttymxc2", c.baud, c.parity, 8, 1);
    ASSERT_NE(ctx, nullptr);
    int sec, usec;
    modbus_get_char_wait(ctx, &sec, &usec);
    EXPECT_EQ(usec, c.usec) << c.baud;
    // Slave ids 0 to 247 are accepted on RTU and 248 is refused, while the TCP context below
    // accepts 255.
    EXPECT_EQ(modbus_set_slave_id(ctx, 248), -1);
    EXPECT_EQ(modbus_set_slave_id(ctx, 247), 0);
    EXPECT_EQ(modbus_set_slave_id(ctx, 0), 0);
    modbus_free_context(ctx);
  }
  errno = 0;
  EXPECT_EQ(modbus_new_rtu("/dev/ttymxc2", 9600, 'X', 8, 1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A 32-character device name is refused, as is the unknown parity 'X' above, both with EINVAL.
  EXPECT_EQ(modbus_new_rtu(std::string(32, 'd').c_str(), 9600, 'N', 8, 1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  modbus_context* tcp = modbus_new_tcp("192.168.100.200", 502);
  EXPECT_NE(tcp, nullptr);
  EXPECT_EQ(modbus_set_slave_id(tcp, 255), 0);
  modbus_free_context(tcp);
  // An octet of 2000 makes the address unparsable, so no context is returned.
  EXPECT_EQ(modbus_new_tcp("192.168.100.2000", 502), nullptr);
}

TEST_F(ModbusEngine, AListenerCanBeOpenedAgainAtOnce) {
  // Port 0 lets the first listener take any free port; getsockname then reads the port it got.
  modbus_context* ctx = modbus_new_tcp("127.0.0.1", 0);
  int s = modbus_tcp_open_listener_at(ctx, 5, "127.0.0.1");
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  // Writing the port into the backend data (ntohs turns it from network order) makes the second
  // open reuse the port just closed.
  static_cast<modbus_tcp_data*>(ctx->BackendData)->port = ntohs(a.sin_port);
  s = modbus_tcp_open_listener_at(ctx, 5, "127.0.0.1");
  EXPECT_GE(s, 0);
  close(s);
  modbus_free_context(ctx);
}

}  // namespace
