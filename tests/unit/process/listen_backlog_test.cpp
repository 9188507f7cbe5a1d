// The listen backlog from the host's listen-queue limit, for each host.
#include <gtest/gtest.h>

#include "server/process/listener.h"

namespace vantrel {
namespace {

TEST(ListenBacklog, FollowsTheHostLimitWithinWhatTheHostCanStore) {
  const struct {
    long limit;
    int onLinux;
    int onMacOS;
  } cases[] = {
      {0, 128, 128},  // unreadable, or 0
      {-1, 128, 128},
      {1, 1, 1},
      {128, 128, 128},
      {4096, 4096, 4096},
      {32767, 32767, 32767},
      // macOS keeps the backlog in a signed 16-bit field: 32768 would be
      // stored as a negative number and refuse every connection.
      {32768, 32768, 32767},
      {65535, 65535, 32767},
      {65536, 65535, 32767},
      {1L << 40, 65535, 32767},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backlogFromLimit(c.limit, Host::Linux), c.onLinux) << c.limit;
    EXPECT_EQ(backlogFromLimit(c.limit, Host::MacOS), c.onMacOS) << c.limit;
  }
}

}  // namespace
}  // namespace vantrel
