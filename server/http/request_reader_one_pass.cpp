#include "server/http/request_reader_one_pass.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "server/http/field_facts.h"
#include "server/http/header_section.h"
#include "server/http/request_target.h"
#include "server/http/tokens.h"

namespace vantrel {

namespace {

constexpr std::size_t kNotPlain = 0;
// A head with more field lines is rare enough to go line by line, where
// the field-line limit is counted.
constexpr std::size_t kMostFieldLines = 100;

// What a byte may be, as bits, so that each run of the head is one lookup
// per byte. CR and LF are of no class: every run stops at them.
enum : std::uint8_t {
  kToken = 1,  // a method or a field name
  kHost = 2,   // a Host value
  kValue = 4,  // any field value
  kPath = 8,   // an origin-form path that needs no further look
  kBlank = 16, // space and tab around a value
};

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<unsigned char>(c);
    std::uint8_t classes = 0;
    if (isTokenChar(byte)) classes |= kToken;
    if (isHostByte(byte)) classes |= kHost;
    if (isFieldValueByte(byte)) classes |= kValue;
    // The space ends the target.
    if (plainPathByte(byte) && c != ' ') classes |= kPath;
    if (c == ' ' || c == '\t') classes |= kBlank;
    table[c] = classes;
  }
  return table;
}();

// A cursor's bounds. When the bytes end in an LF, no run can pass it, so
// runs and looks need no bound check; otherwise each step has one.
template <bool kEndsInLineFeed>
class Bytes {
 public:
  explicit Bytes(const char* end) : end_(end) {}

  // The first byte from `p` on that is of none of `classes`, or the end.
  const char* run(const char* p, std::uint8_t classes) const {
    while (inside(p) && (kByteClass[static_cast<unsigned char>(*p)] & classes) != 0) ++p;
    return p;
  }

  // Field value bytes, a word at a time while they are plain.
  const char* valueRun(const char* p) const {
    while (end_ - p >= 8 && plainWord(p)) p += 8;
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

// The plain field values head reading acts on, as it would take them.
struct PlainFields {
  std::size_t hosts = 0;
  std::string_view host;
  std::size_t connections = 0;
  bool close = false;
  bool keepAlive = false;
};

// One Connection value holding only "close" or only "keep-alive".
bool takePlainConnection(std::string_view value, PlainFields& fields) {
  std::string_view word = trimSpaceTab(value);
  fields.close = equalsIgnoreCase(word, "close");
  fields.keepAlive = equalsIgnoreCase(word, "keep-alive");
  return (fields.close || fields.keepAlive) && ++fields.connections == 1;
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
  if (!bytes.lineEndAt(lineEnd) || size > FieldFacts::kHostKeep || ++fields.hosts != 1) return nullptr;
  fields.host = std::string_view(host, size);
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
// nullptr.
template <bool kEndsInLineFeed>
const char* plainFields(const Bytes<kEndsInLineFeed>& bytes, const char* p, PlainFields& fields) {
  for (std::size_t lines = 0;; ++lines) {
    // A line that begins at the end of the bytes: the head goes on past them.
    if (bytes.left(p) == 0) return nullptr;
    if (bytes.lineEndAt(p)) return p + 2;
    if (lines == kMostFieldLines) return nullptr;
    p = plainFieldLine(bytes, p, fields);
    if (p == nullptr) return nullptr;
  }
}

// "HTTP/1.1" or "HTTP/1.0" and the line end at `p`: the minor version, or -1.
template <bool kEndsInLineFeed>
int plainVersion(const Bytes<kEndsInLineFeed>& bytes, const char* p) {
  if (bytes.left(p) < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || p[8] != '\r' || p[9] != '\n') return -1;
  return p[7] == '1' ? 1 : p[7] == '0' ? 0 : -1;
}

// The target from `p` up to the space that ends it, into the record and
// its URL: where that space is, or nullptr. A path of plain bytes is its own
// raw path; any other target is taken apart by the target's own rules, which
// also refuse the line end a target that ran past its line would hold.
template <bool kEndsInLineFeed>
const char* plainTarget(const Bytes<kEndsInLineFeed>& bytes, const char* p, Request& request,
                        std::size_t& authorityHost) {
  const char* end = bytes.run(p, kPath);
  bool plainPath = bytes.byteAt(end, ' ') && end != p && *p == '/';
  if (!plainPath) {
    end = static_cast<const char*>(std::memchr(p, ' ', bytes.left(p)));
    if (end == nullptr) return nullptr;
  }
  // The record was reset when the head began, and appending to an empty
  // string takes fewer steps than assigning it.
  request.target.append(p, static_cast<std::size_t>(end - p));
  if (plainPath) {
    request.url.rawPath = request.target;
    return end;
  }
  TargetParse parsed = parseTarget(request.method, request.target, request.url);
  authorityHost = parsed.authorityHost;
  return parsed.ok ? end : nullptr;
}

template <bool kEndsInLineFeed>
std::size_t readPlainHeadInto(std::string_view text, Request& request) {
  const Bytes<kEndsInLineFeed> bytes(text.data() + text.size());
  const char* begin = text.data();
  const char* methodEnd = bytes.run(begin, kToken);
  std::size_t methodSize = static_cast<std::size_t>(methodEnd - begin);
  if (methodSize == 0 || methodSize > Request::kMethodKeep || !bytes.byteAt(methodEnd, ' ')) return kNotPlain;
  request.method.append(begin, methodSize);

  std::size_t authorityHost = 0;
  const char* targetEnd = plainTarget(bytes, methodEnd + 1, request, authorityHost);
  if (targetEnd == nullptr) return kNotPlain;
  int minor = plainVersion(bytes, targetEnd + 1);
  if (minor < 0) return kNotPlain;

  PlainFields fields;
  const char* end = plainFields(bytes, targetEnd + 1 + 10, fields);
  // Without a Host, a 1.1 head is refused unless it is CONNECT: the line
  // by line reader decides.
  if (end == nullptr || (fields.hosts == 0 && minor == 1)) return kNotPlain;

  request.major = 1;
  request.minor = minor;
  if (request.url.authority.size() > authorityHost)
    request.host.assign(request.url.authority.substr(authorityHost));
  else if (fields.hosts == 1)
    request.host.append(fields.host.data(), fields.host.size());
  request.closeWanted = fields.close || (minor == 0 && !fields.keepAlive);
  request.connectionCloseWord = fields.close;
  request.connectionKeepAliveWord = fields.keepAlive;
  return static_cast<std::size_t>(end - begin);
}

}  // namespace

std::size_t readPlainHead(std::string_view bytes, Request& request) {
  // A head that came in one read ends the bytes with its own LF.
  std::size_t size = !bytes.empty() && bytes.back() == '\n' ? readPlainHeadInto<true>(bytes, request)
                                                             : readPlainHeadInto<false>(bytes, request);
  if (size == kNotPlain) request.reset();
  return size;
}

}  // namespace vantrel
