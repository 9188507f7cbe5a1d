// Per-thread pool of coroutine frames, by size class. Frames of one
// connection are created and freed on its loop's thread, so no locking. The
// pool only grows to the largest number of frames alive at once.
#include <cstdlib>
#include <new>
#include <utility>

#include "server/task.h"

namespace vantrel {

namespace {

constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 64;  // frames up to 4 KiB are pooled

struct FreeFrame {
  FreeFrame* next;
};

struct FramePool {
  FreeFrame* heads[kClasses] = {};
  ~FramePool() {
    for (FreeFrame*& head : heads)
      while (head) std::free(std::exchange(head, head->next));
  }
};

thread_local FramePool pool;

std::size_t sizeClass(std::size_t size) { return (size + kGrain - 1) / kGrain; }

}  // namespace

void* allocateFrame(std::size_t size) {
  std::size_t cls = sizeClass(size);
  if (cls < kClasses) {
    if (FreeFrame* frame = pool.heads[cls]) {
      pool.heads[cls] = frame->next;
      return frame;
    }
    size = cls * kGrain;
  }
  void* frame = std::malloc(size);
  if (!frame) throw std::bad_alloc();
  return frame;
}

void releaseFrame(void* frame, std::size_t size) {
  std::size_t cls = sizeClass(size);
  if (cls >= kClasses) {
    std::free(frame);
    return;
  }
  auto* node = static_cast<FreeFrame*>(frame);
  node->next = pool.heads[cls];
  pool.heads[cls] = node;
}

}  // namespace vantrel
