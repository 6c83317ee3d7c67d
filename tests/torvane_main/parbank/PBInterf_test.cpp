#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Appmotor.h"
#include "EventGroup.h"
#include "PBInterf.h"
#include "SockUtil.h"
#include "TestRoot.h"
#include "WatchDog.h"

namespace {
constexpr int requestEvent = 41;
constexpr int failureEvent = 42;

// The harness plays the application motor: the server's events arrive here.
std::mutex postedLock;
std::condition_variable postedCv;
std::deque<int> posted;

int recordPost(int ev) {
  std::lock_guard<std::mutex> l(postedLock);
  posted.push_back(ev);
  postedCv.notify_all();
  return 0;
}

int takePosted(int ms = 5000) {
  std::unique_lock<std::mutex> l(postedLock);
  if (!postedCv.wait_for(l, std::chrono::milliseconds(ms), [] { return !posted.empty(); })) return -1;
  int ev = posted.front();
  posted.pop_front();
  return ev;
}

PBInterfHeader requestHeader(uint32_t type, const std::string& body, uint32_t level = 0) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = type;
  h.length = static_cast<uint32_t>(body.size());
  h.accessLevel = level;
  strcpy(h.credential, "0123456789abcdef0123456789abcdef");
  return h;
}

// The request in hand came from this process.
void expectOwnPeer() {
  pid_t pid = 0;
  uid_t uid = 0;
  ASSERT_EQ(PBInterf_GetRequestPeer(&pid, &uid), 0);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(uid, getuid());
}

class PBInterfServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(WatchDog_Run(getpid()), 0); }
  TestRoot root;
  void SetUp() override {
    posted.clear();
    PBInterfDeps deps;
    deps.post = recordPost;
    PBInterf_SetDeps(&deps);
    PBInterf_SetReceiveTimeout(300);
    ASSERT_EQ(PBInterf_Init(requestEvent, failureEvent), 0);
    ASSERT_EQ(PBInterf_StartThread(-1), 0);
  }
  void TearDown() override {
    PBInterf_Shutdown();
    PBInterf_SetDeps(nullptr);
    PBInterf_SetReplyTimeout(200000);
  }
  // Sends through the real client on another thread.
  std::future<int> ask(const std::string& body, PBInterfHeader h, uint8_t* reply, uint32_t cap, int seconds = 5) {
    return std::async(std::launch::async, [=] {
      timeval tv{seconds, 0};
      return PBInterf_AskAndWait(body.data(), &h, reply, cap, &tv);
    });
  }
};

TEST_F(PBInterfServer, RequestIsHandedOverAndAnsweredWithTheCallersIdentity) {
  static const char replyBody[] = "{\"ok\":1}";
  uint8_t reply[128] = {};
  auto client = ask("abc", requestHeader(130, "abc", 100), reply, sizeof reply);
  ASSERT_EQ(takePosted(), requestEvent);
  uint32_t len = 0, type = 0;
  uint8_t* req = PBInterf_GetRequest(&len, &type);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(type, 130u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(req) + 68), "abc");  // body behind the long header
  PBInterfHeader h;
  PBInterf_GetHeader(req, PBINTERF_HEADER_SIZE_AL, &h);
  EXPECT_EQ(h.accessLevel, 100u);
  expectOwnPeer();
  PBInterf_SetReply(replyBody, sizeof replyBody, 200);
  ASSERT_EQ(client.get(), 0);
  PBInterfHeader r;
  PBInterf_GetHeader(reply, PBINTERF_HEADER_SIZE, &r);
  EXPECT_EQ(r.type, 200u);
  EXPECT_EQ(r.length, 64u + sizeof replyBody);
  EXPECT_STREQ(reinterpret_cast<char*>(reply) + 64, replyBody);
}

