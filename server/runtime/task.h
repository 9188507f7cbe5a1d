#pragma once
// Coroutine types for connection work.
//
// Detached: a task that lives on a loop (a connection, the accept loop). It
// starts at once and its frame frees itself when the coroutine ends; nothing
// holds an owning pointer to it. What it owns is released, and its object
// retired, by the tenure of LoopTask (loop_task.h) that the frame holds.
//
// Async<T>: an awaited sub-operation. Lazy: it starts when awaited. One that
// completes without suspending hands control back by returning from the
// awaiter's await_suspend; one that suspended resumes its awaiter by symmetric
// transfer when done. A long run of operations that complete at once (a
// pipeline of requests already buffered) thus never nests resumptions: that
// would take a tail call for each, which unoptimised builds do not make.
// Failures come back as values inside T, never as exceptions.
//
// Frames come from a per-thread pool of size classes: a connection stays on
// the thread that created it, and a warm loop creates and ends frames without
// touching the heap.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace vantrel {

void* allocateFrame(std::size_t size);
void releaseFrame(void* frame, std::size_t size);

struct PooledFrame {
  static void* operator new(std::size_t size) { return allocateFrame(size); }
  static void operator delete(void* frame, std::size_t size) { releaseFrame(frame, size); }
};

struct Detached {
  struct promise_type : PooledFrame {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <typename T>
class [[nodiscard]] Async {
 public:
  struct promise_type : PooledFrame {
    T value{};
    std::coroutine_handle<> continuation;
    bool startedByAwaiter = false;  // still inside the awaiter's await_suspend
    bool finished = false;

    Async get_return_object() noexcept {
      return Async(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        promise_type& promise = self.promise();
        promise.finished = true;
        if (promise.startedByAwaiter) return std::noop_coroutine();
        return promise.continuation;
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) noexcept { value = std::move(v); }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    promise_type& promise = handle_.promise();
    promise.continuation = awaiter;
    promise.startedByAwaiter = true;
    handle_.resume();
    promise.startedByAwaiter = false;
    return !promise.finished;  // finished already: the awaiter goes on from here
  }
  T await_resume() noexcept { return std::move(handle_.promise().value); }

 private:
  explicit Async(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

// For sub-operations with nothing to report.
struct Done {};

}  // namespace vantrel
