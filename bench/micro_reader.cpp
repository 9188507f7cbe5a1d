// Head reading and chunked body decoding, per request, with no socket: the
// bytes are offered the way the connection task offers its read buffer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "bench/micro_support.h"
#include "server/http/chunked_reader.h"
#include "server/header_map.h"
#include "server/request.h"
#include "server/http/request_reader.h"

namespace vantrel::bench {
namespace {

// What an orchestrator's health check sends.
constexpr std::string_view kProbeHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

constexpr std::string_view kCommandLineHead =
    "GET /health HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: curl/8.5.0\r\n"
    "Accept: */*\r\n"
    "\r\n";

constexpr std::string_view kBrowserHead =
    "GET /health HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

// A head the one-pass speed leaves to the line by line speed: a body
// framed by its length.
constexpr std::string_view kPostHead =
    "POST /health HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: curl/8.5.0\r\n"
    "Accept: */*\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 17\r\n"
    "\r\n";

// One request, read by a reader that has served heads on this connection
// before (its scratch space and the request record are warm).
struct HeadBench {
  HeadReader reader;
  Request request;

  template <typename Offer>
  HeadOutcome read(Offer&& offer) {
    reader.start(request);
    return offer(reader);
  }
};

HeadOutcome feedWhole(HeadReader& reader, std::string_view head) { return reader.feed(head).outcome; }

// The pieces as separate reads; NeedMore always takes the whole run offered.
template <std::size_t N>
HeadOutcome feedPieces(HeadReader& reader, std::string_view head, const std::array<std::size_t, N>& cuts) {
  HeadResult result{HeadOutcome::NeedMore, 0};
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    result = reader.feed(head.substr(from, cut - from));
    if (result.outcome != HeadOutcome::NeedMore) return result.outcome;
    from = cut;
  }
  return reader.feed(head.substr(from)).outcome;
}

HeadOutcome feedByteByByte(HeadReader& reader, std::string_view head) {
  HeadResult result{HeadOutcome::NeedMore, 0};
  for (std::size_t i = 0; i < head.size() && result.outcome == HeadOutcome::NeedMore; ++i)
    result = reader.feed(head.substr(i, 1));
  return result.outcome;
}

template <typename Offer>
void runHeadBench(benchmark::State& state, Offer&& offer) {
  HeadBench bench;
  auto once = [&] { return bench.read(offer); };
  if (once() != HeadOutcome::Done) {
    state.SkipWithError("the benchmark's head is not accepted");
    return;
  }
  double allocations = warmAllocationsPerRun(once);
  for (auto _ : state) {
    HeadOutcome outcome = once();
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(bench.request);
  }
  reportPerRequest(state, allocations);
}

void readProbeHead(benchmark::State& state) {
  runHeadBench(state, [](HeadReader& r) { return feedWhole(r, kProbeHead); });
}
BENCHMARK(readProbeHead);

void readCommandLineHead(benchmark::State& state) {
  runHeadBench(state, [](HeadReader& r) { return feedWhole(r, kCommandLineHead); });
}
BENCHMARK(readCommandLineHead);

void readBrowserHead(benchmark::State& state) {
  runHeadBench(state, [](HeadReader& r) { return feedWhole(r, kBrowserHead); });
}
BENCHMARK(readBrowserHead);

void readPostHead(benchmark::State& state) {
  runHeadBench(state, [](HeadReader& r) { return feedWhole(r, kPostHead); });
}
BENCHMARK(readPostHead);

// Three reads: the first ends inside the method, the second between a CR
// and its LF, so both leave a partial line behind to be copied and joined.
void readCommandLineHeadInThreePieces(benchmark::State& state) {
  constexpr std::array<std::size_t, 2> kCuts{2, 43};
  static_assert(kCommandLineHead[42] == '\r' && kCommandLineHead[43] == '\n');
  runHeadBench(state, [&](HeadReader& r) { return feedPieces(r, kCommandLineHead, kCuts); });
}
BENCHMARK(readCommandLineHeadInThreePieces);

// The worst case for the partial-line copy: every byte its own read.
void readProbeHeadByteByByte(benchmark::State& state) {
  runHeadBench(state, [](HeadReader& r) { return feedByteByByte(r, kProbeHead); });
}
BENCHMARK(readProbeHeadByteByByte);

// ---- chunked bodies ----------------------------------------------------------

constexpr std::size_t kReadWindow = 4096;

constexpr std::string_view kSmallChunkedBody = "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
constexpr std::string_view kChunkedBodyWithTrailer =
    "5\r\nhello\r\n7\r\n, world\r\n0\r\nX-Checksum: 3610a686\r\n\r\n";

// Decodes a whole body that sits in the read buffer; returns the data bytes.
std::size_t decodeChunked(ChunkedReader& reader, HeaderMap& trailer, std::string_view body) {
  reader.reset(&trailer);
  std::size_t data = 0;
  for (;;) {
    ChunkedReader::Step step = reader.step(body, false, kReadWindow);
    body.remove_prefix(step.consumed);
    if (step.kind == ChunkedReader::Kind::Data) {
      data += step.dataLength;
      continue;
    }
    return step.kind == ChunkedReader::Kind::Done ? data : 0;
  }
}

void runChunkedBench(benchmark::State& state, std::string_view body, std::size_t expectedData) {
  ChunkedReader reader;
  HeaderMap trailer;
  auto once = [&] { return decodeChunked(reader, trailer, body); };
  if (once() != expectedData) {
    state.SkipWithError("the benchmark's chunked body is not decoded");
    return;
  }
  double allocations = warmAllocationsPerRun(once);
  for (auto _ : state) {
    std::size_t data = once();
    benchmark::DoNotOptimize(data);
  }
  reportPerRequest(state, allocations);
}

void decodeSmallChunkedBody(benchmark::State& state) { runChunkedBench(state, kSmallChunkedBody, 12); }
BENCHMARK(decodeSmallChunkedBody);

void decodeChunkedBodyWithTrailer(benchmark::State& state) {
  runChunkedBench(state, kChunkedBodyWithTrailer, 12);
}
BENCHMARK(decodeChunkedBodyWithTrailer);

}  // namespace
}  // namespace vantrel::bench
