// A permanent accept failure ends serving with the fatal line and status 1.
// The failure is driven the hard way: the listener is shut down, so the event
// that wakes the accept task also reports hang-up, and the loop goes on
// looking at that event after the task has ended. Under AddressSanitizer
// any memory of the task freed too early shows up here as a report in place
// of the fatal line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <regex>

#include "logging/logger.h"
#include "server/process/accept_loop.h"
#include "server/server.h"
#include "tests/support/forked_child.h"

namespace vantrel {
namespace {

// Makes the listener readable where shutting it down does not (a host
// that refuses to shut down a listening socket): a connection arrives.
void connectTo(int listener) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  int peer = ::socket(address.ss_family, SOCK_STREAM, 0);
  ::connect(peer, reinterpret_cast<sockaddr*>(&address), size);  // left open: the child ends soon
}

// First call (the task's first try, before it waits): shuts the listener
// down, which the poller reports as hang-up, and says "try again later".
// Second call (from that event): fails the way a shut-down listener does.
int shutDownThenFail(int listener, const char** failedCall) {
  static int calls = 0;
  *failedCall = "accept";
  if (calls++ == 0) {
    if (::shutdown(listener, SHUT_RDWR) != 0) connectTo(listener);
    errno = EAGAIN;
    return -1;
  }
  errno = EINVAL;
  return -1;
}

struct Silent final : Handler {
  void serveHttp(ReplyWriter&, const Request&) override {}
};

TEST(AcceptFailure, PermanentFailureEndsWithTheFatalLineAndStatusOne) {
  const auto outcome = test::runInChild([] {
    replaceAcceptCall(&shutDownThenFail);
    Silent handler;
    ServerSettings settings;
    settings.address = "127.0.0.1:0";
    settings.handler = &handler;
    settings.eventLoops = 2;  // the other loop is torn down on the way out
    fatal(serve(settings).text());
  });
  ASSERT_TRUE(outcome.ended) << "the server kept running after accepting failed for good";
  ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.stderrText;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
  static const std::regex kFatalLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accept tcp 127\.0\.0\.1:\d+: accept: invalid argument\n)");
  EXPECT_TRUE(std::regex_match(outcome.stderrText, kFatalLine)) << outcome.stderrText;
}

}  // namespace
}  // namespace vantrel
