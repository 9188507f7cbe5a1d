#include "server/runtime/buffer_pool.h"

namespace vantrel {

namespace {
// Blocks beyond this many stay with the heap: a burst of connections must not
// pin its peak memory for ever.
constexpr std::size_t kKeepAtMost = 32;
}  // namespace

BufferPool::~BufferPool() {
  for (char* block : free_) delete[] block;
}

char* BufferPool::take() {
  if (free_.empty()) return new char[kBlockSize];
  char* block = free_.back();
  free_.pop_back();
  return block;
}

void BufferPool::give(char* block) {
  if (free_.size() >= kKeepAtMost) {
    delete[] block;
    return;
  }
  free_.push_back(block);
}

}  // namespace vantrel
