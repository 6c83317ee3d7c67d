// The TCP client and the Modbus TCP transport against a scripted server on the loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GfbiModbusTcp.h"
#include "GfbiSocket.h"
#include "GfbiTest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serves each client on a thread of its own; for every request it gets the answer chunks to write (an empty
// list closes the connection). Every wait is bounded.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::vector<Bytes>(const Bytes&)> script) : reply(std::move(script)) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 4);
    worker = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop = true;
    worker.join();
    for (std::thread& c : clients) c.join();
    close(fd);
  }
  int port = 0;
  std::atomic<int> requests{0};
  Bytes last;

 private:
  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) clients.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    {
      while (!stop) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        uint8_t buf[512];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::vector<Bytes> chunks;
        {
          std::lock_guard<std::mutex> g(lock);
          last.assign(buf, buf + n);
          requests++;
          chunks = reply(last);
        }
        if (chunks.empty()) break;
        for (const Bytes& b : chunks) send(c, b.data(), b.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  std::function<std::vector<Bytes>(const Bytes&)> reply;
  int fd;
  std::atomic<bool> stop{false};
  std::thread worker;
  std::vector<std::thread> clients;
  std::mutex lock;
};

// A Modbus TCP response to a request, with the request's id unless another is given.
Bytes response(const Bytes& req, const Bytes& pdu, int unit = -1, int id = -1) {
  // Sized once: growing a 7-byte vector by the PDU trips a false array-bounds warning of g++ 12 at -O2.
  Bytes r(7 + pdu.size());
  const uint8_t head[7] = {static_cast<uint8_t>(id < 0 ? req[0] : id >> 8),
                           static_cast<uint8_t>(id < 0 ? req[1] : id & 0xFF), 0, 0, 0,
                           static_cast<uint8_t>(pdu.size() + 1), static_cast<uint8_t>(unit < 0 ? req[6] : unit)};
  std::copy(std::begin(head), std::end(head), r.begin());
  std::copy(pdu.begin(), pdu.end(), r.begin() + 7);
  return r;
}

std::atomic<int> reconnects{0};
void countReconnect(int) { reconnects++; }

struct Transport {
  Transport() {
    GFBI_ModbusTcp_InitSocketArray();
    GFBI_ModbusTcp_SetReconnectHook(countReconnect);
    t = GFBI_ModbusTcp_Create();
  }
  ~Transport() {
    for (int i = 1; i <= GFBI_MODBUSTCP_SOCKETS; i++) GFBI_ModbusTcp_RemoveSocketDef(t, i);
    GFBI_ModbusTcp_Destroy(&t);
  }
  GFBI_ModbusTcp* t;
};

const Bytes readQuestion = {5, 3, 0, 0, 0, 1, 0xAA, 0xBB};  // serial frame with its checksum bytes

// One exchange as the motor thread runs it; the answer count, or the send result when below 1.
int exchange(GFBI_ModbusTcp* t, const Bytes& q, int commotor, Bytes* answer, int* identity, int size = 7) {
  if (!GFBI_ModbusTcp_GetSocketData(t, q[0], commotor)) return GFBI_MODBUSTCP_SEND_FAILED;
  GFBI_ModbusTcp_FlushReceiveBuffer(t);
  timespec tout{2, 0};
  int sent = GFBI_ModbusTcp_Send(t, q.data(), static_cast<int>(q.size()), "test", &tout, commotor);
  int n = sent;
  if (sent >= 1) {
    answer->assign(size + 1, 0xEE);
    n = GFBI_ModbusTcp_Receive(identity, t, answer->data(), size, "test", &tout, commotor);
  }
  GFBI_ModbusTcp_Unlock_SocketDef(t);
  return n;
}

TEST(GfbiModbusTcp, RequestFramingOffsetsAndTransactionIds) {
  ScriptedServer server([](const Bytes& req) { return std::vector<Bytes>{response(req, {3, 2, 0x12, 0x34})}; });
  Transport tr;
  ASSERT_EQ(GFBI_ModbusTcp_AddSocketDef(tr.t, 1, "127.0.0.1", server.port, 1, 10, 100, 4), 1);
  ASSERT_EQ(GFBI_ModbusTcp_AddSocketDef(tr.t, 2, "localhost", server.port, 11, 20, 0, 4), 2);
  EXPECT_EQ(GFBI_ModbusTcp_GetConnState(4), 0);
  ASSERT_EQ(GFBI_ModbusTcp_Connect_ID(1), 1);
  ASSERT_EQ(GFBI_ModbusTcp_Connect_ID(2), 1);
  EXPECT_EQ(GFBI_ModbusTcp_Connect_ID(3), 1);  // empty slot
  EXPECT_EQ(GFBI_ModbusTcp_GetConnState(4), 1);
  for (int bad : {0, 101, -5}) EXPECT_EQ(GFBI_ModbusTcp_GetConnState(bad), -1);

  GFBI_ModbusTcp_SetTransactionCounter(65535);
  Bytes answer;
  int identity = 0;
  ASSERT_EQ(exchange(tr.t, readQuestion, 4, &answer, &identity), 7);
  EXPECT_EQ(identity, 1);
  EXPECT_EQ(server.last, (Bytes{0xFF, 0xFF, 0, 0, 0, 6, 105, 3, 0, 0, 0, 1}));  // unit 5 + offset 100
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7), (Bytes{5, 3, 2, 0x12, 0x34, 0, 0}));
  ASSERT_EQ(exchange(tr.t, Bytes{15, 3, 0, 0, 0, 1, 0, 0}, 4, &answer, &identity), 7);
  EXPECT_EQ(server.last[0], 0);  // after 65535 comes 0
  EXPECT_EQ(server.last[1], 0);
  EXPECT_EQ(server.last[6], 15);  // the second definition, no offset
  EXPECT_EQ(exchange(tr.t, Bytes{30, 3, 0, 0, 0, 1, 0, 0}, 4, &answer, &identity), GFBI_MODBUSTCP_SEND_FAILED);

  // A dynamic motor's definition serves whatever address, unchanged.
  ASSERT_EQ(GFBI_ModbusTcp_AddSocketDef(tr.t, 3, "127.0.0.1", server.port, 1, 1, 100, 51), 3);
  ASSERT_EQ(GFBI_ModbusTcp_Connect_ID(3), 1);
  ASSERT_EQ(exchange(tr.t, Bytes{77, 3, 0, 0, 0, 1, 0, 0}, 51, &answer, &identity), 7);
  EXPECT_EQ(server.last[6], 77);
  EXPECT_EQ(answer[0], 77);

  // Questions beyond a frame are refused before anything is sent.
  int before = server.requests;
  ASSERT_EQ(GFBI_ModbusTcp_GetSocketData(tr.t, 5, 4), 1);
  Bytes longQ(256, 5);
  timespec tout{1, 0};
  EXPECT_EQ(GFBI_ModbusTcp_Send(tr.t, longQ.data(), 256, "t", &tout, 4), -3);
  GFBI_ModbusTcp_Unlock_SocketDef(tr.t);
  EXPECT_EQ(server.requests, before);
}

