#pragma once
// The kqueue backend's batch of events: already merged into one event per
// descriptor by wait() (poller_kqueue.cpp), so handing them over is a loop.

namespace vantrel {

struct PollBatch {
  PollEvent events[kPollBatch];
  int count = 0;
};

template <typename Handle>
void Poller::each(const PollBatch& batch, Handle&& handle) {
  for (int i = 0; i < batch.count; ++i) handle(batch.events[i]);
}

}  // namespace vantrel
