#include "server/runtime/event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace vantrel {

PollerError EventLoop::open(AdoptFn onAdopt, void* adoptContext) {
  onAdopt_ = onAdopt;
  adoptContext_ = adoptContext;
  residents_.prev_ = residents_.next_ = &residents_;
  return poller_.open();
}

EventLoop::~EventLoop() {
  abandonResidents();
  std::lock_guard<std::mutex> hold(incomingLock_);
  for (int fd : incoming_) ::close(fd);
}

void EventLoop::enlist(LoopResident& resident) {
  resident.next_ = residents_.next_;
  resident.prev_ = &residents_;
  residents_.next_->prev_ = &resident;
  residents_.next_ = &resident;
}

void EventLoop::delist(LoopResident& resident) {
  resident.prev_->next_ = resident.next_;
  resident.next_->prev_ = resident.prev_;
  resident.prev_ = resident.next_ = nullptr;
}

void EventLoop::stop() {
  stopping_.store(true);
  poller_.wake();
}

void EventLoop::adopt(int fd) {
  {
    std::lock_guard<std::mutex> hold(incomingLock_);
    incoming_.push_back(fd);
  }
  // Raised after the push, so a loop that sees it finds the socket. Only a
  // loop that is (about to be) asleep needs the wake-up system call: the
  // loop announces its sleep before it looks at the flag, and this looks at
  // the announcement after raising the flag, so one of the two sees the other.
  incomingPending_.store(true);
  if (sleeping_.exchange(false)) poller_.wake();
}

void EventLoop::unwatch(int fd, IoState& io) {
  poller_.remove(fd);
  io.reader = io.writer = nullptr;
}

PollerError EventLoop::run() {
  PollBatch batch;
  PollerError failure;
  while (!stopping_.load(std::memory_order_relaxed)) {
    // With tasks in the ready queue the wait only looks; it does not sleep.
    bool goOn = !ready_.empty();
    if (!goOn) sleeping_.store(true);
    int timeout = goOn || incomingPending_.load() ? 0 : timers_.empty() ? -1 : nextTimeoutMs();
    if (int err = poller_.wait(batch, kPollBatch, timeout); err != 0) {
      failure = {Poller::kWaitCall, err};
      break;
    }
    // Relaxed: an adopt() that still sees the loop asleep only makes one
    // wake-up call too many, which the next wait drains.
    sleeping_.store(false, std::memory_order_relaxed);
    // One pass over the events, the listener's moved to the front first: a
    // look at each token, and a move only in a turn that has the listener's.
    // Each step after it is called only when it has work: most turns of a
    // busy loop have one event and nothing else.
    if (first_) poller_.putFirst(batch, first_);
    poller_.each(batch, [this](const PollEvent& event) { dispatch(event); });
    if (!timers_.empty()) runDueTimers();  // no clock read otherwise
    if (incomingPending_.load()) adoptIncoming();
    if (!ready_.empty()) runReady();
    if (!retired_.empty()) releaseRetired();
  }
  abandonResidents();
  return failure;
}

void EventLoop::abandonResidents() {
  if (residents_.next_)
    while (residents_.next_ != &residents_) residents_.next_->abandon();
  // The frames of queued tasks are gone with their residents.
  ready_.clear();
  running_.clear();
  releaseRetired();
}

void EventLoop::dispatch(const PollEvent& event) {
  if (event.token == nullptr) return;  // a wake-up
  auto* io = static_cast<IoState*>(event.token);
  if (event.hangup) io->hangup = true;
  if (event.readable) {
    io->readable = true;
    if (io->reader) resume(std::exchange(io->reader, nullptr));
  }
  if (event.writable && io->writer) resume(std::exchange(io->writer, nullptr));
}

void EventLoop::addTimer(Clock::time_point deadline, std::coroutine_handle<> task) {
  timers_.push_back(Timer{deadline, timerOrder_++, task});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

int EventLoop::nextTimeoutMs() const {
  auto left = timers_.front().deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up: waking early would only mean another turn of waiting.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void EventLoop::runDueTimers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.front().deadline <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    auto task = timers_.back().task;
    timers_.pop_back();
    resume(task);
  }
}

void EventLoop::adoptIncoming() {
  // The lock is taken only when a socket was handed over (run() asks). The
  // flag is lowered before the lock: a socket pushed after the swap raises it
  // again.
  incomingPending_.store(false);
  {
    std::lock_guard<std::mutex> hold(incomingLock_);
    adopting_.swap(incoming_);
  }
  for (int fd : adopting_) {
    // A task started here has its first wake-up at once.
    readThisWakeUp_ = 0;
    if (onAdopt_) onAdopt_(*this, fd, adoptContext_);
    else ::close(fd);
  }
  adopting_.clear();
}

void EventLoop::runReady() {
  // Tasks that yield while these run wait for the next turn.
  running_.swap(ready_);
  for (std::coroutine_handle<> task : running_) resume(task);
  running_.clear();
}

void EventLoop::retireLater(void* memory, void (*release)(void*)) {
  retired_.push_back(Retired{memory, release});
}

void EventLoop::releaseRetired() {
  for (Retired& r : retired_) r.release(r.memory);
  retired_.clear();
}

}  // namespace vantrel
