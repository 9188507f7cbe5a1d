#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/runtime/event_loop.h"
#include "server/runtime/task.h"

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

// --- the ready queue ---

using Log = std::vector<std::string>;

// A socket pair's two ends, the first non-blocking (macOS has no SOCK_NONBLOCK).
struct Pair {
  int ends[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  void poke() { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
};

// Yields at once, so that every step it logs is a resumption by the loop;
// then logs each step (with what it found charged when it was resumed),
// charges a read, and yields. `beforeYield`, when set, runs on the first step.
Detached yielder(EventLoop& loop, Log& log, std::string name, int steps, void (*beforeYield)(void*) = nullptr,
                 void* context = nullptr) {
  co_await loop.yield();
  for (int i = 0; i < steps; ++i) {
    log.push_back(name + std::to_string(i) + (loop.readThisWakeUp() == 0 ? "" : " charged"));
    loop.chargeRead(100);
    if (i == 0 && beforeYield) beforeYield(context);
    co_await loop.yield();
  }
  log.push_back(name + " done");
}

Detached waiter(EventLoop& loop, IoState& io, Log& log, std::string name, bool stopsLoop) {
  co_await loop.readable(io);
  log.push_back(name);
  if (stopsLoop) loop.stop();
}

Detached stopAfterYields(EventLoop& loop, int turns) {
  for (int i = 0; i < turns; ++i) co_await loop.yield();
  loop.stop();
}

// Tasks that yield take turns in the order they yielded, each resumption a
// fresh wake-up; one that yields runs again only after the events that came
// meanwhile.
TEST(EventLoop, YieldedTasksTakeTurnsBehindTheEventsThatCameMeanwhile) {
  EventLoop loop;
  ASSERT_FALSE(loop.open());
  Pair pair;
  IoState io;
  ASSERT_EQ(loop.watch(pair.ends[0], io), 0);
  Log log;
  waiter(loop, io, log, "event", false);
  yielder(loop, log, "a", 3, [](void* p) { static_cast<Pair*>(p)->poke(); }, &pair);
  yielder(loop, log, "b", 2);
  stopAfterYields(loop, 5);
  EXPECT_FALSE(loop.run());
  EXPECT_EQ(log, (Log{"a0", "b0", "event", "a1", "b1", "a2", "b done", "a done"}));
}

// The listener's event comes before every other of its batch, whichever
// became ready first.
TEST(EventLoop, TheEventServedFirstIsDispatchedBeforeTheRestOfItsBatch) {
  EventLoop loop;
  ASSERT_FALSE(loop.open());
  Pair other, listener;
  IoState otherIo, listenerIo;
  ASSERT_EQ(loop.watch(other.ends[0], otherIo), 0);
  ASSERT_EQ(loop.watch(listener.ends[0], listenerIo), 0);
  loop.serveFirst(listenerIo);
  Log log;
  waiter(loop, otherIo, log, "other", true);
  waiter(loop, listenerIo, log, "listener", false);
  other.poke();
  listener.poke();
  EXPECT_FALSE(loop.run());
  EXPECT_EQ(log, (Log{"listener", "other"}));
}

}  // namespace
}  // namespace vantrel
