#pragma once
// What the server tells AddressSanitizer and its leak checker when it is
// built with them (the compiler says so). Pools hold memory that the
// sanitizer would otherwise count as in use: a block sitting in a pool is
// poisoned, so a touch of it after it went back is reported, and wiped, so
// that pointers left in it hide no leak. Pages the frame pool maps itself
// are scanned for pointers like the heap is. In every other build these
// calls are empty and compile to nothing.
#include <cstddef>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(VANTREL_ADDRESS_SANITIZER)
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstring>
#endif

namespace vantrel::sanitizer {

#if defined(VANTREL_ADDRESS_SANITIZER)
inline constexpr bool kAddress = true;
#else
inline constexpr bool kAddress = false;
#endif

// A live object put aside in a pool: nothing may touch it until handOut().
inline void setAside([[maybe_unused]] const void* block, [[maybe_unused]] std::size_t size) {
#if defined(VANTREL_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(block, size);
#endif
}

// Raw memory given back to a pool, all `size` bytes of it, whatever part
// was handed out: wiped, then set aside. Only the pool writes its link into
// it, after this.
inline void retire([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#if defined(VANTREL_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  std::memset(block, 0, size);
  ASAN_POISON_MEMORY_REGION(block, size);
#endif
}

// A pooled block handed out (or its link read by the pool): `size` bytes
// from `block` may be used; the rest of it stays poisoned.
inline void handOut([[maybe_unused]] const void* block, [[maybe_unused]] std::size_t size) {
#if defined(VANTREL_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
}

// Pages mapped outside the allocator that hold pointers to heap blocks.
inline void scanPages([[maybe_unused]] const void* pages, [[maybe_unused]] std::size_t size) {
#if defined(VANTREL_ADDRESS_SANITIZER)
  __lsan_register_root_region(pages, size);
#endif
}

// Before the pages are unmapped: exactly the pointer and size given to scanPages().
inline void stopScanning([[maybe_unused]] const void* pages, [[maybe_unused]] std::size_t size) {
#if defined(VANTREL_ADDRESS_SANITIZER)
  __lsan_unregister_root_region(pages, size);
#endif
}

// An object that lives as long as the process, on purpose, once nothing
// points to it any more.
inline void livesForever([[maybe_unused]] const void* object) {
#if defined(VANTREL_ADDRESS_SANITIZER)
  __lsan_ignore_object(object);
#endif
}

#if defined(VANTREL_ADDRESS_SANITIZER)
// The leak check opens files of /proc. The process may end with every
// descriptor taken (the accept loop rides out exhaustion), so a few are put
// aside at start and closed just before the check.
inline constexpr int kDescriptorsForLeakCheck = 8;
inline int descriptorsForLeakCheck[kDescriptorsForLeakCheck] = {-1, -1, -1, -1, -1, -1, -1, -1};
#endif

// Once, at start.
inline void keepDescriptorsForLeakCheck() {
#if defined(VANTREL_ADDRESS_SANITIZER)
  for (int& fd : descriptorsForLeakCheck) fd = ::open("/", O_RDONLY | O_CLOEXEC);
#endif
}

// The process is about to end without a normal exit, where the leak check
// would run by itself: it runs now, and reports on standard error (or where
// the sanitizer's options say). Only from a thread that holds no lock of the
// allocator: one at a call of its own, not one interrupted anywhere.
inline void checkLeaks() {
#if defined(VANTREL_ADDRESS_SANITIZER)
  for (int& fd : descriptorsForLeakCheck)
    if (fd >= 0) ::close(std::exchange(fd, -1));
  __lsan_do_recoverable_leak_check();
#endif
}

}  // namespace vantrel::sanitizer