TEST(GfbiModbusTcp, MisbehavingServers) {
  // A stale answer with another id is dropped, the right one after it is taken.
  int stale = 0;
  ScriptedServer server([&stale](const Bytes& req) {
    Bytes wrong = response(req, {3, 2, 9, 9}, -1, 0x4242);
    Bytes right = response(req, {3, 2, 0, 7});
    if (stale++ == 0) return std::vector<Bytes>{wrong, right};
    if (stale == 2) return std::vector<Bytes>{Bytes(right.begin(), right.begin() + 5)};  // short answer
    return std::vector<Bytes>{};                                                       // closes the connection
  });
  Transport tr;
  ASSERT_EQ(GFBI_ModbusTcp_AddSocketDef(tr.t, 1, "127.0.0.1", server.port, 0, 255, 0, 60), 1);
  ASSERT_EQ(GFBI_ModbusTcp_Connect_ID(1), 1);
  Bytes answer;
  int identity = 0;
  ASSERT_EQ(exchange(tr.t, readQuestion, 60, &answer, &identity), 7);
  EXPECT_EQ(identity, 1);
  EXPECT_EQ(answer[4], 7);

  // Short answer: the budget runs out with too few bytes.
  timespec small{0, 300000000};
  ASSERT_EQ(GFBI_ModbusTcp_GetSocketData(tr.t, 5, 60), 1);
  ASSERT_EQ(GFBI_ModbusTcp_Send(tr.t, readQuestion.data(), 8, "t", &small, 60), 12);
  answer.assign(8, 0);
  EXPECT_EQ(GFBI_ModbusTcp_Receive(&identity, tr.t, answer.data(), 7, "t", &small, 60), 0);
  EXPECT_EQ(identity, 0);
  GFBI_ModbusTcp_Unlock_SocketDef(tr.t);

  // The server closes the connection: dropped, state 0, reconnection asked for.
  int asked = reconnects;
  EXPECT_EQ(exchange(tr.t, readQuestion, 60, &answer, &identity), 0);
  EXPECT_EQ(GFBI_ModbusTcp_GetConnState(60), 0);
  EXPECT_EQ(reconnects, asked + 1);
  EXPECT_EQ(exchange(tr.t, readQuestion, 60, &answer, &identity), GFBI_MODBUSTCP_SEND_FAILED);
  EXPECT_EQ(GFBI_ModbusTcp_Connect_ID(1), 1);
  EXPECT_EQ(GFBI_ModbusTcp_GetConnState(60), 1);
}

