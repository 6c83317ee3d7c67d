// The background loop's checks of the local web server and the service process, below a
// development root whose recording fakes stand in for the restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BkgLoop.h"
#include "LogCapture.h"
#include "ServProcClient.h"
#include "TestRoot.h"

namespace {
// Children of this process that have ended and were not waited for.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    size_t end = line.rfind(')');  // "pid (name) state ppid ...", the name may hold anything
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t pos = 0;
  while ((pos = text.find(line + "\n", pos)) != std::string::npos) n++, pos += line.size();
  return n;
}

// A web server on a loopback port that answers every request with the status it is given.
class TinyWebServer {
 public:
  TinyWebServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyWebServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  std::atomic<int> status{200};

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      (void)n;
      requests_++;
      std::string reply = "HTTP/1.0 " + std::to_string(status.load()) + " X\r\nContent-Length: 0\r\n\r\n";
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class BkgLoopChecks : public ::testing::Test {
 protected:
  BkgLoopChecks() : root(true) {}
  void SetUp() override {
    BkgLoop_ResetForTest();
    BkgLoopDeps deps;
    deps.sleep = [](unsigned) {};
    BkgLoop_SetDeps(&deps);
    // The web server's init script in the root: the same recording fake as the others.
    std::string script = root.read("/bin/lighttpd");
    root.write("/etc/init.d/lighttpd", script);
    chmod(root.path("/etc/init.d/lighttpd").c_str(), 0755);
  }
  void TearDown() override {
    BkgLoop_SetDeps(nullptr);
    unsetenv("TORVANE_WEB_PORT");
  }
  TestRoot root;
  LogCapture log;
};

TEST_F(BkgLoopChecks, WebServerDownIsRestartedTwiceThenLeftToTheWatchdog) {
  int port;
  {
    TinyWebServer gone;  // a port that nothing listens on any more
    port = gone.port();
  }
  setenv("TORVANE_WEB_PORT", std::to_string(port).c_str(), 1);
  EXPECT_EQ(BkgLoop_WebServerPort(), port);
  for (int i = 0; i < 4; i++) CheckWebServer();
  EXPECT_EQ(log.Count("Web server might be down, trying to restart it"), 2);
  EXPECT_EQ(log.Count("Web server could not be restarted. Using the watchdog to reboot the system"), 1);
  EXPECT_EQ(countLines(root.fakeLog(), "lighttpd restart"), 2);
}

TEST_F(BkgLoopChecks, AnsweringWebServerIsLeftAloneForEightChecks) {
  TinyWebServer web;
  setenv("TORVANE_WEB_PORT", std::to_string(web.port()).c_str(), 1);
  CheckWebServer();
  EXPECT_EQ(web.requests(), 1);
  for (int i = 0; i < 8; i++) CheckWebServer();
  EXPECT_EQ(web.requests(), 1);
  CheckWebServer();
  CheckWebServer();
  EXPECT_EQ(web.requests(), 3);
  // A page other than 200 is a failure.
  web.status = 404;
  CheckWebServer();
  EXPECT_EQ(log.Count("http_code=404). Web server might be down, trying to restart it"), 1);
  EXPECT_EQ(countLines(root.fakeLog(), "lighttpd restart"), 1);
}

TEST_F(BkgLoopChecks, CheckPeriodSettingShortensTheStepsOfTheHoldOff) {
  // The hold-off after a good answer stays 250 passes; a shorter period only makes more, smaller
  // steps of it. Values out of range keep the period of 30.
  struct Case {
    const char* Period;
    int Skipped;
  } cases[] = {{"25", 9}, {"1", 249}, {"0", 8}, {"31", 8}, {"5x", 8}};
  for (const Case& c : cases) {
    BkgLoop_ResetForTest();
    setenv("TORVANE_WEB_CHECK_PERIOD", c.Period, 1);
    BkgLoop_Init(-1);
    TinyWebServer web;
    setenv("TORVANE_WEB_PORT", std::to_string(web.port()).c_str(), 1);
    CheckWebServer();
    for (int i = 0; i < c.Skipped; i++) CheckWebServer();
    EXPECT_EQ(web.requests(), 1) << c.Period;
    CheckWebServer();
    EXPECT_EQ(web.requests(), 2) << c.Period;
  }
  unsetenv("TORVANE_WEB_CHECK_PERIOD");
  BkgLoop_Init(-1);
}

TEST_F(BkgLoopChecks, MissingServiceProcessIsRestartedFourTimesThenGivenUp) {
  ASSERT_EQ(ServProcInterf_Init(), 1);
  for (int i = 0; i < 7; i++) CheckServiceProcess();
  EXPECT_EQ(log.Count("Could not establish a connection to the service process after 3 attempts"), 5);
  EXPECT_EQ(log.Count("Restarting service process"), 4);
  EXPECT_EQ(log.Count("Unable to restart the service process"), 1);
  // The restarts went to the root's fakes; the program itself does not exist below the root.
  EXPECT_EQ(countLines(root.fakeLog(), "killall torvane_service_process"), 4);
  EXPECT_STREQ(BkgLoop_GetServiceProcessVersion(), "-");
}
// Each restart starts the service process without waiting for it; once it has ended (killed for
// the next restart, or crashed) the next check collects it instead of leaving a zombie behind.
TEST_F(BkgLoopChecks, EndedServiceProcessIsNotLeftAZombie) {
  ASSERT_EQ(ServProcInterf_Init(), 1);
  root.write("/usr/local/bin/torvane_service_process", "#!/bin/sh\nexit 0\n");
  chmod(root.path("/usr/local/bin/torvane_service_process").c_str(), 0755);
  CheckServiceProcess();  // nobody answers: restarted, and the stand-in ends at once
  std::vector<pid_t> ended;
  for (int i = 0; i < 2000 && ended.empty(); i++) {
    ended = zombieChildren();
    if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(ended.empty());
  CheckServiceProcess();
  std::vector<pid_t> left = zombieChildren();
  for (pid_t pid : ended) EXPECT_EQ(std::count(left.begin(), left.end(), pid), 0) << pid;
}
}  // namespace
