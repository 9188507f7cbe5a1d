#pragma once
// The one lifetime rule for a task that lives on an event loop (a connection,
// the accept loop). Its object holds the IoState that the loop's events name,
// and the loop goes on reading an event after resuming the task it woke (a
// hang-up is reported as readable and writable at once). So:
//
// - Enlisted on start: the coroutine's first step, `co_await self->begin()`,
//   records its frame and enlists the task, so that a loop torn down can
//   abandon it.
// - Retired at the end of the loop's turn: begin() hands back a tenure that
//   lives in the coroutine frame. However the frame goes (the coroutine
//   returns, or abandon() destroys it where it waits), the tenure lets go of
//   what the task holds (letGo) and hands the object to the loop, which
//   frees it once every event of the batch has been dispatched.
// - Never freed while the loop may touch it: nothing else deletes a task,
//   except one whose start failed before it was enlisted.
//
// Debug builds assert each step and its order. The rule adds nothing to the
// task's object beyond the handle of its frame: an idle connection is
// mostly this object.
#include <coroutine>

#include "server/runtime/event_loop.h"

namespace vantrel {

class LoopTask : public LoopResident {
 public:
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  // The loop the task lives on.
  virtual EventLoop& loop() = 0;

  // Retires the task when the coroutine frame that holds it goes.
  class Tenure {
   public:
    Tenure(const Tenure&) = delete;
    Tenure& operator=(const Tenure&) = delete;
    ~Tenure() { task_.retire(); }

   private:
    friend class LoopTask;
    explicit Tenure(LoopTask& task) : task_(task) {}
    LoopTask& task_;
  };

  struct Begin {
    LoopTask& task;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> frame) noexcept {
      task.enlist(frame);
      return false;  // carry straight on
    }
    Tenure await_resume() const noexcept { return Tenure(task); }
  };
  // The first thing the task's coroutine awaits; it keeps the result as a
  // local for its whole run: `auto tenure = co_await self->begin();`.
  Begin begin() { return Begin{*this}; }

 protected:
  LoopTask() = default;
  virtual ~LoopTask();

  // Releases what the task holds besides its own memory: its socket, its
  // registration with the poller, borrowed state. Runs once, as the task
  // ends or is abandoned, before the object is retired.
  virtual void letGo() noexcept = 0;

 private:
  void abandon() final;
  void enlist(std::coroutine_handle<> frame) noexcept;
  void retire() noexcept;
  static void release(void* task);

  // With enlisted(), this also tells the stage: made (no frame, not
  // enlisted), enlisted, retired (a frame, no longer enlisted), released
  // (the frame forgotten again). Only a flag once the frame has ended.
  std::coroutine_handle<> frame_;
};

}  // namespace vantrel
