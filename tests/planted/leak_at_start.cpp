// Linked into a copy of the service built only for the planted-fault tests:
// one block is allocated before the service starts and then forgotten, so
// that the leak check at the process's stop has something to find.
#include <cstring>
#include <thread>

namespace {

// On a thread of its own, so that no stale copy of the pointer is left on a
// stack or in a register that the leak check scans.
[[gnu::noinline]] void plantedLeak() {
  char* block = new char[96];
  std::memset(block, 'x', 96);
  asm volatile("" : : "r"(block) : "memory");
}

const bool planted = [] {
  std::thread(plantedLeak).join();
  return true;
}();

}  // namespace
