#pragma once
// What the head and chunked fuzz targets share: the way a connection task
// offers bytes to the readers, with read sizes taken from the fuzz input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http/chunked_reader.h"
#include "server/http/request_reader.h"

namespace vantrel::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Read sizes cycled from a few input bytes: 1 to 256 bytes per read. An
// empty pattern means reads as large as the room allows.
class ReadSizes {
 public:
  explicit ReadSizes(std::string_view pattern) : pattern_(pattern) {}
  std::size_t next() {
    if (pattern_.empty()) return SIZE_MAX;
    auto size = static_cast<unsigned char>(pattern_[at_++ % pattern_.size()]);
    return std::size_t{size} + 1;
  }

 private:
  std::string_view pattern_;
  std::size_t at_ = 0;
};

struct HeadRun {
  HeadOutcome outcome;
  std::size_t consumed;
};

inline HeadRun readHead(HeadReader& reader, Request& request, std::string_view stream,
                        ReadSizes sizes) {
  reader.start(request);
  std::string pending;
  std::size_t next = 0;
  std::size_t total = 0;
  while (next < stream.size()) {
    std::size_t take = std::min(sizes.next(), stream.size() - next);
    pending.append(stream.substr(next, take));
    next += take;
    HeadResult result = reader.feed(pending);
    check(result.consumed <= pending.size());
    pending.erase(0, result.consumed);
    total += result.consumed;
    if (result.outcome != HeadOutcome::NeedMore) return HeadRun{result.outcome, total};
  }
  HeadResult end = reader.finish();
  check(end.outcome != HeadOutcome::NeedMore && end.outcome != HeadOutcome::Done);
  return HeadRun{end.outcome, total};
}

struct BodyRun {
  ChunkedReader::Kind end;
  std::string data;
  std::size_t consumed;
};

// A read buffer of `window` bytes, compacted on NeedMore and refilled from
// `stream`; end of stream once the stream is used up.
inline BodyRun readChunked(ChunkedReader& reader, HeaderMap& trailer, std::string_view stream,
                           std::size_t window, ReadSizes sizes) {
  BodyRun run{ChunkedReader::Kind::NeedMore, {}, 0};
  reader.reset(&trailer);
  std::string buffer;
  std::size_t next = 0;
  bool eof = false;
  for (;;) {
    ChunkedReader::Step step = reader.step(buffer, eof, window);
    check(step.consumed <= buffer.size());
    switch (step.kind) {
      case ChunkedReader::Kind::Data:
        check(step.dataLength > 0 && step.dataOffset + step.dataLength <= step.consumed);
        run.data.append(buffer, step.dataOffset, step.dataLength);
        break;
      case ChunkedReader::Kind::Done:
      case ChunkedReader::Kind::Error:
        run.end = step.kind;
        run.consumed += step.consumed;
        return run;
      case ChunkedReader::Kind::NeedMore: {
        check(!eof);
        check(buffer.size() - step.consumed < window);
        break;
      }
    }
    buffer.erase(0, step.consumed);
    run.consumed += step.consumed;
    if (step.kind == ChunkedReader::Kind::NeedMore) {
      std::size_t take = std::min({window - buffer.size(), sizes.next(), stream.size() - next});
      if (take == 0) eof = true;
      buffer.append(stream.substr(next, take));
      next += take;
    }
  }
}

inline bool sameBody(const BodyRun& a, const BodyRun& b) {
  if (a.end != b.end || a.data != b.data) return false;
  return a.end == ChunkedReader::Kind::Error || a.consumed == b.consumed;
}

}  // namespace vantrel::fuzz
