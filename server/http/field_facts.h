#pragma once
// What head reading keeps of the header section: the few facts that request
// reading, reply framing and the router act on, worked out from the value
// bytes as they stream past. Every other field line is checked and dropped,
// and no value is stored whole, so a peer cannot pin memory with its fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/http/byte_classes.h"

namespace vantrel {

// Whether `token` (lower case, no delimiters) occurs as a whole run of a
// value, ASCII case ignored. Words are delimited by space, tab and comma (the
// word match); elements by commas, with spaces and tabs trimmed (the element
// match); the whole value, trimmed, is the third way of cutting.
class TokenRun {
 public:
  enum class Cut { Words, Elements, Whole };
  TokenRun(std::string_view token, Cut cut) : token_(token), cut_(cut) {}

  void reset() {
    at_ = 0;
    trailing_ = false;
    found_ = false;
  }
  void byte(unsigned char c);
  // The value ended.
  void end() { closeRun(); }
  bool found() const { return found_; }

 private:
  void closeRun();

  std::string_view token_;
  Cut cut_;
  int at_ = 0;  // bytes of the token matched in this run; -1: the run cannot match
  bool trailing_ = false;
  bool found_ = false;
};

// A Content-Length value: decimal digits with spaces and tabs around them.
class LengthValue {
 public:
  void reset() { *this = LengthValue(); }
  void byte(unsigned char c);
  // Well formed: digits only, and the number fits 63 bits.
  bool valid() const { return !bad_ && seenDigit_; }
  std::int64_t value() const { return static_cast<std::int64_t>(value_); }
  // Two valid values are the same text when they have as many leading
  // zeros and the same number.
  bool sameTextAs(const LengthValue& other) const {
    return zeros_ == other.zeros_ && value_ == other.value_;
  }

 private:
  std::uint64_t value_ = 0;
  std::uint64_t zeros_ = 0;
  bool seenDigit_ = false;
  bool afterDigits_ = false;
  bool bad_ = false;
};

// The fields whose values head reading acts on.
enum class KeptField { None, Host, Connection, Expect, TransferEncoding, ContentLength, Trailer };

namespace field_names {

// Equal but for ASCII case, where `name` is made of token characters and
// `lowered` of lower-case letters and '-': for those bytes setting bit 5 is
// the same as lowering, so a word of bytes is compared at a time. Both have
// the same length, at least one word.
template <typename Word>
inline bool wordsDiffer(const char* name, const char* lowered) {
  Word a, b;
  std::memcpy(&a, name, sizeof a);
  std::memcpy(&b, lowered, sizeof b);
  return (a | static_cast<Word>(0x2020202020202020)) != b;
}

template <typename Word>
[[gnu::always_inline]] inline bool sameLettersBy(std::string_view name, std::string_view lowered) {
  constexpr std::size_t kWidth = sizeof(Word);
  std::size_t last = name.size() - kWidth;
  for (std::size_t at = 0; at < last; at += kWidth)
    if (wordsDiffer<Word>(name.data() + at, lowered.data() + at)) return false;
  return !wordsDiffer<Word>(name.data() + last, lowered.data() + last);
}

// `name` against the constant `lowered`, whose length picks the word and
// folds into the comparison.
template <std::size_t kSize>
[[gnu::always_inline]] inline bool sameLetters(std::string_view name, const char (&lowered)[kSize]) {
  constexpr std::size_t kLength = kSize - 1;
  using Word = std::conditional_t<(kLength >= 8), std::uint64_t, std::uint32_t>;
  static_assert(kLength >= sizeof(Word));
  return sameLettersBy<Word>(name, std::string_view(lowered, kLength));
}

}  // namespace field_names

// The kept field a name of token characters stands for, in any case.
// Inline: the one-pass speed asks for every field line.
[[gnu::always_inline]] inline KeptField keptFieldNamed(std::string_view name) {
  using field_names::sameLetters;
  // Every kept name has a length of its own, so the length picks the one
  // name to compare with.
  switch (name.size()) {
    case 4: return sameLetters(name, "host") ? KeptField::Host : KeptField::None;
    case 6: return sameLetters(name, "expect") ? KeptField::Expect : KeptField::None;
    case 7: return sameLetters(name, "trailer") ? KeptField::Trailer : KeptField::None;
    case 10: return sameLetters(name, "connection") ? KeptField::Connection : KeptField::None;
    case 14: return sameLetters(name, "content-length") ? KeptField::ContentLength : KeptField::None;
    case 17: return sameLetters(name, "transfer-encoding") ? KeptField::TransferEncoding : KeptField::None;
    default: return KeptField::None;
  }
}

// What a whole header section showed, as the head's decisions read it:
// the same facts whichever speed read the section. As constructed, it is a
// section of no field line.
struct SectionFacts {
  // The counts and texts first, the flags packed together after them, every
  // one false as constructed: the record is set up for every head, and a
  // packed one of zeros is a few stores.
  std::size_t fieldLines = 0;  // folded lines count once
  std::size_t hosts = 0;
  std::string_view host;  // valid while the reader (or, read in one pass, the bytes) is
  std::size_t codings = 0;
  std::size_t lengths = 0;
  std::int64_t length = 0;
  bool nameWithSpace = false;  // some counted field name holds a space
  bool hostInvalid = false;
  bool hostTooLong = false;           // the one Host value was too long to keep
  bool connectionClose = false;       // element match, any Connection value
  bool connectionKeepAlive = false;
  bool firstConnectionCloseWord = false;  // word match, the first value
  bool firstConnectionKeepAliveWord = false;
  bool expectGiven = false;  // the first Expect value is not empty
  bool expectContinue = false;
  bool firstCodingChunked = false;
  bool lengthsDisagree = false;  // some Content-Length value malformed, or not the same text
  bool trailerGiven = false;
  bool forbiddenTrailer = false;
  // The facts may hold what only the rarer checks act on: more than one
  // Host, an invalid one, a coding, a length, a name with a space. The line
  // by line speed sets it for every section it reads, without looking
  // whether the facts do: such heads take every check anyway. The one-pass
  // speed takes only heads that hold none of these, and leaves it clear.
  bool mayHoldRare = false;
};

class FieldFacts {
 public:
  // A Host value longer than this is checked but not kept.
  static constexpr std::size_t kHostKeep = 1024;

