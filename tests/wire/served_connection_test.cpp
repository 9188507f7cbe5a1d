// A connection through the running service, accepted with no more than this
// host's kernel gives for certain, is served fully set up.
#include <gtest/gtest.h>

#include "tests/support/wire.h"
#include "tests/support/thinned_accept.h"

namespace vantrel {
namespace {

using test::acceptThinned;
using test::lastHandedOut;
using test::thinTo;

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
