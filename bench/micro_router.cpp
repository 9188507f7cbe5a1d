// The router on its three everyday outcomes: the health path itself, an
// unknown path (404) and an unclean path (307 to the clean one). Each
// iteration starts a fresh reply record, as the connection task does.
#include <benchmark/benchmark.h>

#include <string_view>

#include "bench/micro_support.h"
#include "router/mux.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/request_reader.h"

namespace vantrel::bench {
namespace {

// The service's one route answers with the empty 200 reply.
void healthHandler(ReplyWriter&, const Request&) {}

void runRouteBench(benchmark::State& state, std::string_view head, int expectedStatus) {
  HeadReader reader;
  Request request;
  if (!parseHead(state, reader, request, head)) return;
  Mux mux;
  mux.handle("/health", &healthHandler);
  ReplyWriter writer;
  auto once = [&] {
    writer.reset(request);
    mux.serveHttp(writer, request);
    return writer.statusSet() ? writer.status() : 200;
  };
  if (once() != expectedStatus) {
    state.SkipWithError("the router did not answer with the expected status");
    return;
  }
  double allocations = warmAllocationsPerRun(once);
  for (auto _ : state) {
    int status = once();
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  reportPerRequest(state, allocations);
}

void routeHealth(benchmark::State& state) {
  runRouteBench(state, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200);
}
BENCHMARK(routeHealth);

void routeUnknownPath(benchmark::State& state) {
  runRouteBench(state, "GET /nope HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 404);
}
BENCHMARK(routeUnknownPath);

void routeUncleanPathWithQuery(benchmark::State& state) {
  runRouteBench(state, "GET //health?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 307);
}
BENCHMARK(routeUncleanPathWithQuery);

}  // namespace
}  // namespace vantrel::bench
