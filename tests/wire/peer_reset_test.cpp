// A peer that resets its connection while the server is held up writing
// replies to it: the failed write ends that connection, and nothing else.
// Where the poller has already taken the socket's error (the kqueue layer on
// Linux) or the kernel reports a broken pipe at once (macOS), that write is
// the one that would raise SIGPIPE, and the signal would end this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/wire.h"

namespace vantrel::test {
namespace {

constexpr std::string_view kProbe = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

int openSockets() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat about {};
    if (::fstat(fd, &about) == 0 && S_ISSOCK(about.st_mode)) ++count;
  }
  return count;
}

// Pipelines requests without reading a reply until the server stops taking
// them: its replies have filled every buffer on the way, and it is waiting to
// write more. False if that did not happen within a generous bound.
bool fillUntilServerIsHeldUp(int fd) {
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += kProbe;
  constexpr long kMostBytes = 256L << 20;
  for (long sent = 0; sent < kMostBytes;) {
    ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, 1000) == 0) return true;  // a full second without room
  }
  return false;
}

// A connection whose receive side is small, so that replies back up soon.
int narrowConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_storage address{};
  socklen_t length = loopbackAddress("127.0.0.1", port, address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void resetAndClose(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

TEST(PeerReset, ResetInTheMiddleOfRepliesEndsThatConnectionAlone) {
  TestServer server;
  // Another client keeps probing on its own connection all along.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<bool> bystanderFailed{false};
  Peer bystander(server.port());
  bystander.send(kProbe);
  ASSERT_EQ(bystander.readReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);  // both ends are open now
  const int socketsBefore = openSockets();
  std::thread probing([&] {
    while (!stop && !bystanderFailed) {
      bystander.send(kProbe);
      if (bystander.readReply().rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
        ++answered;
      } else {
        bystanderFailed = true;
      }
    }
  });

  for (int round = 0; round < 2; ++round) {
    int fd = narrowConnection(server.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fillUntilServerIsHeldUp(fd)) << "round " << round;
    const int answeredBefore = answered;
    resetAndClose(fd);
    // The bystander is still answered after the reset.
    for (int wait = 0; wait < 1000 && answered < answeredBefore + 3 && !bystanderFailed; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(answered, answeredBefore + 3) << "round " << round;
  }
  stop = true;
  probing.join();
  EXPECT_FALSE(bystanderFailed);

  // The server has let go of both reset connections.
  int socketsNow = openSockets();
  for (int wait = 0; wait < 1000 && socketsNow != socketsBefore; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    socketsNow = openSockets();
  }
  EXPECT_EQ(socketsNow, socketsBefore);

  Peer newcomer(server.port());
  newcomer.send(kProbe);
  EXPECT_EQ(newcomer.readReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace vantrel::test
