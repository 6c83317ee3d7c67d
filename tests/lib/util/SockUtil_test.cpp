#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "SockUtil.h"

namespace {
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i % 61);
  return s;
}
}  // namespace

// Both parts arrive whole and in order, also when the socket takes them in many pieces (a small
// send buffer and a reader that drains it slowly in small reads), and an empty second part is none.
TEST(SockUtil, SendAll2SendsBothPartsInOrderAcrossPartialSends) {
  struct Case {
    size_t First, Second;
  } cases[] = {{64, 0}, {64, 20}, {3, 300000}, {200000, 7}, {150000, 150000}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string a = pattern(c.First, 'A'), b = pattern(c.Second, 'a');
    std::string got;
    std::thread reader([&] {
      char buf[1000];
      ssize_t n;
      while ((n = read(fds[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(SockUtil_SendAll2(fds[0], a.data(), a.size(), c.Second ? b.data() : nullptr, b.size()),
              static_cast<ssize_t>(a.size() + b.size()));
    close(fds[0]);
    reader.join();
    close(fds[1]);
    EXPECT_TRUE(got == a + b) << c.First << "+" << c.Second << ": " << got.size() << " bytes";
  }
  // A peer that is gone is a failure, not a signal.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  EXPECT_EQ(SockUtil_SendAll2(fds[0], "x", 1, "y", 1), -1);
  close(fds[0]);
}
