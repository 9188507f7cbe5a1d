#include "server/http/field_facts.h"

#include <limits>

namespace vantrel {

namespace {

bool isSpaceOrTab(unsigned char c) { return c == ' ' || c == '\t'; }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool isHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- TokenRun ---

void TokenRun::byte(unsigned char c) {
  bool blank = isSpaceOrTab(c);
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
  if (trailing_ || at_ == length || lower(c) != static_cast<unsigned char>(token_[at_])) {
    at_ = -1;
    return;
  }
  ++at_;
}

void TokenRun::closeRun() {
  if (at_ == static_cast<int>(token_.size())) found_ = true;
  at_ = 0;
  trailing_ = false;
}

// --- LengthValue ---

void LengthValue::byte(unsigned char c) {
  if (isSpaceOrTab(c)) {
    afterDigits_ = afterDigits_ || seenDigit_;
    return;
  }
  if (c < '0' || c > '9' || afterDigits_) {
    bad_ = true;
    return;
  }
  seenDigit_ = true;
  auto digit = static_cast<std::uint64_t>(c - '0');
  if (value_ == 0 && digit == 0) {
    ++zeros_;
    return;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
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
  if (host_.capacity() > kHostKeep) std::string().swap(host_);
  host_.clear();
  for (TokenRun* run : {&connectionClose_, &connectionKeepAlive_, &firstCloseWord_, &firstKeepAliveWord_,
                        &expectContinue_, &chunked_, &trailerCoding_, &trailerTrailer_, &trailerLength_})
    run->reset();
  connections_ = 0;
  expects_ = 0;
  expectGiven_ = false;
  codings_ = 0;
  lengths_ = 0;
  lengthsAgree_ = true;
  firstLength_.reset();
  trailers_ = 0;
  forbiddenTrailer_ = false;
}

bool FieldFacts::beginField(std::string_view name) {
  endField();
  // Names are compared in canonical form: only names made of token
  // characters are canonicalised, and only those can be kept.
  struct Kept {
    std::string_view name;
    Field field;
    std::size_t FieldFacts::*count;
  };
  static constexpr Kept kKept[] = {
      {"Host", Field::Host, &FieldFacts::hosts_},
      {"Connection", Field::Connection, &FieldFacts::connections_},
      {"Expect", Field::Expect, &FieldFacts::expects_},
      {"Transfer-Encoding", Field::TransferEncoding, &FieldFacts::codings_},
      {"Content-Length", Field::ContentLength, &FieldFacts::lengths_},
      {"Trailer", Field::Trailer, &FieldFacts::trailers_},
  };
  const Kept* kept = nullptr;
  for (const Kept& k : kKept)
    if (k.name == name) kept = &k;
  if (kept == nullptr) return false;
  field_ = kept->field;
  firstOfName_ = (this->*(kept->count))++ == 0;
  if (field_ == Field::ContentLength) thisLength_.reset();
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
      if (firstOfName_) firstLength_ = thisLength_;
      if (!thisLength_.valid() || !thisLength_.sameTextAs(firstLength_)) lengthsAgree_ = false;
      break;
    case Field::Trailer:
      trailerCoding_.end();
      trailerTrailer_.end();
      trailerLength_.end();
      forbiddenTrailer_ = trailerCoding_.found() || trailerTrailer_.found() || trailerLength_.found();
      break;
  }
  field_ = Field::None;
}

void FieldFacts::hostByte(unsigned char c) {
  // Only the one value of a single Host line is ever checked or used.
  if (hosts_ != 1) return;
  if (isSpaceOrTab(c)) {
    hostSpaceAfterByte_ = hostSeenByte_;
    return;
  }
  if (!isHostByte(c) || hostSpaceAfterByte_) {
    hostValid_ = false;
    return;
  }
  hostSeenByte_ = true;
  if (host_.size() < kHostKeep) host_.push_back(static_cast<char>(c));
  else hostKept_ = false;
}

void FieldFacts::value(std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    switch (field_) {
      case Field::None:
        return;
      case Field::Host:
        hostByte(c);
        break;
      case Field::Connection:
        connectionClose_.byte(c);
        connectionKeepAlive_.byte(c);
        if (firstOfName_) {
          firstCloseWord_.byte(c);
          firstKeepAliveWord_.byte(c);
        }
        break;
      case Field::Expect:
        if (!firstOfName_) return;
        expectGiven_ = expectGiven_ || !isSpaceOrTab(c);
        expectContinue_.byte(c);
        break;
      case Field::TransferEncoding:
        if (!firstOfName_) return;
        chunked_.byte(c);
        break;
      case Field::ContentLength:
        thisLength_.byte(c);
        break;
      case Field::Trailer:
        trailerCoding_.byte(c);
        trailerTrailer_.byte(c);
        trailerLength_.byte(c);
        break;
    }
  }
}

}  // namespace vantrel
