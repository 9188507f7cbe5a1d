#pragma once
// The kqueue backend's batch of events: already merged into one event per
// descriptor by wait() (poller_kqueue.cpp), so handing them over is a loop.

#include <algorithm>

namespace vantrel {

struct PollBatch {
  PollEvent events[kPollBatch];
  int count = 0;
};

inline void Poller::putFirst(PollBatch& batch, const void* token) {
  // From the second: an event already first needs no move, and a turn
  // with one event (most of a busy loop's) looks at none.
  for (int i = 1; i < batch.count; ++i) {
    if (batch.events[i].token != token) continue;
    std::rotate(batch.events, batch.events + i, batch.events + i + 1);
    return;
  }
}

template <typename Handle>
void Poller::each(const PollBatch& batch, Handle&& handle) {
  for (int i = 0; i < batch.count; ++i) handle(batch.events[i]);
}

}  // namespace vantrel
