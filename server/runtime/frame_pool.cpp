// Per-thread pool of coroutine frames (and other per-connection objects), by
// size class. Frames of one connection are created and freed on its loop's
// thread, so no locking. Small classes are carved from slabs, so an idle
// connection's frame costs its size and no allocator header; slabs grow to
// the largest number of small frames alive at once. Larger frames (those of
// a request being served) are kept only a few per class, so a burst of
// connections gives them back.
#include <cstdlib>
#include <new>
#include <utility>

#include "server/runtime/task.h"

namespace vantrel {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 256;  // frames up to 4 KiB are pooled

struct FreeFrame {
  FreeFrame* next;
};

constexpr std::size_t kSlabBytes = 4096;
constexpr std::size_t kSlabbedUpTo = 512;
constexpr std::size_t kKeptPerLargeClass = 64;

bool slabbed(std::size_t cls) { return cls * kGrain <= kSlabbedUpTo; }

struct Slab {
  Slab* next;
};

struct FramePool {
  FreeFrame* heads[kClasses] = {};
  std::size_t kept[kClasses] = {};  // free frames of each class that is not slabbed
  Slab* slabs = nullptr;
  ~FramePool() {
    for (std::size_t cls = kSlabbedUpTo / kGrain + 1; cls < kClasses; ++cls)
      while (heads[cls]) std::free(std::exchange(heads[cls], heads[cls]->next));
    while (slabs) std::free(std::exchange(slabs, slabs->next));
  }

  // Fills an empty class from a new slab.
  bool refill(std::size_t cls) {
    std::size_t size = cls * kGrain;
    std::size_t count = (kSlabBytes - sizeof(Slab)) / size;
    auto* slab = static_cast<Slab*>(std::malloc(sizeof(Slab) + count * size));
    if (!slab) return false;
    slab->next = slabs;
    slabs = slab;
    char* first = reinterpret_cast<char*>(slab) + sizeof(Slab);
    for (std::size_t i = count; i-- > 0;) {
      auto* frame = reinterpret_cast<FreeFrame*>(first + i * size);
      frame->next = heads[cls];
      heads[cls] = frame;
    }
    return true;
  }
};

thread_local FramePool pool;

std::size_t sizeClass(std::size_t size) { return (size + kGrain - 1) / kGrain; }

}  // namespace

void* allocateFrame(std::size_t size) {
  std::size_t cls = sizeClass(size);
  if (cls < kClasses) {
    if (!pool.heads[cls] && slabbed(cls) && !pool.refill(cls)) throw std::bad_alloc();
    if (FreeFrame* frame = pool.heads[cls]) {
      pool.heads[cls] = frame->next;
      if (!slabbed(cls)) --pool.kept[cls];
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
  if (cls >= kClasses || (!slabbed(cls) && pool.kept[cls] == kKeptPerLargeClass)) {
    std::free(frame);
    return;
  }
  if (!slabbed(cls)) ++pool.kept[cls];
  auto* node = static_cast<FreeFrame*>(frame);
  node->next = pool.heads[cls];
  pool.heads[cls] = node;
}

}  // namespace vantrel
