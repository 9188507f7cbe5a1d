#include "server/process/accept_loop.h"

#include <cerrno>
#include <chrono>

#include "logging/logger.h"
#include "server/process/connection_setup.h"
#include "server/runtime/task.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstDelay{5};
constexpr milliseconds kMaxDelay{1000};

class AcceptTask final : public LoopResident {
 public:
  AcceptTask(EventLoop& loop, Listener& listener, HandOff handOff, AcceptFailed failed, void* context)
      : loop(loop), listener(listener), handOff(handOff), failed(failed), context(context) {}

  void abandon() override {
    loop.delist(*this);
    loop.unwatch(listener.fd(), io);
    if (task) task.destroy();
    delete this;
  }

  EventLoop& loop;
  Listener& listener;
  HandOff handOff;
  AcceptFailed failed;
  void* context;
  IoState io;
  std::coroutine_handle<> task;
  ConnectionSetUp setUp;  // learns from the first connection what is inherited
};

struct RecordSelf {
  AcceptTask& owner;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> self) noexcept {
    owner.task = self;
    return false;
  }
  void await_resume() const noexcept {}
};

milliseconds nextDelay(milliseconds delay) {
  milliseconds next = delay.count() == 0 ? kFirstDelay : delay * 2;
  return next > kMaxDelay ? kMaxDelay : next;
}

Detached runAcceptLoop(AcceptTask* self) {
  co_await RecordSelf{*self};
  milliseconds delay{0};
  for (;;) {
    const char* failedCall = nullptr;
    int fd = self->setUp.accept(self->listener.fd(), &failedCall);
    if (fd >= 0) {
      delay = milliseconds{0};
      self->handOff(fd, self->context);
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await self->loop.readable(self->io);
      continue;
    }
    NetError error{"accept", "tcp", self->listener.localAddress(), failedCall, err};
    if (isTemporaryAcceptError(err)) {
      delay = nextDelay(delay);
      logLine("http: Accept error: " + error.text() + "; retrying in " + formatDuration(delay));
      co_await self->loop.sleepFor(delay);
      continue;
    }
    // Accepting has failed for good: the task ends here, the listener with it.
    self->loop.delist(*self);
    self->loop.unwatch(self->listener.fd(), self->io);
    self->listener.close();
    self->failed(error, self->context);
    delete self;
    co_return;
  }
}

}  // namespace

void startAcceptLoop(EventLoop& loop, Listener& listener, HandOff handOff, AcceptFailed failed,
                     void* context) {
  setUpConnection(listener.fd());  // for accepted sockets to inherit
  auto* task = new AcceptTask(loop, listener, handOff, failed, context);
  if (int err = loop.watch(listener.fd(), task->io); err != 0) {
    delete task;
    failed(NetError{"accept", "tcp", listener.localAddress(), Poller::kRegisterCall, err}, context);
    return;
  }
  loop.enlist(*task);
  runAcceptLoop(task);
}

}  // namespace vantrel
