#include "server/http/chunked_reader.h"

#include <algorithm>
#include <cstring>

#include "server/http/byte_classes.h"
#include "server/http/header_section.h"

namespace vantrel {

namespace {

// Framing bytes beyond what the data pays for: a peer that sends tiny
// chunks or long extensions is cut off once this much has piled up.
constexpr std::uint64_t kOverheadLimit = 16384;
constexpr std::uint64_t kChunkAllowance = 16;
constexpr std::size_t kMaxSizeDigits = 16;

ChunkedReader::Step needMore(std::size_t consumed) {
  return ChunkedReader::Step{ChunkedReader::Kind::NeedMore, consumed, 0, 0};
}

// The running overhead after one more chunk: grown by its size line and the
// CR LF after its data, shrunk by the allowance and twice its size, never
// below zero. Sizes go up to 2^64 - 1, so "twice the size" is never formed.
std::uint64_t nextOverhead(std::uint64_t overhead, std::size_t lineLength, std::uint64_t size) {
  std::uint64_t count = overhead + lineLength + 2;
  if (count <= kChunkAllowance) return 0;
  count -= kChunkAllowance;
  if (size >= (count + 1) / 2) return 0;
  return count - 2 * size;
}

// Where the empty line that ends a trailer section ends within `bytes`, or
// npos when no empty line is there.
std::size_t sectionEnd(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const void* lf = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    if (lf == nullptr) break;
    auto lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    std::size_t length = lineEnd - at;
    if (length == 0 || (length == 1 && bytes[at] == '\r')) return lineEnd + 1;
    at = lineEnd + 1;
  }
  return std::string_view::npos;
}

}  // namespace

void ChunkedReader::reset(HeaderMap* trailer) {
  trailer_ = trailer;
  if (trailer_ != nullptr) trailer_->clear();
  state_ = State::SizeLine;
  remaining_ = 0;
  overhead_ = 0;
}

ChunkedReader::Step ChunkedReader::fail() {
  state_ = State::Failed;
  return Step{Kind::Error, 0, 0, 0};
}

ChunkedReader::Step ChunkedReader::step(std::string_view bytes, bool eof, std::size_t window) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t available = bytes.size() - pos;
    switch (state_) {
      case State::Finished:
        return Step{Kind::Done, pos, 0, 0};
      case State::Failed:
        return fail();
      case State::SizeLine: {
        const char* from = bytes.data() + pos;
        std::size_t searched = std::min(available, window);
        const void* lf = searched == 0 ? nullptr : std::memchr(from, '\n', searched);
        if (lf == nullptr) return (available >= window || eof) ? fail() : needMore(pos);
        auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
        std::string_view line(from, length);
        if (line.empty() || line.back() != '\r') return fail();
        line.remove_suffix(1);
        if (!takeSizeLine(line)) return fail();
        pos += length + 1;
        state_ = remaining_ == 0 ? State::LastChunk : State::Data;
        break;
      }
      case State::Data: {
        if (available == 0) return eof ? fail() : needMore(pos);
        std::size_t n = remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataEnd;
        return Step{Kind::Data, pos + n, pos, n};
      }
      case State::DataEnd: {
        if (available >= 1 && bytes[pos] != '\r') return fail();
        if (available >= 2 && bytes[pos + 1] != '\n') return fail();
        if (available < 2) return eof ? fail() : needMore(pos);
        pos += 2;
        state_ = State::SizeLine;
        break;
      }
      case State::LastChunk: {
        if (available < 2) return eof ? fail() : needMore(pos);
        if (bytes[pos] == '\r' && bytes[pos + 1] == '\n') {
          state_ = State::Finished;
          return Step{Kind::Done, pos + 2, 0, 0};
        }
        state_ = State::Trailer;
        break;
      }
      case State::Trailer:
        return trailerSection(bytes, pos, eof, window);
    }
  }
}

// The line without its CR LF: trailing spaces and tabs go, then any chunk
// extension from the first ';', and 1 to 16 hex digits must remain.
bool ChunkedReader::takeSizeLine(std::string_view line) {
  if (line.find('\r') != std::string_view::npos) return false;
  std::string_view digits = line;
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  digits = digits.substr(0, digits.find(';'));
  if (digits.empty() || digits.size() > kMaxSizeDigits) return false;
  std::uint64_t size = 0;
  for (char c : digits) {
    int value = hexValue(static_cast<unsigned char>(c));
    if (value < 0) return false;
    size = (size << 4) | static_cast<std::uint64_t>(value);
  }
  std::uint64_t overhead = nextOverhead(overhead_, line.size(), size);
  if (overhead > kOverheadLimit) return false;
  overhead_ = overhead;
  remaining_ = size;
  return true;
}

// The whole section, up to and including its empty line, must lie within
// one window's worth of bytes from its start.
ChunkedReader::Step ChunkedReader::trailerSection(std::string_view bytes, std::size_t pos, bool eof,
                                                  std::size_t window) {
  std::string_view rest = bytes.substr(pos);
  std::size_t end = sectionEnd(rest.substr(0, std::min(rest.size(), window)));
  if (end == std::string_view::npos) return (rest.size() >= window || eof) ? fail() : needMore(pos);

  HeaderSection section;
  section.start(trailer_);
  std::size_t at = 0;
  for (;;) {
    auto lineEnd = static_cast<std::size_t>(
        static_cast<const char*>(std::memchr(rest.data() + at, '\n', end - at)) - rest.data());
    std::string_view line = rest.substr(at, lineEnd - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (section.lineStart(static_cast<unsigned char>(rest[at])) != HeaderSection::Verdict::More)
      return fail();
    HeaderSection::Verdict verdict = section.lineEnd(line);
    if (verdict == HeaderSection::Verdict::End) {
      state_ = State::Finished;
      return Step{Kind::Done, pos + end, 0, 0};
    }
    if (verdict != HeaderSection::Verdict::More) return fail();
    at = lineEnd + 1;
  }
}

}  // namespace vantrel
