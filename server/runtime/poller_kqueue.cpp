// Readiness poller on macOS: kqueue, edge-triggered through EV_CLEAR, with a
// user event for wake(). Built on Linux too, over the test shim's kevent layer.
#include <sys/types.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include "server/runtime/poller.h"

namespace vantrel {

namespace {

// The user event's identifier; it shares no name space with descriptors.
constexpr std::uintptr_t kWakeIdent = 0;

}  // namespace

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
}

const char* const Poller::kWaitCall = "kevent";
const char* const Poller::kRegisterCall = "kevent";

PollerError Poller::open() {
  fd_ = ::kqueue();
  if (fd_ < 0) return {"kqueue", errno};
  struct kevent change;
  EV_SET(&change, kWakeIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(fd_, &change, 1, nullptr, 0, nullptr) != 0) return {kRegisterCall, errno};
  wakeFd_ = fd_;  // wake-ups travel through the queue itself, as a user event
  return {};
}

int Poller::add(int fd, void* token) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, token);
  return ::kevent(fd_, &change, 1, nullptr, 0, nullptr) == 0 ? 0 : errno;
}

int Poller::watchWrites(int fd, void* token, bool on) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_WRITE, on ? EV_ADD | EV_CLEAR : EV_DELETE, 0, 0, token);
  return ::kevent(fd_, &change, 1, nullptr, 0, nullptr) == 0 ? 0 : errno;
}

void Poller::remove(int fd) {
  // The write filter is usually not there; each change is its own call so
  // that its absence cannot keep the read filter in.
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  ::kevent(fd_, &change, 1, nullptr, 0, nullptr);
  EV_SET(&change, fd, EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  ::kevent(fd_, &change, 1, nullptr, 0, nullptr);
}

int Poller::wait(PollBatch& batch, int capacity, int timeoutMs) {
  struct kevent raw[kPollBatch];
  struct timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  PollEvent* events = batch.events;
  int& stored = batch.count;
  stored = 0;
  int n = ::kevent(fd_, nullptr, 0, raw, capacity < kPollBatch ? capacity : kPollBatch,
                   timeoutMs < 0 ? nullptr : &timeout);
  if (n < 0) return errno == EINTR ? 0 : errno;
  // kqueue reports read and write readiness of a descriptor as two events;
  // the owner wants one. Sorting brings the two together, and the wake-up
  // event (a filter of its own) first, where nothing merges with it.
  auto order = [](const struct kevent& e) { return std::pair(e.filter != EVFILT_USER, e.ident); };
  std::sort(raw, raw + n, [&](const auto& a, const auto& b) { return order(a) < order(b); });
  for (int i = 0; i < n; ++i) {
    if (raw[i].filter == EVFILT_USER) {
      events[stored++] = PollEvent{nullptr, false, false, false};
      continue;
    }
    if (i == 0 || order(raw[i - 1]) != order(raw[i])) {
      events[stored++] = PollEvent{raw[i].udata, false, false, false};
    }
    PollEvent& event = events[stored - 1];
    // End of file and error count as both directions: the owner's next read
    // or write then sees the condition itself. Only the read filter's end of
    // file is a hang-up: the write filter's also follows a local shutdown of
    // sending, after which the peer may still send (a failed socket ends the
    // read filter too, and that one says so).
    bool broken = (raw[i].flags & (EV_EOF | EV_ERROR)) != 0;
    event.readable |= broken || raw[i].filter == EVFILT_READ;
    event.writable |= broken || raw[i].filter == EVFILT_WRITE;
    event.hangup |= (raw[i].flags & EV_ERROR) != 0 || (broken && raw[i].filter == EVFILT_READ);
  }
  return 0;
}

// The user event needs no draining: EV_CLEAR resets it as it is reported.
void Poller::drainWakes() {}

void Poller::wake() {
  struct kevent trigger;
  EV_SET(&trigger, kWakeIdent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  ::kevent(wakeFd_, &trigger, 1, nullptr, 0, nullptr);
}

}  // namespace vantrel
