/*
 * Works out what a header section says about a handful of fields while their value bytes stream
 * through, keeping match positions, counters and a short host copy. FieldFacts opens a field by
 * name, hands its bytes to the matchers that field needs, and settles their answers when the next
 * field begins or the section finishes. The matchers carry their state from call to call, so a
 * value may be split at any byte. The facts are complete only after finish(), and reset() has to
 * come before another section.
 */
#include "server/http/field_facts.h"

#include <cstdint>
#include <limits>

namespace vantrel {

namespace {

// How many bytes from the start of `bytes` are host bytes, four at a time.
std::size_t hostRunLength(std::string_view bytes) {
  std::size_t at = 0;
  auto is = [&](std::size_t i) { return classesOf(static_cast<unsigned char>(bytes[i])); };
  while (at + 4 <= bytes.size() && (is(at) & is(at + 1) & is(at + 2) & is(at + 3) & kHost)) at += 4;
  while (at < bytes.size() && (is(at) & kHost)) ++at;
  return at;
}

}  // namespace

// --- TokenRun ---

void TokenRun::byte(unsigned char c) {
  bool blank = isSpaceOrTab(c);
  // A whole-value run is closed by end() alone, so "gzip, chunked" is a single run there and does
  // not match "chunked"; cut by elements it would.
  if (cut_ == Cut::Words ? (blank || c == ',') : (cut_ == Cut::Elements && c == ',')) {
    closeRun();
    return;
  }
  if (at_ < 0) return;
  auto length = static_cast<int>(token_.size());
  if (blank) {
    // Only words end at a blank; elements and whole values are trimmed.
    if (at_ == length) trailing_ = true;
    else if (at_ > 0) at_ = -1;
    return;
  }
  // The length test must precede token_[at_], which would otherwise read past the token. For
  // "closed, close" the 'd' arrives at position 5 of 5 and fails the run; the comma then starts a
  // fresh one that matches.
  if (trailing_ || at_ == length || lower(c) != static_cast<unsigned char>(token_[at_])) {
    at_ = -1;
    return;
  }
  ++at_;
}

void TokenRun::closeRun() {
  // found_ is only ever set here, so one match outlasts later runs and later lines until reset().
  if (at_ == static_cast<int>(token_.size())) found_ = true;
  at_ = 0;
  trailing_ = false;
}

// --- LengthValue ---

void LengthValue::byte(unsigned char c) {
  if (isSpaceOrTab(c)) {
    // Blanks before the first digit leave this false; after one, a further digit is an error, so "
    // 12 " passes and "1 2" does not.
    afterDigits_ = afterDigits_ || seenDigit_;
    return;
  }
  if (c < '0' || c > '9' || afterDigits_) {
    bad_ = true;
    return;
  }
  seenDigit_ = true;
  auto digit = static_cast<std::uint64_t>(c - '0');
  // Leading zeros leave the number unchanged but are counted, which lets "5" and "05" be told
  // apart.
  if (value_ == 0 && digit == 0) {
    ++zeros_;
    return;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Tested before multiplying, so value_ cannot overflow: with 922337203685477580 so far, a 7
  // still fits and an 8 does not.
  if (value_ > (kMax - digit) / 10) bad_ = true;
  else value_ = value_ * 10 + digit;
}

// --- FieldFacts ---

void FieldFacts::reset() {
  field_ = Field::None;
  hosts_ = 0;
  hostValid_ = true;
  hostKept_ = true;
  hostSpaceAfterByte_ = false;
  hostSeenByte_ = false;
  // clear() keeps the capacity, so a buffer that grew beyond the limit is swapped away first.
  if (host_.capacity() > kHostKeep) std::string().swap(host_);
  host_.clear();
  // Most heads name none of these fields: their state is only reset once used.
  if (connections_ > 0) {
    connectionClose_.reset();
    connectionKeepAlive_.reset();
    firstCloseWord_.reset();
    firstKeepAliveWord_.reset();
    connections_ = 0;
  }
  if (expects_ > 0) {
    expectContinue_.reset();
    expectGiven_ = false;
    expects_ = 0;
  }
  if (codings_ > 0) {
    chunked_.reset();
    codings_ = 0;
  }
  lengths_ = 0;
  lengthsAgree_ = true;
  firstLength_.reset();
  if (trailers_ > 0) {
    trailerCoding_.reset();
    trailerTrailer_.reset();
    trailerLength_.reset();
    forbiddenTrailer_ = false;
    trailers_ = 0;
  }
}

SectionFacts FieldFacts::section(std::size_t fieldLines, bool nameWithSpace) const {
  SectionFacts facts;
  facts.fieldLines = fieldLines;
  facts.nameWithSpace = nameWithSpace;
  facts.hosts = hosts_;
  facts.hostInvalid = !hostValid_;
  facts.hostTooLong = !hostKept_;
  // A view into host_, good only until the next reset() or further Host bytes.
  facts.host = host_;
  facts.connectionClose = connectionClose();
  facts.connectionKeepAlive = connectionKeepAlive();
  facts.firstConnectionCloseWord = firstConnectionCloseWord();
  facts.firstConnectionKeepAliveWord = firstConnectionKeepAliveWord();
  facts.expectGiven = expectGiven();
  facts.expectContinue = expectContinue();
  facts.codings = codings_;
  facts.firstCodingChunked = firstCodingChunked();
  facts.lengths = lengths_;
  facts.lengthsDisagree = !lengthsAgree_;
  facts.length = length();
  facts.trailerGiven = trailerGiven();
  facts.forbiddenTrailer = forbiddenTrailer_;
  facts.mayHoldRare = true;
  return facts;
}

bool FieldFacts::beginField(std::string_view name) {
  // Closes the previous field, whose end is known only now because continuation lines could still
  // extend it.
  endField();
  field_ = keptFieldNamed(name);
  std::size_t* count = nullptr;
  switch (field_) {
    case Field::None: return false;
    case Field::Host: count = &hosts_; break;
    case Field::Connection: count = &connections_; break;
    case Field::Expect: count = &expects_; break;
    case Field::TransferEncoding: count = &codings_; break;
    case Field::ContentLength: count = &lengths_; thisLength_.reset(); break;
    case Field::Trailer: count = &trailers_; break;
  }
  firstOfName_ = (*count)++ == 0;
  return true;
}

void FieldFacts::endField() {
  switch (field_) {
    case Field::None:
    case Field::Host:
      break;
    case Field::Connection:
      connectionClose_.end();
      connectionKeepAlive_.end();
      if (firstOfName_) {
        firstCloseWord_.end();
        firstKeepAliveWord_.end();
      }
      break;
    case Field::Expect:
      if (firstOfName_) expectContinue_.end();
      break;
    case Field::TransferEncoding:
      if (firstOfName_) chunked_.end();
      break;
    case Field::ContentLength:
      // The first value is compared with itself, so only its form counts; each later one must also
      // match its text. An empty value has no digit and clears lengthsAgree_.
      if (firstOfName_) firstLength_ = thisLength_;
      if (!thisLength_.valid() || !thisLength_.sameTextAs(firstLength_)) lengthsAgree_ = false;
      break;
    case Field::Trailer:
      trailerCoding_.end();
      trailerTrailer_.end();
      trailerLength_.end();
      // The matches persist across Trailer lines, so recomputing this cannot lose a name found in
      // an earlier one.
      forbiddenTrailer_ = trailerCoding_.found() || trailerTrailer_.found() || trailerLength_.found();
      break;
  }
  field_ = Field::None;
}

void FieldFacts::hostBytes(std::string_view bytes) {
  // Only the one value of a single Host line is ever checked or used.
  if (hosts_ != 1) return;
  // Most values come whole: blanks after the colon, then host bytes only.
  std::size_t at = 0;
  while (at < bytes.size() && !hostSeenByte_ && isSpaceOrTab(static_cast<unsigned char>(bytes[at]))) ++at;
  std::size_t end = at + hostRunLength(bytes.substr(at));
  // A blank seen after host bytes forces the slow path, since any further host byte then makes the
  // value invalid.
  if (end == bytes.size() && !hostSpaceAfterByte_) {
    keepHost(bytes.substr(at));
    return;
  }
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (classesOf(c) & kHost) {
      if (hostSpaceAfterByte_) hostValid_ = false;
      continue;
    }
    // Must run before the blank test below, because keepHost() sets hostSeenByte_: in "a b" the
    // blank counts as following a byte only once "a" is handed over, and "b" then clears
    // hostValid_.
    keepHost(bytes.substr(runStart, i - runStart));
    runStart = i + 1;
    if (isSpaceOrTab(c)) hostSpaceAfterByte_ = hostSpaceAfterByte_ || hostSeenByte_;
    else hostValid_ = false;
  }
  keepHost(bytes.substr(runStart));
}

// A run of host bytes: kept while the value is short.
void FieldFacts::keepHost(std::string_view run) {
  if (run.empty()) return;
  hostSeenByte_ = true;
  // With 1000 bytes held, a run of 24 still fits and one of 25 does not. From then on host_ is
  // incomplete, and hostKept_ tells the reader so.
  if (host_.size() + run.size() <= kHostKeep) host_.append(run);
  else hostKept_ = false;
}

template <typename Each>
void eachByte(std::string_view bytes, Each each) {
  for (char c : bytes) each(static_cast<unsigned char>(c));
}

void FieldFacts::value(std::string_view bytes) {
  switch (field_) {
    case Field::None:
      return;
    case Field::Host:
      hostBytes(bytes);
      return;
    case Field::Connection:
      eachByte(bytes, [&](unsigned char c) {
        connectionClose_.byte(c);
        connectionKeepAlive_.byte(c);
        if (firstOfName_) {
          firstCloseWord_.byte(c);
          firstKeepAliveWord_.byte(c);
        }
      });
      return;
    case Field::Expect:
      if (!firstOfName_) return;
      eachByte(bytes, [&](unsigned char c) {
        // Any non-blank byte counts, even a lone comma.
        expectGiven_ = expectGiven_ || !isSpaceOrTab(c);
        expectContinue_.byte(c);
      });
      return;
    case Field::TransferEncoding:
      if (firstOfName_) eachByte(bytes, [&](unsigned char c) { chunked_.byte(c); });
      return;
    case Field::ContentLength:
      eachByte(bytes, [&](unsigned char c) { thisLength_.byte(c); });
      return;
    case Field::Trailer:
      eachByte(bytes, [&](unsigned char c) {
        trailerCoding_.byte(c);
        trailerTrailer_.byte(c);
        trailerLength_.byte(c);
      });
      return;
  }
}

}  // namespace vantrel
