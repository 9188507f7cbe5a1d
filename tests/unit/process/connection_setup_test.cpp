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
#include "tests/support/sockets.h"
#include "tests/support/thinned_accept.h"

namespace vantrel {
namespace {

using test::acceptThinned;
using test::givenForCertain;
using test::kItems;
using test::takeAway;
using test::thinTo;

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

}  // namespace
}  // namespace vantrel
