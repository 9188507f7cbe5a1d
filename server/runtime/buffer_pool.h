#pragma once
// Fixed-size 4,096-byte blocks for read buffers, kept per loop. An idle
// connection gives its block back, so it holds no buffer while it waits.
// Under AddressSanitizer a kept block is poisoned, link and all.
#include <cstddef>
#include <new>

#include "server/runtime/sanitizer.h"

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
    sanitizer::handOut(block, kBlockSize);
    free_ = block->next;
    --kept_;
    return reinterpret_cast<char*>(block);
  }
  void give(char* block) {
    if (kept_ == kKeepAtMost) {
      delete[] block;
      return;
    }
    sanitizer::retire(block, kBlockSize);
    sanitizer::handOut(block, sizeof(FreeBlock));
    free_ = new (block) FreeBlock{free_};
    sanitizer::setAside(block, sizeof(FreeBlock));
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
