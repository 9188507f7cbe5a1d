// A long run of pipelined requests that are all served without waiting for
// the socket: serving them must not take more stack with every request.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/wire.h"

namespace vantrel::test {
namespace {

TEST(PipelineDepth, TwentyThousandRequestsSentAtOnceAreAllAnswered) {
  constexpr int kRequests = 20000;
  TestServer server;
  Peer peer(server.port());
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread sender([&] { peer.send(burst); });
  int answered = 0;
  while (answered < kRequests && peer.readReply().rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++answered;
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

}  // namespace
}  // namespace vantrel::test
