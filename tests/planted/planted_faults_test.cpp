// Faults planted on purpose, each where a sanitizer build must see it: a
// block used after it went back to each of the three pools, a write past
// the size asked of the frame pool, and a block the service leaks, caught
// by the leak check at each way the process stops.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "server/conn/context_pool.h"
#include "server/runtime/buffer_pool.h"
#include "server/runtime/sanitizer.h"
#include "server/runtime/task.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class PlantedFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sanitizer::kAddress) GTEST_SKIP() << "only an AddressSanitizer build sees these faults";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// Reads through a pointer the compiler cannot see through.
[[gnu::noinline]] char touch(const volatile char* byte) { return *byte; }

constexpr const char* kPoisonedUse = "use-after-poison";

TEST_F(PlantedFault, FrameUsedAfterItWentBackToThePool) {
  // A slabbed size, a size kept on a free list, and a frame whose slab
  // stays open beside a live one.
  for (std::size_t size : {48u, 64u, 520u, 2048u}) {
    SCOPED_TRACE(size);
    EXPECT_DEATH(
        {
          void* keep = allocateFrame(size);
          auto* frame = static_cast<char*>(allocateFrame(size));
          releaseFrame(frame, size);
          touch(frame + size / 2);
          releaseFrame(keep, size);
        },
        kPoisonedUse);
  }
}

TEST_F(PlantedFault, FrameWrittenPastTheSizeAskedFor) {
  // Frames of 40 bytes come from the 48-byte class: the 8 bytes left over
  // are no one's.
  EXPECT_DEATH(
      {
        auto* frame = static_cast<char*>(allocateFrame(40));
        touch(frame + 40);
      },
      kPoisonedUse);
}

TEST_F(PlantedFault, BufferUsedAfterItWentBackToThePool) {
  for (std::size_t at : {std::size_t{0}, BufferPool::kBlockSize - 1}) {
    SCOPED_TRACE(at);
    EXPECT_DEATH(
        {
          BufferPool pool;
          char* block = pool.take();
          pool.give(block);
          touch(block + at);
        },
        kPoisonedUse);
  }
}

TEST_F(PlantedFault, RequestContextUsedAfterItWentBackToThePool) {
  EXPECT_DEATH(
      {
        RequestContext* ctx = takeContext();
        giveContext(ctx);
        touch(reinterpret_cast<const char*>(&ctx->request));
      },
      kPoisonedUse);
}

// A pool used as it should be reports nothing, and what it handed out can
// be used whole.
TEST_F(PlantedFault, NoneWithoutTheFault) {
  for (std::size_t size : {40u, 64u, 520u, 2048u}) {
    auto* frame = static_cast<char*>(allocateFrame(size));
    std::memset(frame, 1, size);
    releaseFrame(frame, size);
    frame = static_cast<char*>(allocateFrame(size));
    std::memset(frame, 1, size);
    releaseFrame(frame, size);
  }
  BufferPool pool;
  char* block = pool.take();
  pool.give(block);
  block = pool.take();
  std::memset(block, 1, BufferPool::kBlockSize);
  pool.give(block);
  RequestContext* ctx = takeContext();
  giveContext(ctx);
  ctx = takeContext();
  ctx->output.assign(100, 'x');
  giveContext(ctx);
}

class PlantedLeak : public PlantedFault {
 protected:
  void SetUp() override {
    PlantedFault::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!test::enterPrivateNetwork(why)) GTEST_SKIP() << "no private network namespace: " << why;
  }
};

constexpr const char* kLeakReport = "ERROR: LeakSanitizer: detected memory leaks";

// Every way the process stops runs the leak check first and then ends as
// in every build.
TEST_F(PlantedLeak, CaughtAtEveryStop) {
  struct Case {
    int signal;
    int exitStatus;  // 0: killed by the signal
  };
  for (Case c : {Case{SIGTERM, 0}, Case{SIGINT, 0}, Case{SIGHUP, 0}, Case{SIGQUIT, 2}, Case{SIGABRT, 2}}) {
    SCOPED_TRACE(strsignal(c.signal));
    test::Child child(VANTREL_PLANTED_LEAK_BINARY);
    child.expectSanitizerReport();
    ASSERT_TRUE(test::waitUntilServing("127.0.0.1", 20s)) << child.standardErrorSoFar();
    child.signal(c.signal);
    ASSERT_TRUE(child.wait(60s));
    const std::string log = child.standardError();
    EXPECT_NE(log.find(kLeakReport), std::string::npos) << log;
    EXPECT_NE(log.find("plantedLeak"), std::string::npos) << log;
    if (c.exitStatus == 0) {
      ASSERT_TRUE(WIFSIGNALED(child.rawStatus())) << child.rawStatus();
      EXPECT_EQ(WTERMSIG(child.rawStatus()), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(child.rawStatus())) << child.rawStatus();
      EXPECT_EQ(WEXITSTATUS(child.rawStatus()), c.exitStatus);
    }
  }
}

TEST_F(PlantedLeak, CaughtAtTheFatalExit) {
  int holder = test::holdPort8080();
  ASSERT_GE(holder, 0);
  test::Child child(VANTREL_PLANTED_LEAK_BINARY);
  child.expectSanitizerReport();
  ASSERT_TRUE(child.wait(60s));
  ::close(holder);
  const std::string log = child.standardError();
  EXPECT_NE(log.find("listen tcp :8080: bind: address already in use\n"), std::string::npos) << log;
  EXPECT_NE(log.find(kLeakReport), std::string::npos) << log;
  ASSERT_TRUE(WIFEXITED(child.rawStatus())) << child.rawStatus();
  EXPECT_EQ(WEXITSTATUS(child.rawStatus()), 1);
}

void startAndLeaveThePlantedLeak() {
  test::Child child(VANTREL_PLANTED_LEAK_BINARY);
  EXPECT_TRUE(test::waitUntilServing("127.0.0.1", 20s));
}

// The stop every test's clean-up makes: SIGTERM, and the report fails the
// test that started the child.
TEST_F(PlantedLeak, FailsTheTestThatStoppedIt) {
  EXPECT_NONFATAL_FAILURE(startAndLeaveThePlantedLeak(), "a sanitizer reported on the child's standard error");
}

}  // namespace
}  // namespace vantrel