// The prepare hook sees each complete request on the server's own thread, before the motor is
// told of it.
TEST_F(PBInterfServer, PrepareHookSeesTheRequestBeforeTheMotorIsTold) {
  struct Seen {
    std::thread::id thread;
    uint32_t type = 0, length = 0;
    std::string body;
    bool postedBefore = true;
    int calls = 0;
  };
  static Seen seen;
  seen = Seen{};
  PBInterf_SetPrepare([](const uint8_t* request, uint32_t length, uint32_t type) {
    seen.thread = std::this_thread::get_id();
    seen.type = type;
    seen.length = length;
    seen.body.assign(reinterpret_cast<const char*>(request) + PBInterf_HeaderSize(type), length);
    std::lock_guard<std::mutex> l(postedLock);
    seen.postedBefore = !posted.empty();
    seen.calls++;
  });
  uint8_t reply[128] = {};
  auto client = ask("Pass=\"x\"", requestHeader(6, "Pass=\"x\""), reply, sizeof reply);
  ASSERT_EQ(takePosted(), requestEvent);
  PBInterf_SetPrepare(nullptr);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_FALSE(seen.postedBefore);
  EXPECT_EQ(seen.type, 6u);
  EXPECT_EQ(seen.length, 8u);
  EXPECT_EQ(seen.body, "Pass=\"x\"");
  PBInterf_SetReply("", 0, 200);
  ASSERT_EQ(client.get(), 0);
}

// A reply longer than the capacity is cut there without an error; a reply that does not come in
// time gives 408, and the server goes on once the late answer is out.
TEST_F(PBInterfServer, ClientCapacityAndTimeOut) {
  static const char replyBody[] = "0123456789";
  uint8_t reply[70];
  memset(reply, 0xee, sizeof reply);
  auto cut = ask("x", requestHeader(1, "x"), reply, 68);
  ASSERT_EQ(takePosted(), requestEvent);
  PBInterf_SetReply(replyBody, sizeof replyBody, 200);
  EXPECT_EQ(cut.get(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 64, 4), "0123");
  EXPECT_EQ(reply[68], 0xee);

  auto late = ask("y", requestHeader(1, "y"), reply, sizeof reply, 1);
  ASSERT_EQ(takePosted(), requestEvent);
  EXPECT_EQ(late.get(), 408);
  PBInterf_SetReply(replyBody, sizeof replyBody, 200);

  auto next = ask("z", requestHeader(1, "z"), reply, sizeof reply);
  ASSERT_EQ(takePosted(), requestEvent);
  PBInterf_SetReply(nullptr, 0, 401);
  EXPECT_EQ(next.get(), 0);
  PBInterfHeader r;
  PBInterf_GetHeader(reply, PBINTERF_HEADER_SIZE, &r);
  EXPECT_EQ(r.type, 401u);
  EXPECT_EQ(r.length, 64u);
}

// A motor that does not answer in time: the client gets 408 from the server, and the next request
// is handed over only once the late reply is in, so that the two never share the request memory.
TEST_F(PBInterfServer, UnansweredRequestGets408AndHoldsTheNextUntilTheLateReply) {
  PBInterf_SetReplyTimeout(200);
  uint8_t reply[128] = {};
  auto slow = ask("slow", requestHeader(1, "slow"), reply, sizeof reply);
  ASSERT_EQ(takePosted(), requestEvent);
  ASSERT_EQ(slow.get(), 0);
  PBInterfHeader r;
  PBInterf_GetHeader(reply, PBINTERF_HEADER_SIZE, &r);
  EXPECT_EQ(r.type, 408u);
  EXPECT_EQ(r.length, 64u);

  uint8_t nextReply[128] = {};
  auto next = ask("next", requestHeader(1, "next"), nextReply, sizeof nextReply);
  EXPECT_EQ(takePosted(500), -1);  // held: the motor still works on "slow"
  static const char late[] = "late";
  PBInterf_SetReply(late, sizeof late, 200);
  ASSERT_EQ(takePosted(), requestEvent);
  uint32_t len = 0;
  const uint8_t* req = PBInterf_GetRequest(&len, nullptr);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(req) + 64, len), "next");
  static const char fresh[] = "fresh";
  PBInterf_SetReply(fresh, sizeof fresh, 200);
  ASSERT_EQ(next.get(), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(nextReply) + 64, fresh);
}

