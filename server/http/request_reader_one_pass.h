#pragma once
// The one-pass speed of head reading, internal to the room. Almost every
// head a probe sends is plain: a token method, a target and "HTTP/" digit
// "." digit, then field lines of a token name, a colon and clean value
// bytes, each ended by CR LF, with at most a plain Host and a single-word
// Connection among the fields head reading acts on. Such a head, whole in
// the buffer, is read here at a fraction of the cost of the line by line
// speed. This speed takes no decision and refuses nothing: it says "mine",
// having filled the request line and the same facts the line by line speed
// would gather, or "not mine". The head's decisions are then taken once, by
// the reader, for either speed.
//
// The whole speed is in this header, of internal linkage, for the reader's
// source alone to include and inline: a head read in one pass then costs no
// call and no frame of its own.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "server/http/byte_classes.h"
#include "server/http/field_facts.h"
#include "server/http/header_section.h"
#include "server/http/request_target.h"
#include "server/http/tokens.h"
#include "server/request.h"

namespace vantrel {

// What the one-pass speed found besides the record's request line and the
// facts.
struct OnePassHead {
  std::size_t size = 0;           // through the head's empty line; 0: not mine
  std::size_t authorityHost = 0;  // where the host begins in the URL's authority
};

namespace {

// "HTTP/" digit "." digit, the only versions a request line may name. The
// line by line speed reads the version with it too. Inline in both: the
// checks are fewer than a call's own steps.
[[gnu::always_inline]] inline bool parseVersion(std::string_view text, int& major, int& minor) {
  if (text.size() != 8) return false;
  // "HTTP/" and the "." compared as one word, the two digits masked out.
  constexpr char kShape[8] = {'H', 'T', 'T', 'P', '/', 0, '.', 0};
  constexpr unsigned char kMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0};
  std::uint64_t word, shape, mask;
  std::memcpy(&word, text.data(), sizeof word);
  std::memcpy(&shape, kShape, sizeof shape);
  std::memcpy(&mask, kMask, sizeof mask);
  unsigned majorDigit = static_cast<unsigned char>(text[5]) - unsigned{'0'};
  unsigned minorDigit = static_cast<unsigned char>(text[7]) - unsigned{'0'};
  if ((word & mask) != shape || majorDigit > 9 || minorDigit > 9) return false;
  major = static_cast<int>(majorDigit);
  minor = static_cast<int>(minorDigit);
  return true;
}

// A cursor's bounds. When the bytes end in an LF, no run can pass it, so
// runs and looks need no bound check; otherwise each step has one.
template <bool kEndsInLineFeed>
class Bytes {
 public:
  explicit Bytes(const char* end) : end_(end) {}

  // The first byte from `p` on that is of none of `classes`, or the end.
  const char* run(const char* p, std::uint8_t classes) const {
    while (inside(p) && (classesOf(static_cast<unsigned char>(*p)) & classes) != 0) ++p;
    return p;
  }

  // Field value bytes, a word at a time while they are plain.
  const char* valueRun(const char* p) const {
    while (end_ - p >= 8 && plainValueWord(p)) p += 8;
    return run(p, kValue);
  }

  // CR LF at `p`. Where runs stop, and at a line begun before the end, a CR
  // has a byte after it when the bytes end in an LF.
  bool lineEndAt(const char* p) const { return inside(p) && *p == '\r' && inside(p + 1) && p[1] == '\n'; }
  bool byteAt(const char* p, char c) const { return inside(p) && *p == c; }
  std::size_t left(const char* p) const { return static_cast<std::size_t>(end_ - p); }

