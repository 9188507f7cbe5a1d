/*
 * Frees the kept blocks, unpoisoning each one before its link is read.
 */
#include "server/runtime/buffer_pool.h"

namespace vantrel {

BufferPool::~BufferPool() {
  while (free_) {
    FreeBlock* block = free_;
    sanitizer::handOut(block, kBlockSize);
    free_ = block->next;
    delete[] reinterpret_cast<char*>(block);
  }
}

}  // namespace vantrel
