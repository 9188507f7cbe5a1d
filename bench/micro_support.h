#pragma once
// What the microbenchmarks share: a count of heap allocations, so that a warm
// path that starts to allocate shows up next to its time, and a request
// record filled from the bytes of a head.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "server/request.h"
#include "server/http/request_reader.h"

namespace vantrel::bench {

// Heap allocations made by this process so far (operator new, any thread).
std::uint64_t allocationCount();

// Runs `once` until every string and vector on the path has grown to its
// working size, then returns the heap allocations a run makes on average.
// Counted outside the timed loop, so the benchmark library's own bookkeeping
// never shows up in the figure. A header map hands its field slots round when
// a field is removed, so a head of n fields takes about n runs to warm.
template <typename Body>
double warmAllocationsPerRun(Body&& once) {
  for (int i = 0; i < 64; ++i) once();
  constexpr int kRuns = 64;
  std::uint64_t before = allocationCount();
  for (int i = 0; i < kRuns; ++i) once();
  return static_cast<double>(allocationCount() - before) / kRuns;
}

// Each iteration is one request: the items/s column is requests per second
// and the time column is the time per request. `allocs` is the heap
// allocations per request once warm, which should stay 0.
void reportPerRequest(benchmark::State& state, double allocationsPerRequest);

// Parses `head` (which must be one complete, acceptable head) into `request`.
// Returns false, after marking the benchmark as failed, when it is not.
bool parseHead(benchmark::State& state, HeadReader& reader, Request& request, std::string_view head);

}  // namespace vantrel::bench
