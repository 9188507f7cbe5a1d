#pragma once
// Fixed-size 4,096-byte blocks for read buffers, kept per loop. An idle
// connection gives its block back, so it holds no buffer while it waits.
#include <cstddef>
#include <vector>

namespace vantrel {

class BufferPool {
 public:
  static constexpr std::size_t kBlockSize = 4096;
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  char* take();
  void give(char* block);

 private:
  std::vector<char*> free_;
};

}  // namespace vantrel
