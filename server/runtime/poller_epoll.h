#pragma once
// The epoll backend's batch of events and their decoding, inline so that the
// loop dispatches straight from what the system call stored (poller.h).
#include <sys/epoll.h>

#include <cstdint>

namespace vantrel {

struct PollBatch {
  epoll_event raw[kPollBatch];
  int count = 0;
};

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
