#pragma once
// The epoll backend's wait and the decoding of its events, inline so that the
// loop dispatches straight from what the system call stored (poller.h).
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vantrel {

struct PollBatch {
  epoll_event raw[kPollBatch];
  int count = 0;
};

inline int Poller::wait(PollBatch& batch, int capacity, int timeoutMs) {
  int n = ::epoll_wait(fd_, batch.raw, capacity < kPollBatch ? capacity : kPollBatch, timeoutMs);
  batch.count = n < 0 ? 0 : n;
  if (n < 0) return errno == EINTR ? 0 : errno;
  return 0;
}

inline void Poller::putFirst(PollBatch& batch, const void* token) {
  // From the second: an event already first needs no move, and a turn
  // with one event (most of a busy loop's) looks at none.
  for (int i = 1; i < batch.count; ++i) {
    if (batch.raw[i].data.ptr != token) continue;
    std::rotate(batch.raw, batch.raw + i, batch.raw + i + 1);
    return;
  }
}

template <typename Handle>
void Poller::each(const PollBatch& batch, Handle&& handle) {
  for (int i = 0; i < batch.count; ++i) {
    const epoll_event& raw = batch.raw[i];
    if (raw.data.ptr == nullptr) drainWakes();
    std::uint32_t e = raw.events;
    // Hang-up and error are reported as both readable and writable: the
    // owner's next read or write then sees the condition itself.
    bool broken = (e & (EPOLLHUP | EPOLLERR)) != 0;
    handle(PollEvent{raw.data.ptr, broken || (e & (EPOLLIN | EPOLLRDHUP)) != 0,
                     broken || (e & EPOLLOUT) != 0, broken || (e & EPOLLRDHUP) != 0});
  }
}

}  // namespace vantrel
