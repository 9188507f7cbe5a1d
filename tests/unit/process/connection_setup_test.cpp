// Every accepted connection must end up close-on-exec, non-blocking, with
// no-delay, keep-alive 15 s / 15 s / 9 probes and no SIGPIPE, whichever of
// these it inherits from the listener and whichever it is given by hand.
#include "server/process/connection_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "server/process/accept_loop.h"
#include "server/process/listener.h"
#include "server/process/platform.h"
#include "tests/support/wire.h"

namespace vantrel {
namespace {

// What each host's kernel and accept call give a connection for certain,
// from a listener that had every option before listen(). macOS copies
// SO_NOSIGPIPE as well, but one connection without it could end the whole
// service on its first write after a reset, so it is never counted on.
// Written out here rather than taken from the code, so that counting on more
// fails a test; the real kernel is held to it below.
SetUpItems givenForCertain(Host host) {
  switch (host) {
    case Host::Linux:
      return kEverySetUpItem;  // accept4 sets the flags; sends carry MSG_NOSIGNAL
    case Host::MacOS:
      return kNonBlocking | kNoDelay | kKeepAliveOn | kKeepAliveInterval | kKeepAliveCount;
    case Host::OtherBsd:
      break;
  }
  return 0;
}

// Takes one item away from a socket that has it, with a value that is not the
// wanted one. False where the host offers no way to take it away.
bool takeAway(int fd, SetUpItem item) {
  auto setInt = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  switch (item) {
    case kCloseOnExec:
      return ::fcntl(fd, F_SETFD, 0) == 0;
    case kNonBlocking:
      return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    case kNoDelay:
      return setInt(IPPROTO_TCP, TCP_NODELAY, 0);
    case kKeepAliveOn:
      return setInt(SOL_SOCKET, SO_KEEPALIVE, 0);
    case kKeepAliveIdle:
      setKeepAliveIdle(fd, 16);
      return keepAliveIdle(fd) == 16;
    case kKeepAliveInterval:
      setKeepAliveInterval(fd, 16);
      return keepAliveInterval(fd) == 16;
    case kKeepAliveCount:
      setKeepAliveCount(fd, 8);
      return keepAliveCount(fd) == 8;
    case kNoSigpipe:
#if defined(SO_NOSIGPIPE)
      return setInt(SOL_SOCKET, SO_NOSIGPIPE, 0);
#else
      return false;  // MSG_NOSIGNAL on every send: nothing on the socket to take
#endif
  }
  return false;
}

constexpr SetUpItem kItems[] = {kCloseOnExec,   kNonBlocking,       kNoDelay,        kKeepAliveOn,
                                kKeepAliveIdle, kKeepAliveInterval, kKeepAliveCount, kNoSigpipe};

class AcceptedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    NetError error;
    ASSERT_TRUE(listener.open("127.0.0.1:0", error)) << error.text();
  }

  // Connects to `to` and accepts with `accept`; -1 when nothing came.
  template <typename Accept>
  static int acceptOne(const Listener& to, Accept accept) {
    int peer = test::connectTcp("127.0.0.1", to.port());
    EXPECT_GE(peer, 0);
    int fd = -1;
    for (int i = 0; i < 5000 && fd < 0; ++i) {
      fd = accept();
      if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (fd < 0) ::usleep(1000);
    }
    ::close(peer);
    return fd;
  }
  int acceptRaw() {
    const char* call = nullptr;
    return acceptOne(listener, [&] { return acceptConnection(listener.fd(), &call); });
  }

  Listener listener;
};

TEST_F(AcceptedSocket, EachItemIsSeenAndGivenOnItsOwn) {
  for (SetUpItem item : kItems) {
    int fd = acceptRaw();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(giveSetUpItems(fd, kEverySetUpItem));
    ASSERT_EQ(setUpItemsPresent(fd), kEverySetUpItem) << "item " << item;
    if (takeAway(fd, item)) {
      EXPECT_EQ(setUpItemsPresent(fd), kEverySetUpItem & ~item) << "only item " << item << " is missing";
      EXPECT_TRUE(giveSetUpItems(fd, item));
      EXPECT_EQ(setUpItemsPresent(fd), kEverySetUpItem) << "item " << item;
    }
    ::close(fd);
  }
}

// A connection queued at once, before anything but opening has happened, has
// all the kernel is counted on to copy: the listener had it before listen().
TEST_F(AcceptedSocket, ConnectionQueuedRightAfterOpeningHasWhatTheHostCopies) {
  if constexpr (kHost == Host::OtherBsd) GTEST_SKIP() << "nothing is counted on from this host's kernel";
  int fd = acceptRaw();
  ASSERT_GE(fd, 0);
  SetUpItems arrived = setUpItemsPresent(fd);
  ::close(fd);
  EXPECT_EQ(arrived & givenForCertain(kHost), givenForCertain(kHost)) << "arrived with " << arrived;
}

// The accept seam: a real connection off the listener, with every item taken
// away that `thinTo` does not give for certain, as the worst that host's
// kernel may hand over. The last descriptor handed out is kept.
Host thinTo = kHost;
std::atomic<int> lastHandedOut{-1};

int acceptThinned(int listener, const char** failedCall) {
  int fd = acceptConnection(listener, failedCall);
  if (fd < 0) return -1;
  for (SetUpItem item : kItems) {
    if ((givenForCertain(thinTo) & item) == 0) takeAway(fd, item);
  }
  lastHandedOut = fd;
  return fd;
}

// Whichever host's path, a connection that arrives with nothing beyond what
// that host gives for certain (on some, none of the listener's options) is
// fully set up from the first on.
TEST_F(AcceptedSocket, EveryHostsPathSetsUpTheLeastItsKernelGives) {
  for (Host host : {Host::Linux, Host::MacOS, Host::OtherBsd}) {
    thinTo = host;
    const ConnectionSetUp setUp(host);
    for (int connection = 0; connection < 2; ++connection) {
      const char* call = nullptr;
      int fd = acceptOne(listener, [&] { return setUp.accept(listener.fd(), &call, &acceptThinned); });
      ASSERT_GE(fd, 0);
      EXPECT_EQ(setUpItemsPresent(fd), kEverySetUpItem)
          << "host " << static_cast<int>(host) << ", connection " << connection;
      ::close(fd);
    }
  }
  thinTo = kHost;
}

// The same through the running service: the accept loop gives what this
// host's kernel may leave out, and the connection is served so set up.
TEST(ServedConnection, ArrivesWithTheLeastThisHostGivesAndIsServedFullySetUp) {
  thinTo = kHost;
  lastHandedOut = -1;
  replaceAcceptCall(&acceptThinned);
  {
    test::TestServer server;
    test::Peer peer(server.port());
    peer.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(peer.readReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_GE(lastHandedOut.load(), 0);
    EXPECT_EQ(setUpItemsPresent(lastHandedOut), kEverySetUpItem);  // still open: the peer is
  }
  replaceAcceptCall(nullptr);
}

}  // namespace
}  // namespace vantrel
