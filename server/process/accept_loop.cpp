#include "server/process/accept_loop.h"

#include <cerrno>
#include <chrono>

#include "logging/logger.h"
#include "server/process/connection_setup.h"
#include "server/process/platform.h"
#include "server/runtime/loop_task.h"
#include "server/runtime/task.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstDelay{5};
constexpr milliseconds kMaxDelay{1000};

AcceptCall acceptCall = &acceptConnection;

class AcceptTask final : public LoopTask {
 public:
  AcceptTask(EventLoop& loop, Listener& listener, HandOff handOff, AcceptFailed failed, void* context)
      : loop_(loop), listener(listener), handOff(handOff), failed(failed), context(context) {}

  EventLoop& loop() override { return loop_; }

  EventLoop& loop_;
  Listener& listener;
  HandOff handOff;
  AcceptFailed failed;
  void* context;
  IoState io;
  const ConnectionSetUp setUp;  // gives what this host's listener does not pass on

 private:
  // A listener closed by a permanent failure has already left the poller.
  void letGo() noexcept override {
    if (listener.fd() >= 0) loop().unwatch(listener.fd(), io);
  }
};

milliseconds nextDelay(milliseconds delay) {
  milliseconds next = delay.count() == 0 ? kFirstDelay : delay * 2;
  return next > kMaxDelay ? kMaxDelay : next;
}

Detached runAcceptLoop(AcceptTask* self) {
  auto tenure = co_await self->begin();
  milliseconds delay{0};
  for (;;) {
    const char* failedCall = nullptr;
    int fd = self->setUp.accept(self->listener.fd(), &failedCall, acceptCall);
    if (fd >= 0) {
      delay = milliseconds{0};
      self->handOff(fd, self->context);
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await self->loop().readable(self->io);
      continue;
    }
    NetError error{"accept", "tcp", self->listener.localAddress(), failedCall, err};
    if (isTemporaryAcceptError(err)) {
      delay = nextDelay(delay);
      logLine("http: Accept error: " + error.text() + "; retrying in " + formatDuration(delay));
      co_await self->loop().sleepFor(delay);
      continue;
    }
    // Accepting has failed for good: the task ends here, the listener with
    // it. The event that woke the task is still being dispatched: the task's
    // memory goes at the end of the turn, through its tenure.
    self->loop().unwatch(self->listener.fd(), self->io);
    self->listener.close();
    self->failed(error, self->context);
    co_return;
  }
}

}  // namespace

void replaceAcceptCall(AcceptCall call) { acceptCall = call ? call : &acceptConnection; }

void startAcceptLoop(EventLoop& loop, Listener& listener, HandOff handOff, AcceptFailed failed,
                     void* context) {
  auto* task = new AcceptTask(loop, listener, handOff, failed, context);
  if (int err = loop.watch(listener.fd(), task->io); err != 0) {
    delete task;
    failed(NetError{"accept", "tcp", listener.localAddress(), Poller::kRegisterCall, err}, context);
    return;
  }
  // The loop serves connections too: accepting comes first in each of its
  // turns, and a turn is short, since every task yields once it has had its
  // share.
  loop.serveFirst(task->io);
  runAcceptLoop(task);
}

}  // namespace vantrel