TEST(GfbiSocket, ClientEdges) {
  GFBI_Socket* s = GFBI_Socket_Create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GFBI_Socket_Set(s, "127.0.0.1", 65536), 0);
  std::string longHost(300, 'h');
  EXPECT_EQ(GFBI_Socket_Set(s, longHost.c_str(), 502), 1);
  EXPECT_EQ(std::string(GFBI_Socket_GetIpStr(s)), longHost.substr(0, 255));
  EXPECT_EQ(GFBI_SocketT_Disconnect(s), 1);  // never opened
  EXPECT_EQ(GFBI_Socket_CheckIpExist(s, "1.2.3"), -1);

  // Nothing listens on a port just released: refused, and the socket is left closed.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  EXPECT_EQ(GFBI_Socket_Set(s, "127.0.0.1", ntohs(a.sin_port)), 1);
  EXPECT_EQ(GFBI_SocketT_Connect(s), 0);
  EXPECT_EQ(s->Fd, -1);
  EXPECT_EQ(GFBI_Socket_CheckIpExist(s, "127.0.0.1"), 1);
  EXPECT_EQ(GFBI_Socket_CheckIpExist(s, "127.0.0.2"), 0);
  EXPECT_EQ(GFBI_Socket_Set(s, "no-such-host.invalid", 502), 1);
  EXPECT_EQ(GFBI_SocketT_Connect(s), 0);

  // A receive that gets nothing uses up the budget it was given and reports a time-out; one that
  // gets data returns it and leaves the rest of the budget.
  std::atomic<bool> answerNow{false};
  ScriptedServer server([&answerNow](const Bytes&) {
    return std::vector<Bytes>{Bytes{1, 2, 3}};
  });
  EXPECT_EQ(GFBI_Socket_Set(s, "127.0.0.1", server.port), 1);
  ASSERT_EQ(GFBI_SocketT_Connect(s), 1);
  uint8_t buf[8];
  timespec t{0, 100000000};
  EXPECT_EQ(GFBI_Socket_Receive(s, buf, 8, &t, 1), -1);
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_nsec, 0);
  timespec sendT{1, 0};
  EXPECT_EQ(GFBI_Socket_Send(s, buf, 1, &sendT), 1);
  timespec budget{30, 0};
  EXPECT_EQ(GFBI_Socket_Receive(s, buf, 8, &budget, 1), 3);
  EXPECT_GT(budget.tv_sec * 1000000000L + budget.tv_nsec, 0);
  EXPECT_LT(budget.tv_sec * 1000000000L + budget.tv_nsec, 30 * 1000000000L);
  EXPECT_EQ(GFBI_SocketT_Disconnect(s), 1);
  EXPECT_EQ(GFBI_Socket_Destroy(&s), 1);
  EXPECT_EQ(s, nullptr);
}

int oneSecondConnect() { return 1; }

// A server whose queue of connections is full drops the handshake: the connect gives up after its
// wait and leaves the socket closed.
TEST(GfbiSocket, UnansweredConnectGivesUpAfterItsWait) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(listen(listener, 0), 0);  // room for one connection, never accepted
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd queued{listener, POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 10000), 1);  // the queue is full from here on

  const GFBI_SocketDeps deps{.connectTimeoutS = oneSecondConnect};
  GFBI_Socket_SetDeps(&deps);
  GFBI_Socket* s = GFBI_Socket_Create();
  ASSERT_EQ(GFBI_Socket_Set(s, "127.0.0.1", ntohs(a.sin_port)), 1);
  EXPECT_EQ(GFBI_SocketT_Connect(s), 0);
  EXPECT_EQ(s->Fd, -1);
  EXPECT_EQ(s->Connected, -1);
  GFBI_Socket_SetDeps(nullptr);
  GFBI_Socket_Destroy(&s);
  close(filler);
  close(listener);
}

}  // namespace
