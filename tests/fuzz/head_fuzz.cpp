// Arbitrary bytes through head reading, offered whole and in reads whose
// sizes come from the input; both must reach the same verdict. An accepted
// chunked request goes on through the chunked reader over a 4,096-byte
// buffer, again whole and in pieces.
//
// Input layout: byte 0 = n (taken mod 8), then n read-size bytes, then the
// stream itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http/server_replies.h"
#include "tests/fuzz/fuzz_drive.h"

namespace {

using namespace vantrel;
using fuzz::check;

constexpr std::size_t kWindow = 4096;

void checkAccepted(const Request& request) {
  check(!request.method.empty());
  check(request.major >= 0 && request.major <= 9 && request.minor >= 0 && request.minor <= 9);
  check(request.contentLength >= -1);
  if (request.chunked) check(request.contentLength == -1);
  if (request.barePreface) check(request.closeWanted && request.contentLength == -1);
  // The URL is a set of views into the target.
  for (std::string_view part : {request.url.scheme, request.url.authority, request.url.rawPath, request.url.rawQuery})
    check(part.empty() || (part.data() >= request.target.data() &&
                           part.data() + part.size() <= request.target.data() + request.target.size()));
}

void checkVerdict(HeadOutcome outcome) {
  bool error = outcome != HeadOutcome::Done && outcome != HeadOutcome::SilentEnd &&
               outcome != HeadOutcome::NeedMore;
  check(protocolErrorReply(outcome).empty() != error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t patternLength = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 8, size - 1);
  std::string_view pattern = input.substr(1, patternLength);
  std::string_view stream = input.substr(1 + patternLength);

  // Readers are reused across inputs, as on a long-lived connection.
  static HeadReader wholeReader, splitReader;
  static Request wholeRequest, splitRequest;
  fuzz::HeadRun whole = fuzz::readHead(wholeReader, wholeRequest, stream, fuzz::ReadSizes({}));
  fuzz::HeadRun split = fuzz::readHead(splitReader, splitRequest, stream, fuzz::ReadSizes(pattern));
  check(whole.outcome == split.outcome);
  check(whole.consumed <= stream.size());
  checkVerdict(whole.outcome);
  if (whole.outcome != HeadOutcome::Done) return 0;

  check(whole.consumed == split.consumed);
  checkAccepted(wholeRequest);
  // Whichever speed read each, the two records are the same, field for field.
  check(wholeRequest == splitRequest);
  if (!wholeRequest.chunked) return 0;

  static ChunkedReader chunked;
  static HeaderMap trailer;
  std::string_view body = stream.substr(whole.consumed);
  fuzz::BodyRun all = fuzz::readChunked(chunked, trailer, body, kWindow, fuzz::ReadSizes({}));
  fuzz::BodyRun pieces = fuzz::readChunked(chunked, trailer, body, kWindow, fuzz::ReadSizes(pattern));
  check(fuzz::sameBody(all, pieces));
  check(all.consumed <= body.size());
  return 0;
}
