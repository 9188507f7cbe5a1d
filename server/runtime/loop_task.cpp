#include "server/runtime/loop_task.h"

#include <cassert>

namespace vantrel {

LoopTask::~LoopTask() {
  // Freed only by the loop after the turn it ended in, or never started.
  assert(!enlisted() && !frame_);
}

void LoopTask::enlist(std::coroutine_handle<> frame) noexcept {
  assert(!enlisted() && !frame_);
  frame_ = frame;
  loop().enlist(*this);
}

void LoopTask::abandon() {
  assert(enlisted());
  // The task waits somewhere inside its frame; destroying the frame ends its
  // tenure, which retires the task.
  frame_.destroy();
  assert(!enlisted());
}

void LoopTask::retire() noexcept {
  assert(enlisted() && frame_);
  letGo();
  EventLoop& home = loop();
  home.delist(*this);
  home.retireLater(this, &LoopTask::release);
}

void LoopTask::release(void* memory) {
  auto* task = static_cast<LoopTask*>(memory);
  assert(!task->enlisted() && task->frame_);
  task->frame_ = nullptr;
  delete task;
}

}  // namespace vantrel
