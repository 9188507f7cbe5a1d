#include "server/runtime/memory_return.h"

#include <cstdlib>  // defines __GLIBC__ where the allocator is glibc's

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantrel {

void mapLargeBlocksApart() {
#if defined(__GLIBC__)
  // The allocator would otherwise raise its mapping threshold to the size of
  // every large block freed, so the next burst's blocks would come from the
  // heap and stay there. A fixed threshold keeps them mapped apart.
  constexpr int kThreshold = 64 * 1024;
  mallopt(M_MMAP_THRESHOLD, kThreshold);
#endif
}

void returnFreePages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vantrel