 private:
  bool inside(const char* p) const { return kEndsInLineFeed || p != end_; }
  const char* end_;
};

// A run of the head into an empty text of the record (the record was reset
// when the head began). A short run is copied as a whole block of kShortText
// bytes and cut back: a copy of a constant size is a few moves, where one of
// any size is a call. The block stays inside the bytes, and fits an empty
// text's own room: an empty string holds that many bytes without allocating
// in the common libraries.
constexpr std::size_t kShortText = 15;

template <bool kEndsInLineFeed>
[[gnu::always_inline]] inline void copyRun(std::string& text, const Bytes<kEndsInLineFeed>& bytes,
                                           const char* from, std::size_t size) {
  assert(text.empty());
  if (size <= kShortText && bytes.left(from) >= kShortText) {
    text.append(from, kShortText);
    text.resize(size);
    return;
  }
  text.append(from, size);
}

// What the field lines showed, as the line by line speed would gather it.
struct PlainFields {
  SectionFacts& facts;
  std::size_t connections = 0;
};

// One Connection value holding only "close" or only "keep-alive": its
// element and word matches are the same.
[[gnu::always_inline]] inline bool takePlainConnection(std::string_view value, PlainFields& fields) {
  std::string_view word = trimSpaceTab(value);
  bool close = equalsIgnoreCase(word, "close");
  bool keepAlive = equalsIgnoreCase(word, "keep-alive");
  if (!(close || keepAlive) || ++fields.connections != 1) return false;
  SectionFacts& facts = fields.facts;
  facts.connectionClose = facts.firstConnectionCloseWord = close;
  facts.connectionKeepAlive = facts.firstConnectionKeepAliveWord = keepAlive;
  return true;
}

// The rest of a field line from just after its colon, through its CR LF:
// where the next line begins, or nullptr when the line is not plain.
// Blanks, host bytes, blanks: the host bytes are the value kept.
template <bool kEndsInLineFeed>
const char* plainHostLine(const Bytes<kEndsInLineFeed>& bytes, const char* p, PlainFields& fields) {
  const char* host = bytes.run(p, kBlank);
  const char* hostEnd = bytes.run(host, kHost);
  const char* lineEnd = bytes.run(hostEnd, kBlank);
  std::size_t size = static_cast<std::size_t>(hostEnd - host);
  if (!bytes.lineEndAt(lineEnd) || size > FieldFacts::kHostKeep || ++fields.facts.hosts != 1) return nullptr;
  fields.facts.host = std::string_view(host, size);
  return lineEnd + 2;
}

template <bool kEndsInLineFeed>
const char* plainFieldLine(const Bytes<kEndsInLineFeed>& bytes, const char* p, PlainFields& fields) {
  const char* nameEnd = bytes.run(p, kToken);
  if (nameEnd == p || !bytes.byteAt(nameEnd, ':')) return nullptr;
  KeptField field = keptFieldNamed(std::string_view(p, static_cast<std::size_t>(nameEnd - p)));
  const char* value = nameEnd + 1;
  if (field == KeptField::Host) return plainHostLine(bytes, value, fields);
  if (field != KeptField::None && field != KeptField::Connection) return nullptr;
  const char* valueEnd = bytes.valueRun(value);
  if (!bytes.lineEndAt(valueEnd)) return nullptr;
  if (field == KeptField::Connection &&
      !takePlainConnection(std::string_view(value, static_cast<std::size_t>(valueEnd - value)), fields))
    return nullptr;
  return valueEnd + 2;
}

// The field lines from `p` through the empty line: where the head ends, or
// nullptr. A head with more field lines than the section takes is left to
// the line by line speed, which refuses it.
template <bool kEndsInLineFeed>
const char* plainFields(const Bytes<kEndsInLineFeed>& bytes, const char* p, PlainFields& fields) {
  for (;; ++fields.facts.fieldLines) {
    // A line that begins at the end of the bytes: the head goes on past them.
    if (bytes.left(p) == 0) return nullptr;
    if (bytes.lineEndAt(p)) return p + 2;
    if (fields.facts.fieldLines == HeaderSection::kMaxFieldLines) return nullptr;
    p = plainFieldLine(bytes, p, fields);
    if (p == nullptr) return nullptr;
  }
}

// The version and the line end at `p`.
template <bool kEndsInLineFeed>
bool plainVersion(const Bytes<kEndsInLineFeed>& bytes, const char* p, Request& request) {
  return bytes.left(p) >= 10 && p[8] == '\r' && p[9] == '\n' &&
         parseVersion(std::string_view(p, 8), request.major, request.minor);
}

// The target from `p` up to the space that ends it, into the record and
// its URL: where that space is, or nullptr. A path of plain bytes is its own
// raw path; any other target is taken apart by the target's own rules (which
// read the method), and they also refuse the line end a target that ran past
// its line would hold.
template <bool kEndsInLineFeed>
const char* plainTarget(const Bytes<kEndsInLineFeed>& bytes, const char* p, std::string_view method,
                        Request& request, std::size_t& authorityHost) {
  const char* end = bytes.run(p, kPlainPath);
  bool plainPath = bytes.byteAt(end, ' ') && end != p && *p == '/';
  if (!plainPath) {
    end = static_cast<const char*>(std::memchr(p, ' ', bytes.left(p)));
    if (end == nullptr) return nullptr;
  }
  // The record was reset when the head began, and appending to an empty
  // string takes fewer steps than assigning it.
  copyRun(request.target, bytes, p, static_cast<std::size_t>(end - p));
  if (plainPath) {
    request.url.rawPath = request.target;
    return end;
  }
  TargetParse parsed = parseTarget(method, request.target, request.url);
  authorityHost = parsed.authorityHost;
  return parsed.ok ? end : nullptr;
}

template <bool kEndsInLineFeed>
OnePassHead readInto(std::string_view text, Request& request, SectionFacts& facts) {
  const Bytes<kEndsInLineFeed> bytes(text.data() + text.size());
  const char* begin = text.data();
  const char* methodEnd = bytes.run(begin, kToken);
  std::size_t methodSize = static_cast<std::size_t>(methodEnd - begin);
  if (methodSize == 0 || methodSize > Request::kMethodKeep || !bytes.byteAt(methodEnd, ' ')) return {};
  std::string_view method(begin, methodSize);

  OnePassHead head;
  const char* targetEnd = plainTarget(bytes, methodEnd + 1, method, request, head.authorityHost);
  if (targetEnd == nullptr || !plainVersion(bytes, targetEnd + 1, request)) return {};

  PlainFields fields{facts};
  const char* end = plainFields(bytes, targetEnd + 1 + 10, fields);
  if (end == nullptr) return {};
  // The method goes into the record once the head is known to be mine, where
  // fewer values are at hand to be kept across the copy.
  copyRun(request.method, bytes, begin, methodSize);
  head.size = static_cast<std::size_t>(end - begin);
  return head;
}

// `request` is freshly reset and `facts` as constructed. Mine: the
// request's line and `facts` are filled, the facts' host a view into
// `bytes`. Not mine: `request` is reset again, and `facts` hold nothing of
// use.
[[gnu::always_inline]] inline OnePassHead readHeadInOnePass(std::string_view bytes, Request& request, SectionFacts& facts) {
  // A head that came in one read ends the bytes with its own LF.
  OnePassHead head = !bytes.empty() && bytes.back() == '\n' ? readInto<true>(bytes, request, facts)
                                                               : readInto<false>(bytes, request, facts);
  if (head.size == 0) request.reset();
  return head;
}

}  // namespace

}  // namespace vantrel
