#pragma once
// The chunked transfer coding of a request body, decoded in place from the
// connection's read buffer. Pure: the caller owns the buffer and the socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/header_map.h"

namespace vantrel {

class ChunkedReader {
 public:
  enum class Kind { NeedMore, Data, Done, Error };
  struct Step {
    Kind kind;
    std::size_t consumed;    // bytes of the offered run taken (framing and data)
    std::size_t dataOffset;  // Data: where the body bytes start in the offered run
    std::size_t dataLength;  // Data: how many body bytes
  };

  // `trailer` receives the trailer fields, if any.
  void reset(HeaderMap* trailer);

  // `bytes`: the unconsumed bytes of the read buffer. `eof`: no more bytes
  // will come. `window`: the read buffer's size. A chunk-size line, or the
  // trailer section, must fit in the window: when a step needs more and the
  // caller can offer no more than `window` bytes, it fails. On NeedMore the
  // caller moves the unconsumed bytes to the start of its buffer and reads.
  Step step(std::string_view bytes, bool eof, std::size_t window);

 private:
  enum class State { SizeLine, Data, DataEnd, LastChunk, Trailer, Finished, Failed };

  bool takeSizeLine(std::string_view line);
  Step trailerSection(std::string_view bytes, std::size_t pos, bool eof, std::size_t window);
  Step fail();

  HeaderMap* trailer_ = nullptr;
  State state_ = State::SizeLine;
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  std::uint64_t overhead_ = 0;   // framing bytes not yet paid for by data
};

}  // namespace vantrel