  void reset();

  // A field line named `name` (token characters, in any case) begins; its
  // value bytes follow through value(). False when nothing is kept of the
  // field.
  bool beginField(std::string_view name);
  // Bytes of the current field's value: those after the colon, then those of
  // its continuation lines, each line preceded by a fold().
  void value(std::string_view bytes);
  void fold() { value(" "); }
  // The header section is complete.
  void finish() { endField(); }

  // --- the facts ---
  std::size_t hosts() const { return hosts_; }
  bool hostValid() const { return hostValid_; }
  std::string_view host() const { return host_; }
  bool hostKept() const { return hostKept_; }

  bool connectionClose() const { return connectionClose_.found(); }  // element match, any value
  bool connectionKeepAlive() const { return connectionKeepAlive_.found(); }
  bool firstConnectionCloseWord() const { return firstCloseWord_.found(); }  // word match, first value
  bool firstConnectionKeepAliveWord() const { return firstKeepAliveWord_.found(); }

  bool expectGiven() const { return expectGiven_; }  // the first Expect value is not empty
  bool expectContinue() const { return expectContinue_.found(); }

  std::size_t codings() const { return codings_; }
  bool firstCodingChunked() const { return chunked_.found(); }

  std::size_t lengths() const { return lengths_; }
  // Every Content-Length value well formed and the same text.
  bool lengthsAgree() const { return lengthsAgree_; }
  std::int64_t length() const { return firstLength_.value(); }

  bool trailerGiven() const { return trailers_ > 0; }
  bool forbiddenTrailer() const { return forbiddenTrailer_; }

  // All of the above, once the section is complete.
  SectionFacts section(std::size_t fieldLines, bool nameWithSpace) const;

 private:
  using Field = KeptField;

  void endField();
  void hostBytes(std::string_view bytes);
  void keepHost(std::string_view run);

  Field field_ = Field::None;
  bool firstOfName_ = false;

  std::size_t hosts_ = 0;
  bool hostValid_ = true;
  bool hostKept_ = true;
  bool hostSpaceAfterByte_ = false;
  bool hostSeenByte_ = false;
  std::string host_;

  std::size_t connections_ = 0;
  TokenRun connectionClose_{"close", TokenRun::Cut::Elements};
  TokenRun connectionKeepAlive_{"keep-alive", TokenRun::Cut::Elements};
  TokenRun firstCloseWord_{"close", TokenRun::Cut::Words};
  TokenRun firstKeepAliveWord_{"keep-alive", TokenRun::Cut::Words};

  std::size_t expects_ = 0;
  bool expectGiven_ = false;
  TokenRun expectContinue_{"100-continue", TokenRun::Cut::Words};

  std::size_t codings_ = 0;
  TokenRun chunked_{"chunked", TokenRun::Cut::Whole};

  std::size_t lengths_ = 0;
  bool lengthsAgree_ = true;
  LengthValue firstLength_;
  LengthValue thisLength_;

  std::size_t trailers_ = 0;
  bool forbiddenTrailer_ = false;
  TokenRun trailerCoding_{"transfer-encoding", TokenRun::Cut::Elements};
  TokenRun trailerTrailer_{"trailer", TokenRun::Cut::Elements};
  TokenRun trailerLength_{"content-length", TokenRun::Cut::Elements};
};

}  // namespace vantrel
