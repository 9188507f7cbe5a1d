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

#include <cerrno>

#include "server/process/listener.h"
#include "server/process/platform.h"
#include "tests/support/sockets.h"

namespace vantrel {
namespace {

// What an accepted socket arrives with on each host, item by item.
constexpr SetUpItems kLinuxArrives = kEverySetUpItem;  // accept4 sets the flags
constexpr SetUpItems kMacOSArrives =
    kNonBlocking | kNoDelay | kKeepAliveOn | kKeepAliveInterval | kKeepAliveCount | kNoSigpipe;

TEST(ConnectionSetUpDecision, EachConnectionIsGivenExactlyWhatTheFirstLacked) {
  const struct {
    const char* host;
    SetUpItems arrived;
    SetUpItems perConnection;
  } cases[] = {
      {"Linux: everything inherited", kLinuxArrives, 0},
      {"macOS: idle time and close-on-exec are not copied", kMacOSArrives,
       kKeepAliveIdle | kCloseOnExec},
      {"nothing inherited", 0, kEverySetUpItem},
      {"only the descriptor flags", kDescriptorFlags, kEverySetUpItem & ~kDescriptorFlags},
      // Property by property: one lost option costs that option alone, never
      // the whole set-up again.
      {"Linux without the interval", kLinuxArrives & ~kKeepAliveInterval, kKeepAliveInterval},
      {"macOS without SO_NOSIGPIPE", kMacOSArrives & ~kNoSigpipe,
       kKeepAliveIdle | kCloseOnExec | kNoSigpipe},
      {"macOS from a blocking listener", kMacOSArrives & ~kNonBlocking,
       kKeepAliveIdle | kCloseOnExec | kNonBlocking},
  };
  for (const auto& c : cases) EXPECT_EQ(perConnectionSetUp(c.arrived), c.perConnection) << c.host;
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
      SetUpItems arrived = setUpItemsPresent(fd);
      EXPECT_EQ(arrived, kEverySetUpItem & ~item) << "only item " << item << " is missing";
      EXPECT_EQ(perConnectionSetUp(arrived), SetUpItems{item});
      EXPECT_TRUE(giveSetUpItems(fd, perConnectionSetUp(arrived)));
      EXPECT_EQ(setUpItemsPresent(fd), kEverySetUpItem) << "item " << item;
    }
    ::close(fd);
  }
}

TEST_F(AcceptedSocket, ListenerPassesOnWhatThisHostCopies) {
  setUpConnection(listener.fd());
  int fd = acceptRaw();
  ASSERT_GE(fd, 0);
  SetUpItems arrived = setUpItemsPresent(fd);
  ::close(fd);
  if constexpr (kHost == Host::Linux) {
    EXPECT_EQ(arrived, kLinuxArrives);
  } else if constexpr (kHost == Host::MacOS) {
    EXPECT_EQ(arrived, kMacOSArrives);
  } else {
    GTEST_SKIP() << "what this host copies is not known beforehand";
  }
}

// Whether the listener passes things on or not, the accept hands out fully
// set-up connections from the first on.
TEST_F(AcceptedSocket, EveryConnectionIsFullySetUp) {
  for (bool listenerSetUp : {true, false}) {
    Listener fresh;
    NetError error;
    ASSERT_TRUE(fresh.open("127.0.0.1:0", error)) << error.text();
    if (listenerSetUp) setUpConnection(fresh.fd());
    ConnectionSetUp setUp;
    for (int connection = 0; connection < 3; ++connection) {
      const char* call = nullptr;
      int fd = acceptOne(fresh, [&] { return setUp.accept(fresh.fd(), &call, &acceptConnection); });
      ASSERT_GE(fd, 0);
      EXPECT_EQ(setUpItemsPresent(fd), kEverySetUpItem)
          << "listener set up " << listenerSetUp << ", connection " << connection;
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace vantrel
