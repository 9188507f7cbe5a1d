#pragma once
// The readiness poller: the one place where the process waits on sockets.
//
// Contract (the same for every backend, one file each, chosen at build time):
// - Edge-triggered. A descriptor is registered once, for read readiness, and
//   stays registered until remove() or its close. An event means "readiness
//   may have changed": the owner retries its system call until it would
//   block and only then waits again. No call per wait re-arms anything.
// - Write readiness is watched only on request (watchWrites), while a write
//   would block: a socket whose replies go out at once then costs no wake-up
//   each time the peer's acknowledgements free room. Turning it on reports
//   the socket at once if it already has room.
// - An event carries the token given to add(); read and write readiness of
//   one descriptor arrive merged in one event. `hangup` says the peer has
//   closed its side or the socket has failed: no further edge will announce
//   the end of stream that the next read returns.
// - Closing a descriptor takes it out of the poller (both backends), so a
//   socket that is simply closed needs no remove().
// - wake() may be called from any thread; it makes a wait() in progress (or
//   the next one) return, reporting an event whose token is nullptr.
// - wait() with timeoutMs < 0 blocks until an event arrives: an idle process
//   makes no system call at all.
//
// Errors: every call that can fail returns a positive errno value, 0 being
// success. The fatal line names the system call that failed, so open()
// reports it too, and each backend names its own calls (kWaitCall,
// kRegisterCall).
#include <cstdint>

namespace vantrel {

// The events a loop takes from one wait at most.
inline constexpr int kPollBatch = 256;

// A poller call that failed: the system call's name and its errno.
struct PollerError {
  const char* syscall = nullptr;
  int errnum = 0;
  explicit operator bool() const { return errnum != 0; }
};

struct PollEvent {
  void* token;
  bool readable;
  bool writable;
  bool hangup;
};

// The events of one wait, kept in the backend's own form (the backend's
// header defines it): the loop decodes each as it dispatches it, so a wake-up
// copies no event and calls nothing between the system call and its task.
struct PollBatch;

class Poller {
 public:
  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // The system call behind wait(), and the one behind add() and watchWrites().
  static const char* const kWaitCall;
  static const char* const kRegisterCall;

  PollerError open();
  int add(int fd, void* token);
  int watchWrites(int fd, void* token, bool on);
  void remove(int fd);
  // Waits for at most `capacity` events and keeps them in `batch`; each()
  // then hands them over decoded, in order. An interrupted wait is a success
  // with nothing kept.
  int wait(PollBatch& batch, int capacity, int timeoutMs);
  template <typename Handle>
  void each(const PollBatch& batch, Handle&& handle);
  // Moves the event of `token`, when the batch holds one, in front of the
  // others, which keep their order. A batch holds at most one event per
  // token.
  void putFirst(PollBatch& batch, const void* token);
  // The same events stored as an array, with their number in `stored`.
  int wait(PollEvent* events, int capacity, int timeoutMs, int& stored);
  void wake();

 private:
  // Wake-ups that reach the poller through a descriptor of its own are
  // drained as their event is handed over.
  void drainWakes();

  int fd_ = -1;
  int wakeFd_ = -1;
};

}  // namespace vantrel

#if VANTREL_POLLER_EPOLL
#include "server/runtime/poller_epoll.h"
#else
#include "server/runtime/poller_kqueue.h"
#endif

namespace vantrel {

inline int Poller::wait(PollEvent* events, int capacity, int timeoutMs, int& stored) {
  PollBatch batch;
  stored = 0;
  int err = wait(batch, capacity, timeoutMs);
  each(batch, [&](const PollEvent& event) { events[stored++] = event; });
  return err;
}

}  // namespace vantrel
