// Reply assembly: the reply record as the router leaves it, then the
// finish step's plan and reply text, into an output string that keeps its
// capacity from one reply to the next (as a connection's output does).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/micro_support.h"
#include "router/mux.h"
#include "server/http/http_date.h"
#include "server/http/reply_head.h"
#include "server/reply_writer.h"
#include "server/request.h"
#include "server/http/request_reader.h"

namespace vantrel::bench {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The reply as the finish step assembles it for a request with no body:
// the one entry point that chooses the bare head or the steps, then the
// head and the body.
void assembleReplyOf(ReplyWriter& writer, ReplyTexts& texts, std::string& out) {
  if (!writer.statusSet()) writer.setStatus(200);
  const BodyState noBody;
  assembleReply(planReply(writer, noBody), writer, noBody, texts, out);
}

// The expected reply with the Date text of now.
std::string withDateOfNow(std::string_view expected, DateCache& date) {
  std::string text(expected);
  text.replace(text.find(kDate), kDate.size(), date.now());
  return text;
}

template <typename Answer>
void runReplyBench(benchmark::State& state, std::string_view head, std::string_view expected,
                   Answer&& answer) {
  HeadReader reader;
  Request request;
  if (!parseHead(state, reader, request, head)) return;
  ReplyWriter writer;
  ReplyTexts texts;
  std::string out;
  auto once = [&] {
    out.clear();
    writer.reset(request);
    answer(writer, request);
    assembleReplyOf(writer, texts, out);
    return out.size();
  };
  once();
  if (out != withDateOfNow(expected, texts.date)) {
    state.SkipWithError("the assembled reply is not the expected one");
    return;
  }
  double allocations = warmAllocationsPerRun(once);
  for (auto _ : state) {
    std::size_t size = once();
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  reportPerRequest(state, allocations);
}

constexpr std::string_view kHealthHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
constexpr std::string_view kUnknownHead = "GET /nope HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

void assembleHealthReply(benchmark::State& state) {
  constexpr std::string_view kExpected =
      "HTTP/1.1 200 OK\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  runReplyBench(state, kHealthHead, kExpected,
                [](ReplyWriter& writer, const Request&) { writer.setStatus(200); });
}
BENCHMARK(assembleHealthReply);

void assembleNotFoundReply(benchmark::State& state) {
  constexpr std::string_view kExpected =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Content-Length: 19\r\n"
      "\r\n"
      "404 page not found\n";
  runReplyBench(state, kUnknownHead, kExpected,
                [](ReplyWriter& writer, const Request&) { replyNotFound(writer); });
}
BENCHMARK(assembleNotFoundReply);

// The Date text is fetched once per reply: a clock read, and a format only
// when the second has changed.
void readReplyDate(benchmark::State& state) {
  DateCache dates;
  auto once = [&] { return dates.now().size(); };
  double allocations = warmAllocationsPerRun(once);
  for (auto _ : state) {
    std::size_t size = once();
    benchmark::DoNotOptimize(size);
  }
  reportPerRequest(state, allocations);
}
BENCHMARK(readReplyDate);

}  // namespace
}  // namespace vantrel::bench
