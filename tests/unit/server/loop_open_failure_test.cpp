// An event loop that cannot be opened stops the start with the fatal line,
// naming its call and error, rather than leaving the server to serve short
// of a loop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "logging/logger.h"
#include "server/server.h"
#include "tests/support/forked_child.h"

namespace vantrel {
namespace {

struct Silent final : Handler {
  void serveHttp(ReplyWriter&, const Request&) override {}
};

TEST(LoopOpenFailure, AWorkerLoopThatCannotOpenEndsTheStartWithTheFatalLine) {
#if !defined(VANTREL_POLLER_EPOLL)
  GTEST_SKIP() << "counts the descriptors of the epoll poller";
#endif
  const auto outcome = test::runInChild([] {
    Silent handler;
    ServerSettings settings;
    settings.address = "127.0.0.1:0";
    settings.handler = &handler;
    settings.eventLoops = 2;
    // The accept loop's poller and its wake-up, then the listening socket,
    // take the three lowest free descriptors; the worker loop's poller finds
    // none left.
    int lowest = ::dup(STDIN_FILENO);
    ::close(lowest);
    rlimit was{};
    if (::getrlimit(RLIMIT_NOFILE, &was) != 0) _exit(3);
    rlimit limit{static_cast<rlim_t>(lowest + 3), was.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    NetError error = serve(settings);
    // The exit's own checks (a sanitizer's, say) may need descriptors again.
    ::setrlimit(RLIMIT_NOFILE, &was);
    fatal(error.text());
  });
  ASSERT_TRUE(outcome.ended) << "the server kept running without its second loop";
  ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.stderrText;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
  static const std::regex kFatalLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:0: epoll_create1: too many open files\n)");
  EXPECT_TRUE(std::regex_match(outcome.stderrText, kFatalLine)) << outcome.stderrText;
}

}  // namespace
}  // namespace vantrel