// Request types whose subsystem is not built yet are refused at once by the real dispatcher, in
// the form their owners answer when not initialised; none of them leaves the socket thread waiting.
TEST_F(PBInterfServer, UnbuiltRequestTypesAreRefusedAtOnce) {
  ASSERT_EQ(Appmotor_CreateEvents(), 0);
  struct Case {
    uint32_t type;
    uint32_t status;
    std::string body;
  } cases[] = {{13, 400, std::string("\xff\xff\xff\xff", 4)},
               {15, 400, std::string("\x5e\0\0\0", 4)},
               {17, 400, std::string("\x5e\0\0\0", 4)}};
  for (const Case& c : cases) {
    uint8_t reply[128] = {};
    auto client = ask("x", requestHeader(c.type, "x"), reply, sizeof reply, 2);
    ASSERT_EQ(takePosted(), requestEvent) << c.type;
    Appmotor_HandleEvent(AppmotorEvents.PBRequestEvent);
    ASSERT_EQ(client.get(), 0) << c.type;
    PBInterfHeader r;
    PBInterf_GetHeader(reply, PBINTERF_HEADER_SIZE, &r);
    EXPECT_EQ(r.type, c.status) << c.type;
    ASSERT_EQ(r.length, 64 + c.body.size()) << c.type;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 64, c.body.size()), c.body) << c.type;
  }
}

// Silent clients (some stopped inside their header) hold nobody but themselves: a real request
// behind them is answered while they are all still open, long before their time-out. Beyond 64
// open connections the oldest incomplete one makes room.
TEST_F(PBInterfServer, SilentClientsDoNotDelayARealRequest) {
  PBInterf_SetReceiveTimeout(60000);
  std::string path = root.path(PBINTERF_SOCKET_PATH);
  uint8_t part[30];
  PBInterfHeader partial = requestHeader(1, "0123456789");
  uint8_t raw[PBINTERF_HEADER_SIZE_AL];
  PBInterf_PutHeader(&partial, raw);
  memcpy(part, raw, sizeof part);
  for (int silent : {50, 64}) {
    struct Quiet {
      std::vector<int> fds;
      ~Quiet() {
        for (int fd : fds) close(fd);
      }
    } quiet;
    for (int i = 0; i < silent; i++) {
      int fd = SockUtil_ConnectUnix(path.c_str());
      ASSERT_GE(fd, 0);
      quiet.fds.push_back(fd);
      if (i % 2) {
        ASSERT_EQ(send(fd, part, sizeof part, 0), static_cast<ssize_t>(sizeof part));
      }
    }
    static const char replyBody[] = "real";
    uint8_t reply[128] = {};
    auto client = ask("real", requestHeader(1, "real"), reply, sizeof reply);
    ASSERT_EQ(takePosted(), requestEvent) << silent;
    PBInterf_SetReply(replyBody, sizeof replyBody, 200);
    ASSERT_EQ(client.get(), 0) << silent;
    EXPECT_STREQ(reinterpret_cast<char*>(reply) + 64, replyBody);
    // Still open (nothing to read yet), except the oldest when the real client made the 65th.
    for (int i = 0; i < silent; i++) {
      char b;
      ssize_t n = recv(quiet.fds[i], &b, 1, MSG_DONTWAIT);
      bool dropped = silent == 64 && i == 0;
      if (dropped)
        EXPECT_EQ(n, 0) << silent << " connection " << i;
      else
        EXPECT_TRUE(n < 0 && errno == EAGAIN) << silent << " connection " << i;
    }
  }
}

