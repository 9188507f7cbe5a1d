#pragma once
// Fixed-size 4,096-byte blocks for read buffers, kept per loop. An idle
// connection gives its block back, so it holds no buffer while it waits.
#include <cstddef>
#include <new>

namespace vantrel {

class BufferPool {
 public:
  static constexpr std::size_t kBlockSize = 4096;
  // Blocks beyond this many go back to the heap: a burst of connections must
  // not pin its peak memory for ever.
  static constexpr std::size_t kKeepAtMost = 32;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // Inline: every wake-up of an idle connection takes a block and gives it back.
  char* take() {
    if (!free_) return new char[kBlockSize];
    FreeBlock* block = free_;
    free_ = block->next;
    --kept_;
    return reinterpret_cast<char*>(block);
  }
  void give(char* block) {
    if (kept_ == kKeepAtMost) {
      delete[] block;
      return;
    }
    free_ = new (block) FreeBlock{free_};
    ++kept_;
  }

 private:
  // A kept block links the next one through its own first bytes.
  struct FreeBlock {
    FreeBlock* next;
  };
  FreeBlock* free_ = nullptr;
  std::size_t kept_ = 0;
};

}  // namespace vantrel
