// Per-thread pool of coroutine frames (and other per-connection objects), by
// size class. Frames of one connection are created and freed on its loop's
// thread, so no locking. Small classes are carved from 4 KiB slabs, pages
// of their own, so an idle connection's frame costs its size and no
// allocator header; a slab whose frames are all free is unmapped once its
// class has a few spare ones, so a burst of connections gives its frames
// back to the system. Larger frames
// (those of a request being served) are kept only a few per class.
// Under AddressSanitizer a free frame is poisoned, link and all, and slab
// pages are scanned for pointers like the heap (sanitizer.h).
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "server/runtime/sanitizer.h"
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

// A free frame links the next one through its first bytes.
void pushFree(FreeFrame*& head, void* frame, std::size_t size) {
  sanitizer::retire(frame, size);
  sanitizer::handOut(frame, sizeof(FreeFrame));
  head = new (frame) FreeFrame{head};
  sanitizer::setAside(frame, sizeof(FreeFrame));
}

FreeFrame* popFree(FreeFrame*& head) {
  FreeFrame* frame = head;
  sanitizer::handOut(frame, sizeof(FreeFrame));
  head = frame->next;
  return frame;
}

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
      while (heads[cls]) std::free(popFree(heads[cls]));
    // Slabs still holding frames at the thread's end go with the process.
    for (std::size_t cls = 0; cls < kClasses; ++cls)
      for (Slab* slab : open[cls])
        if (slab->live == 0) unmapSlab(slab);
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
    sanitizer::scanPages(page, kSlabBytes);
    auto* slab = static_cast<Slab*>(page);
    std::size_t size = cls * kGrain;
    slab->free = nullptr;
    slab->live = 0;
    char* first = reinterpret_cast<char*>(slab) + kSlabHeader;
    for (std::size_t i = (kSlabBytes - kSlabHeader) / size; i-- > 0;) pushFree(slab->free, first + i * size, size);
    openSlab(cls, slab);
    ++spare[cls];
    return slab;
  }

  static void unmapSlab(Slab* slab) {
    sanitizer::stopScanning(slab, kSlabBytes);
    // The mapping that may later take these addresses starts unpoisoned.
    sanitizer::handOut(slab, kSlabBytes);
    munmap(slab, kSlabBytes);
  }

  void dropSlab(std::size_t cls, Slab* slab) {
    closeSlab(cls, slab);
    unmapSlab(slab);
  }

  void* take(std::size_t cls) {
    Slab* slab = open[cls].empty() ? newSlab(cls) : open[cls].back();
    if (!slab) return nullptr;
    FreeFrame* frame = popFree(slab->free);
    if (slab->live++ == 0) --spare[cls];
    if (!slab->free) closeSlab(cls, slab);
    return frame;
  }

  void give(std::size_t cls, void* frame) {
    Slab* slab = slabOf(frame);
    bool wasFull = slab->free == nullptr;
    pushFree(slab->free, frame, cls * kGrain);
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
    void* frame = pool.take(cls);
    if (!frame) throw std::bad_alloc();
    // The rest of its size class stays poisoned: an overflow is seen.
    sanitizer::handOut(frame, size);
    return frame;
  }
  if (cls < kClasses) {
    if (pool.heads[cls]) {
      FreeFrame* frame = popFree(pool.heads[cls]);
      --pool.kept[cls];
      sanitizer::handOut(frame, size);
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
  pushFree(pool.heads[cls], frame, cls * kGrain);
}

}  // namespace vantrel

#if defined(VANTREL_ADDRESS_SANITIZER)
// A pooled block is poisoned, and the leak checker skips pointers held in
// poisoned memory unless told otherwise: the strings a pooled request
// context keeps warm are the pool's, not leaked. Free frames and buffers are
// wiped, so they hold none.
extern "C" const char* __lsan_default_options() { return "use_poisoned=1"; }
#endif