// While clients keep queueing, the server takes the next one straight after each reply; a client
// that is still sending is read between those runs, not only once the queue is empty. Every client
// is answered with its own request's identity.
TEST_F(PBInterfServer, QueuedClientsDoNotStarveOneStillSending) {
  PBInterf_SetReceiveTimeout(60000);
  std::string path = root.path(PBINTERF_SOCKET_PATH);
  auto raw = [](const std::string& body) {
    PBInterfHeader h = requestHeader(1, body);
    std::string out(PBINTERF_HEADER_SIZE, '\0');
    PBInterf_PutHeader(&h, reinterpret_cast<uint8_t*>(out.data()));
    return out + body;
  };
  struct Fds {
    std::vector<int> fds;
    ~Fds() {
      for (int fd : fds) close(fd);
    }
  } open;
  const std::string slow = raw("slow");
  int slowFd = SockUtil_ConnectUnix(path.c_str());
  ASSERT_GE(slowFd, 0);
  open.fds.push_back(slowFd);
  ASSERT_EQ(send(slowFd, slow.data(), 30, 0), 30);
  // The first request holds the server in its hand-over while the queue fills and the slow client ends.
  uint8_t reply[128] = {};
  auto first = ask("first", requestHeader(1, "first"), reply, sizeof reply);
  ASSERT_EQ(takePosted(), requestEvent);
  constexpr int queued = 40;
  for (int i = 0; i < queued; i++) {
    int fd = SockUtil_ConnectUnix(path.c_str());
    ASSERT_GE(fd, 0);
    open.fds.push_back(fd);
    std::string r = raw("q" + std::to_string(i));
    ASSERT_EQ(send(fd, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
  }
  ASSERT_EQ(send(slowFd, slow.data() + 30, slow.size() - 30, 0), static_cast<ssize_t>(slow.size() - 30));
  static const char replyBody[] = "ok";
  std::vector<std::string> order;
  for (int served = 0; served < queued + 2; served++) {
    if (served > 0) {
      ASSERT_EQ(takePosted(), requestEvent) << served;
    }
    uint32_t len = 0;
    uint8_t* req = PBInterf_GetRequest(&len, nullptr);
    ASSERT_NE(req, nullptr);
    order.emplace_back(reinterpret_cast<char*>(req) + PBINTERF_HEADER_SIZE, len);
    expectOwnPeer();
    PBInterf_SetReply(replyBody, sizeof replyBody, 200);
  }
  ASSERT_EQ(first.get(), 0);
  EXPECT_EQ(order.front(), "first");
  auto at = std::find(order.begin(), order.end(), "slow") - order.begin();
  EXPECT_LE(at, queued / 2) << "served as number " << at;
  for (int i = 0; i < queued; i++)
    EXPECT_EQ(std::count(order.begin(), order.end(), "q" + std::to_string(i)), 1) << i;
  for (int fd : open.fds) {
    uint8_t head[PBINTERF_HEADER_SIZE];
    EXPECT_EQ(recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(SockUtil_GetLE32(head + 8), 200u);
  }
}

// A request that trickles in (the long header split around its 64th byte, the body in two) is
// handed over whole and only once complete; a reply far beyond the socket buffer reaches a client
// that starts reading only after the server began sending.
TEST_F(PBInterfServer, RequestInPiecesAndReplyBeyondTheSocketBuffer) {
  std::string path = root.path(PBINTERF_SOCKET_PATH);
  const std::string body = "REGISTRY{i=1;Name;}";
  PBInterfHeader h = requestHeader(130, body, 50);
  std::vector<uint8_t> raw(PBINTERF_HEADER_SIZE_AL);
  ASSERT_EQ(PBInterf_PutHeader(&h, raw.data()), PBINTERF_HEADER_SIZE_AL);
  raw.insert(raw.end(), body.begin(), body.end());
  int fd = SockUtil_ConnectUnix(path.c_str());
  ASSERT_GE(fd, 0);
  size_t cuts[] = {0, 30, 66, 75, raw.size()};
  for (size_t i = 1; i < std::size(cuts); i++) {
    EXPECT_EQ(takePosted(i == 1 ? 0 : 50), -1) << "handed over after " << cuts[i - 1] << " bytes";
    size_t n = cuts[i] - cuts[i - 1];
    ASSERT_EQ(send(fd, raw.data() + cuts[i - 1], n, 0), static_cast<ssize_t>(n));
  }
  ASSERT_EQ(takePosted(), requestEvent);
  uint32_t len = 0;
  uint8_t* req = PBInterf_GetRequest(&len, nullptr);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(req) + PBINTERF_HEADER_SIZE_AL, len), body);

  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  PBInterf_SetReply(big.data(), static_cast<uint32_t>(big.size()), 200);
  std::string got;
  uint8_t header[PBINTERF_HEADER_SIZE];
  size_t have = 0;
  char buf[65536];
  for (;;) {
    timeval tv{5, 0};
    ASSERT_EQ(SockUtil_WaitReadable(fd, &tv), 1);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    size_t off = 0;
    while (have < sizeof header && off < static_cast<size_t>(n)) header[have++] = static_cast<uint8_t>(buf[off++]);
    got.append(buf + off, static_cast<size_t>(n) - off);
  }
  close(fd);
  ASSERT_EQ(have, sizeof header);
  PBInterfHeader r;
  PBInterf_GetHeader(header, sizeof header, &r);
  EXPECT_EQ(r.type, 200u);
  EXPECT_EQ(r.length, 64u + big.size());
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
}

TEST_F(PBInterfServer, ShutdownWhileARequestIsHandedOverPostsNoFailure) {
  uint8_t reply[128];
  auto client = ask("q", requestHeader(1, "q"), reply, sizeof reply);
  ASSERT_EQ(takePosted(), requestEvent);
  EXPECT_EQ(PBInterf_Shutdown(), 0);
  EXPECT_EQ(client.get(), -1);  // closed without a reply
  EXPECT_EQ(takePosted(200), -1);
  // Nobody listens any more.
  PBInterfHeader h = requestHeader(1, "q");
  EXPECT_EQ(PBInterf_AskAndWait("q", &h, reply, sizeof reply, nullptr), 408);
}

TEST(PBInterfClient, RefusesBadArgumentsBeforeConnecting) {
  TestRoot root;
  uint8_t reply[128];
  int sock = 0;
  timeval tv{1, 0};
  PBInterfHeader h = requestHeader(1, "abc");
  EXPECT_EQ(PBInterf_AskAndWaitNoClose("abc", &h, reply, sizeof reply, &tv, nullptr), -1);
  EXPECT_EQ(PBInterf_AskAndWaitNoClose(nullptr, &h, reply, sizeof reply, &tv, &sock), -1);
  EXPECT_EQ(PBInterf_AskAndWaitNoClose("abc", &h, reply, 0, &tv, &sock), -1);
  h.magic = 0x46494250;  // the magic's bytes in the wrong order
  EXPECT_EQ(PBInterf_AskAndWaitNoClose("abc", &h, reply, sizeof reply, &tv, &sock), -1);
  h.magic = PBINTERF_MAGIC;
  EXPECT_EQ(PBInterf_AskAndWaitNoClose("abc", &h, reply, sizeof reply, &tv, &sock), 408);
}

TEST(PBInterfHeaderCodec, WireLayoutIsLittleEndianWithTheLevelOnlyForHighTypes) {
  PBInterfHeader h = requestHeader(129, "abcd", 0x0a0b0c0d);
  strcpy(h.clientAddress, "10.1.2.3");
  uint8_t raw[PBINTERF_HEADER_SIZE_AL + 1];
  memset(raw, 0xee, sizeof raw);
  ASSERT_EQ(PBInterf_PutHeader(&h, raw), 68);
  const uint8_t start[] = {0x46, 0x49, 0x42, 0x50, 4, 0, 0, 0, 129, 0, 0, 0, '0'};
  EXPECT_EQ(0, memcmp(raw, start, sizeof start));
  EXPECT_EQ(raw[44], 0);
  EXPECT_STREQ(reinterpret_cast<char*>(raw) + 45, "10.1.2.3");
  EXPECT_EQ(raw[64], 0x0d);
  EXPECT_EQ(raw[67], 0x0a);
  EXPECT_EQ(raw[68], 0xee);
  h.type = 1;
  memset(raw, 0xee, sizeof raw);
  EXPECT_EQ(PBInterf_PutHeader(&h, raw), 64);
  EXPECT_EQ(raw[64], 0xee);
}

TEST(PBInterfStatus, StatusFileHoldsTheStartTime) {
  TestRoot root;
  std::filesystem::create_directories(root.path("/usr/local/www/default/status"));
  PBInterf_PrintStat();
  std::string path = root.path("/usr/local/www/default/status/PBStatus.json");
  EXPECT_TRUE(std::regex_match(root.read("/usr/local/www/default/status/PBStatus.json"),
                               std::regex(R"(\{"PBStatus": \{"StartTime": "\d{8}_\d{6}"\}\})")));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
}  // namespace
