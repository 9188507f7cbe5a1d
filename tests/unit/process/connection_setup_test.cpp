// Every accepted connection must end up with no-delay and keep-alive 15 s /
// 15 s / 9 probes, whether it inherits them from the listener or is set up
// by hand.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/process/accept_loop.h"
#include "server/process/listener.h"
#include "server/process/platform.h"
#include "tests/support/wire.h"

namespace vantrel {
namespace {

// Accepts one connection made to a fresh loopback listener.
int acceptOne(Listener& listener) {
  int peer = test::connectTcp("127.0.0.1", listener.port());
  EXPECT_GE(peer, 0);
  const char* call = nullptr;
  int fd = -1;
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    fd = acceptConnection(listener.fd(), &call);
    if (fd < 0) ::usleep(1000);
  }
  ::close(peer);
  return fd;
}

TEST(ConnectionSetUp, ByHandGivesEveryOption) {
  Listener listener;
  NetError error;
  ASSERT_TRUE(listener.open("127.0.0.1:0", error)) << error.text();
  int fd = acceptOne(listener);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(connectionIsSetUp(fd)) << "a plain listener hands out plain sockets";
  setUpConnection(fd);
  EXPECT_TRUE(connectionIsSetUp(fd));
  ::close(fd);
}

TEST(ConnectionSetUp, AcceptedSocketsInheritTheListenersOptionsHere) {
  Listener listener;
  NetError error;
  ASSERT_TRUE(listener.open("127.0.0.1:0", error)) << error.text();
  setUpConnection(listener.fd());
  int fd = acceptOne(listener);
  ASSERT_GE(fd, 0);
  // Where this does not hold the accept loop sets each connection up itself;
  // on the hosts this runs on it does, and the set-up calls are saved.
  EXPECT_TRUE(connectionIsSetUp(fd));
  ::close(fd);
}

}  // namespace
}  // namespace vantrel
