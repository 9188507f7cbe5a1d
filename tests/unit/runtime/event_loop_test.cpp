#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "server/runtime/event_loop.h"

namespace vantrel {
namespace {

// A loop whose poller cannot wait must hand the failure back at once: were
// it to go round again it would spin on the failing call for ever.
TEST(EventLoop, FailingWaitEndsTheLoopWithTheCallAndItsError) {
  EventLoop loop;  // never opened: its poller has no descriptor to wait on
  PollerError failure = loop.run();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure.errnum, EBADF);
  EXPECT_STREQ(failure.syscall, Poller::kWaitCall);
}

TEST(EventLoop, OpenedLoopRunsUntilStoppedAndReportsNoFailure) {
  EventLoop loop;
  ASSERT_FALSE(loop.open());
  loop.stop();
  EXPECT_FALSE(loop.run());
}

}  // namespace
}  // namespace vantrel
