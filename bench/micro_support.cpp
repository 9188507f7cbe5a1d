#include "bench/micro_support.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> allocations{0};

void* countedAllocation(std::size_t size) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

void* countedAllocationOrThrow(std::size_t size) {
  if (void* p = countedAllocation(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Replacing the global allocation functions is the only way to see every
// allocation, including those made inside the standard library (a temporary
// buffer, say, taken with the nothrow form). Every form that pairs with the
// plain delete is replaced, so that a sanitizer sees matching pairs.
void* operator new(std::size_t size) { return countedAllocationOrThrow(size); }
void* operator new[](std::size_t size) { return countedAllocationOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vantrel::bench {

std::uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

void reportPerRequest(benchmark::State& state, double allocationsPerRequest) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs"] = allocationsPerRequest;
}

bool parseHead(benchmark::State& state, HeadReader& reader, Request& request, std::string_view head) {
  reader.start(request);
  HeadResult result = reader.feed(head);
  if (result.outcome == HeadOutcome::Done && result.consumed == head.size()) return true;
  state.SkipWithError("the benchmark's head is not accepted whole");
  return false;
}

}  // namespace vantrel::bench
