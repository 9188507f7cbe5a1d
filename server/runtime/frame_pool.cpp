// Per-thread pool of coroutine frames (and other per-connection objects), by
// size class. Frames of one connection are created and freed on its loop's
// thread, so no locking. Small classes are carved from 4 KiB slabs, pages
// of their own, so an idle connection's frame costs its size and no
// allocator header; a slab whose frames are all free is unmapped once its
// class has a few spare ones, so a burst of connections gives its frames
// back to the system. Larger frames
// (those of a request being served) are kept only a few per class.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "server/runtime/task.h"

namespace vantrel {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 256;  // frames up to 4 KiB are pooled
constexpr std::size_t kSlabBytes = 4096;
constexpr std::size_t kSlabbedUpTo = 512;
constexpr std::size_t kKeptPerLargeClass = 64;
// Empty slabs kept per class, so that frames coming and going around a slab
// boundary do not map and unmap a page each time.
constexpr std::size_t kSpareSlabs = 4;

bool slabbed(std::size_t cls) { return cls * kGrain <= kSlabbedUpTo; }

struct FreeFrame {
  FreeFrame* next;
};

// A slab sits on a 4 KiB boundary, so any of its frames finds it by masking
// its address.
// The header is kept to 16 bytes: it is paid for in frames per slab.
struct Slab {
  FreeFrame* free;
  std::uint32_t live;
  std::uint32_t openAt;  // its place among its class's open slabs
};
constexpr std::size_t kSlabHeader = (sizeof(Slab) + kGrain - 1) / kGrain * kGrain;

Slab* slabOf(void* frame) {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(frame) & ~std::uintptr_t{kSlabBytes - 1});
}

struct FramePool {
  std::vector<Slab*> open[kClasses];  // slabs of each class that have a free frame
  FreeFrame* heads[kClasses] = {};  // classes too large for slabs
  std::size_t kept[kClasses] = {};
  std::size_t spare[kClasses] = {};  // empty slabs of each slabbed class

  ~FramePool() {
    for (std::size_t cls = 0; cls < kClasses; ++cls)
      while (heads[cls]) std::free(std::exchange(heads[cls], heads[cls]->next));
    // Slabs still holding frames at the thread's end go with the process.
    for (std::size_t cls = 0; cls < kClasses; ++cls)
      for (Slab* slab : open[cls])
        if (slab->live == 0) munmap(slab, kSlabBytes);
  }

  void openSlab(std::size_t cls, Slab* slab) {
    slab->openAt = static_cast<std::uint32_t>(open[cls].size());
    open[cls].push_back(slab);
  }

  void closeSlab(std::size_t cls, Slab* slab) {
    std::vector<Slab*>& list = open[cls];
    list[slab->openAt] = list.back();
    list[slab->openAt]->openAt = slab->openAt;
    list.pop_back();
  }

  Slab* newSlab(std::size_t cls) {
    void* page = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    auto* slab = static_cast<Slab*>(page);
    std::size_t size = cls * kGrain;
    slab->free = nullptr;
    slab->live = 0;
    char* first = reinterpret_cast<char*>(slab) + kSlabHeader;
    for (std::size_t i = (kSlabBytes - kSlabHeader) / size; i-- > 0;) {
      auto* frame = reinterpret_cast<FreeFrame*>(first + i * size);
      frame->next = slab->free;
      slab->free = frame;
    }
    openSlab(cls, slab);
    ++spare[cls];
    return slab;
  }

  void dropSlab(std::size_t cls, Slab* slab) {
    closeSlab(cls, slab);
    munmap(slab, kSlabBytes);
  }

  void* take(std::size_t cls) {
    Slab* slab = open[cls].empty() ? newSlab(cls) : open[cls].back();
    if (!slab) return nullptr;
    FreeFrame* frame = slab->free;
    slab->free = frame->next;
    if (slab->live++ == 0) --spare[cls];
    if (!slab->free) closeSlab(cls, slab);
    return frame;
  }

  void give(std::size_t cls, void* frame) {
    Slab* slab = slabOf(frame);
    bool wasFull = slab->free == nullptr;
    auto* node = static_cast<FreeFrame*>(frame);
    node->next = slab->free;
    slab->free = node;
    --slab->live;
    if (wasFull) openSlab(cls, slab);
    if (slab->live > 0) return;
    if (spare[cls] == kSpareSlabs) dropSlab(cls, slab);
    else ++spare[cls];
  }
};

thread_local FramePool pool;

std::size_t sizeClass(std::size_t size) { return size == 0 ? 1 : (size + kGrain - 1) / kGrain; }

}  // namespace

void* allocateFrame(std::size_t size) {
  std::size_t cls = sizeClass(size);
  if (cls < kClasses && slabbed(cls)) {
    if (void* frame = pool.take(cls)) return frame;
    throw std::bad_alloc();
  }
  if (cls < kClasses) {
    if (FreeFrame* frame = pool.heads[cls]) {
      pool.heads[cls] = frame->next;
      --pool.kept[cls];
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
  if (cls < kClasses && slabbed(cls)) {
    pool.give(cls, frame);
    return;
  }
  if (cls >= kClasses || pool.kept[cls] == kKeptPerLargeClass) {
    std::free(frame);
    return;
  }
  ++pool.kept[cls];
  auto* node = static_cast<FreeFrame*>(frame);
  node->next = pool.heads[cls];
  pool.heads[cls] = node;
}

}  // namespace vantrel
