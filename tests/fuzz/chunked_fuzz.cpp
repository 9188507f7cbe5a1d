// Arbitrary bytes as a chunked request body, decoded over a read buffer of
// a window size chosen by the input, once with reads as large as the buffer
// allows and once in small reads; both must agree on the end, the data and
// where the body stops.
//
// Input layout: byte 0 picks the window, byte 1 = n (taken mod 8), then n
// read-size bytes, then the body stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  if (size < 2) return 0;
  constexpr std::size_t kWindows[] = {4096, 4096, 4096, 4096, 64, 17, 8, 300};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t window = kWindows[static_cast<unsigned char>(input[0]) % 8];
  std::size_t patternLength = std::min<std::size_t>(static_cast<unsigned char>(input[1]) % 8, size - 2);
  std::string_view pattern = input.substr(2, patternLength);
  std::string_view stream = input.substr(2 + patternLength);

  static ChunkedReader reader;
  static HeaderMap trailer;
  fuzz::BodyRun whole = fuzz::readChunked(reader, trailer, stream, window, fuzz::ReadSizes({}));
  std::size_t trailerFields = trailer.size();
  fuzz::BodyRun split = fuzz::readChunked(reader, trailer, stream, window, fuzz::ReadSizes(pattern));
  fuzz::check(fuzz::sameBody(whole, split));
  fuzz::check(whole.consumed <= stream.size());
  if (whole.end == ChunkedReader::Kind::Done) {
    fuzz::check(trailer.size() == trailerFields);
    fuzz::check(trailerFields <= 500);
  }
  return 0;
}
