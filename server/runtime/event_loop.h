#pragma once
// One event loop per thread: waits on the readiness poller, resumes the tasks
// whose sockets are ready, runs timers, adopts sockets handed over by the
// accept loop, and runs the tasks that yielded. A task stays on the loop that
// started it for its whole life.
//
// A turn: one wait, the events it brought, the timers that are due, the
// sockets handed over, then the ready queue: the tasks that had yielded by
// then, in the order they yielded (one that yields again waits for the next
// turn). A task that has had its share of a wake-up yields (yield()) and so
// runs again only after everything else that was ready; while one is queued
// the loop's wait does not block.
//
// Errors in this room: calls that can fail return a positive errno value (0
// is success); where the fatal line must name the system call, they return a
// PollerError that carries the call's name with it (poller.h).
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "server/runtime/buffer_pool.h"
#include "server/runtime/poller.h"

namespace vantrel {

// Readiness of one registered socket, and the tasks waiting for it. Socket
// owners retry their call until it would block, then wait for the next edge.
// A closed socket has no waiter left, so events still in flight for it
// resume nothing; its memory outlives the turn (retireLater).
//
// `readable` remembers a read edge that came while nobody waited, so that a
// reader that has drained the socket can wait for the next edge without
// first proving with a failing read that nothing is there.
struct IoState {
  std::coroutine_handle<> reader;
  std::coroutine_handle<> writer;
  bool readable = true;
  bool hangup = false;
};

// Something that lives on a loop until it ends by itself (a connection, the
// accept loop). When a loop is torn down, residents still alive are
// abandoned: they release what they hold without running any further.
// Tasks become residents through LoopTask (loop_task.h), which owns the
// rule of when they are enlisted and when their memory may go.
class LoopResident {
 public:
  virtual void abandon() = 0;

 protected:
  ~LoopResident() = default;
  bool enlisted() const { return next_ != nullptr; }

 private:
  friend class EventLoop;
  LoopResident* prev_ = nullptr;
  LoopResident* next_ = nullptr;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the loop's thread for every socket handed over with adopt().
  using AdoptFn = void (*)(EventLoop& loop, int fd, void* context);

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  PollerError open(AdoptFn onAdopt = nullptr, void* adoptContext = nullptr);
  // Runs until stop() is called, which the service's loops never are, or
  // until the poller's wait fails: a loop that cannot wait cannot serve, and
  // the failure goes back to the caller rather than being retried forever.
  PollerError run();
  void stop();

  // Thread-safe: hands a connected socket to this loop.
  void adopt(int fd);

  int watch(int fd, IoState& io) { return poller_.add(fd, &io); }
  int watchWrites(int fd, IoState& io, bool on) { return poller_.watchWrites(fd, &io, on); }
  void unwatch(int fd, IoState& io);

  // Awaitables.
  struct Readable {
    IoState& io;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { io.reader = h; }
    void await_resume() const noexcept {}
  };
  struct Writable {
    IoState& io;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { io.writer = h; }
    void await_resume() const noexcept {}
  };
  struct Sleep {
    EventLoop& loop;
    Clock::time_point deadline;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { loop.addTimer(deadline, h); }
    void await_resume() const noexcept {}
  };
  struct Yield {
    EventLoop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { loop.ready_.push_back(h); }
    void await_resume() const noexcept {}
  };
  Readable readable(IoState& io) { return {io}; }
  Writable writable(IoState& io) { return {io}; }
  Sleep sleepFor(std::chrono::milliseconds delay) { return {*this, Clock::now() + delay}; }
  // To the back of the ready queue: the task goes on in the next turn.
  Yield yield() { return {*this}; }

  // What the running task has read since the loop last resumed it: each
  // resumption starts a wake-up at zero. A task measures its share of a
  // wake-up with this and yields once it is spent.
  void chargeRead(std::size_t bytes) { readThisWakeUp_ += bytes; }
  std::size_t readThisWakeUp() const { return readThisWakeUp_; }

  // The listener's readiness: its event is dispatched before every other
  // event of a turn, so that no connection's work comes before accepting.
  void serveFirst(IoState& io) { first_ = &io; }

  // Memory that is released at the end of the current turn, after every event
  // of the batch has been dispatched (so no event can reach freed memory).
  void retireLater(void* memory, void (*release)(void*));

  BufferPool& buffers() { return buffers_; }

 private:
  struct Timer {
    Clock::time_point deadline;
    std::uint64_t order;
    std::coroutine_handle<> task;
    bool operator>(const Timer& other) const {
      return deadline != other.deadline ? deadline > other.deadline : order > other.order;
    }
  };
  struct Retired {
    void* memory;
    void (*release)(void*);
  };

  friend class LoopTask;
  void enlist(LoopResident& resident);
  void delist(LoopResident& resident);

  void addTimer(Clock::time_point deadline, std::coroutine_handle<> task);
  // Called only with timers pending.
  int nextTimeoutMs() const;
  void runDueTimers();
  // Defined, and called, in event_loop.cpp only: each event of a turn.
  inline void dispatch(const PollEvent& event);
  void adoptIncoming();
  void runReady();
  void resume(std::coroutine_handle<> task) {
    readThisWakeUp_ = 0;
    task.resume();
  }
  void releaseRetired();
  void abandonResidents();

  Poller poller_;
  AdoptFn onAdopt_ = nullptr;
  void* adoptContext_ = nullptr;
  struct Sentinel final : LoopResident {
    void abandon() override {}
  };
  Sentinel residents_;
  std::vector<Timer> timers_;  // min-heap on deadline
  std::uint64_t timerOrder_ = 0;
  std::vector<Retired> retired_;
  BufferPool buffers_;
  // Tasks that yielded, and those of them that this turn runs.
  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> running_;
  std::size_t readThisWakeUp_ = 0;
  IoState* first_ = nullptr;

  std::mutex incomingLock_;
  std::vector<int> incoming_;
  std::vector<int> adopting_;
  // Raised by adopt() once incoming_ holds a socket, so that a turn with
  // nothing handed over takes no lock.
  std::atomic<bool> incomingPending_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace vantrel
