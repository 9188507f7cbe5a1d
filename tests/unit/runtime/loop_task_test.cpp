// The lifetime rule of tasks that live on a loop, on a bare loop and a
// socket pair: a task ended by the event that woke it is freed only after
// the loop has done with that event (AddressSanitizer sees any earlier
// free), and a loop torn down ends a waiting task, which lets go of what it
// holds once and is freed.
#include "server/runtime/loop_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/runtime/task.h"

namespace vantrel {
namespace {

struct Traces {
  int letGo = 0;
  bool woke = false;
  bool freed = false;
};

class Probe final : public LoopTask {
 public:
  Probe(EventLoop& loop, int fd, Traces& traces) : loop_(loop), fd_(fd), traces_(traces) {}
  ~Probe() override { traces_.freed = true; }

  EventLoop& loop() override { return loop_; }
  IoState io;
  Traces& traces() { return traces_; }

 private:
  void letGo() noexcept override {
    ++traces_.letGo;
    ::close(fd_);
  }
  EventLoop& loop_;
  int fd_;
  Traces& traces_;
};

Detached waitOnce(Probe* self) {
  auto tenure = co_await self->begin();
  co_await self->loop().readable(self->io);
  self->traces().woke = true;
  self->loop().stop();
}

// One end of a fresh socket pair, watched by a probe started on `loop`; the
// other end is returned.
int startProbe(EventLoop& loop, Traces& traces) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);  // macOS has no SOCK_NONBLOCK
  auto* probe = new Probe(loop, ends[0], traces);
  EXPECT_EQ(loop.watch(ends[0], probe->io), 0);
  waitOnce(probe);
  return ends[1];
}

TEST(LoopTask, EndedByAHangUpIsFreedAfterTheTurn) {
  EventLoop loop;
  ASSERT_FALSE(loop.open());
  Traces traces;
  ::close(startProbe(loop, traces));  // reported as readable and writable at once
  EXPECT_FALSE(loop.run());
  EXPECT_TRUE(traces.woke);
  EXPECT_EQ(traces.letGo, 1);
  EXPECT_TRUE(traces.freed);
}

TEST(LoopTask, AbandonedWhileWaitingLetsGoOnceAndIsFreed) {
  Traces traces;
  int peer;
  {
    EventLoop loop;
    ASSERT_FALSE(loop.open());
    peer = startProbe(loop, traces);
    EXPECT_EQ(traces.letGo, 0);
  }
  EXPECT_FALSE(traces.woke);
  EXPECT_EQ(traces.letGo, 1);
  EXPECT_TRUE(traces.freed);
  ::close(peer);
}

}  // namespace
}  // namespace vantrel
