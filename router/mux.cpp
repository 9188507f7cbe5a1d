#include "router/mux.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/reply_writer.h"
#include "server/request.h"

namespace vantrel {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";
constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::size_t kNone = std::string_view::npos;

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
bool isOneOf(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != kNone; }

int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the byte at `i` of `s`, consuming an escape if one starts there.
// Returns the byte and advances `i` past what it consumed.
unsigned char decodeAt(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '%' && i + 2 < s.size()) {
    int high = hexValue(static_cast<unsigned char>(s[i + 1]));
    int low = hexValue(static_cast<unsigned char>(s[i + 2]));
    if (high >= 0 && low >= 0) {
      i += 3;
      return static_cast<unsigned char>(high * 16 + low);
    }
  }
  ++i;
  return c;
}

bool keepsByteAsSentByRule(unsigned char c) { return isAlnum(c) || isOneOf(c, "-._~!$&'()*+,;=:@[]/%"); }

// Every request's path is checked byte by byte: looked up.
const std::array<bool, 256> kKeepsByteAsSent = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = keepsByteAsSentByRule(static_cast<unsigned char>(c));
  return table;
}();

bool keepsByteAsSent(unsigned char c) { return kKeepsByteAsSent[c]; }

bool survivesReencoding(unsigned char c) { return isAlnum(c) || isOneOf(c, "-._~$&+,/:;=@"); }

void appendEscape(std::string& out, unsigned char c, std::string_view digits) {
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0x0F]);
}

template <typename Word>
Word load(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

template <typename Word>
bool sameWords(const char* a, const char* b, std::size_t n) {
  // Whole words, then the last word, which may overlap the one before.
  for (std::size_t at = 0; at + sizeof(Word) < n; at += sizeof(Word)) {
    if (load<Word>(a + at) != load<Word>(b + at)) return false;
  }
  return load<Word>(a + n - sizeof(Word)) == load<Word>(b + n - sizeof(Word));
}

// Whether `n` bytes at `a` and `b` are the same. Paths and patterns are
// short: compared a word at a time here, they need no library call.
bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) return sameWords<std::uint64_t>(a, b, n);
  if (n >= 4) return sameWords<std::uint32_t>(a, b, n);
  for (std::size_t at = 0; at < n; ++at) {
    if (a[at] != b[at]) return false;
  }
  return true;
}

// Scratch strings for the replies that need computed text. The router runs
// to completion inside one task, so one set per thread is never shared; the
// capacity stays warm across requests.
struct Scratch {
  std::string escaped;
  std::string clean;
  std::string target;
  std::string text;

  // A huge target must not pin its memory to the thread for good.
  void trim() {
    constexpr std::size_t kKeep = 16 * 1024;
    for (std::string* s : {&escaped, &clean, &target, &text}) {
      if (s->capacity() > kKeep) std::string().swap(*s);
    }
  }
};

Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

}  // namespace

bool keepsSentForm(std::string_view sentPath) {
  for (char c : sentPath) {
    if (!keepsByteAsSent(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void reencodePathInto(std::string_view sentPath, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < sentPath.size();) {
    unsigned char c = decodeAt(sentPath, i);
    if (survivesReencoding(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscape(out, c, kUpperHex);
    }
  }
}

std::string_view escapedPathInto(std::string_view rawPath, std::string& scratch) {
  if (keepsSentForm(rawPath)) return rawPath;
  reencodePathInto(rawPath, scratch);
  return scratch;
}

std::string escapedPath(const Request& request) {
  std::string out;
  std::string_view escaped = escapedPathInto(request.url.rawPath, out);
  return std::string(escaped);
}

bool isCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == kNone ? kNone : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == kNone) return true;
    if (segment.empty()) return false;
    start = end + 1;
  }
}

void cleanPathInto(std::string_view escapedPath, std::string& out) {
  out.assign("/");
  for (std::size_t i = 0; i < escapedPath.size();) {
    if (escapedPath[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = escapedPath.find('/', i);
    if (end == kNone) end = escapedPath.size();
    std::string_view segment = escapedPath.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing to climb out of; the ".." just goes.
      std::size_t parent = out.rfind('/');
      out.resize(parent == 0 ? 1 : parent);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (escapedPath.ends_with('/') && out.size() > 1) out.push_back('/');
}

std::string cleanPath(std::string_view escapedPath) {
  std::string out;
  cleanPathInto(escapedPath, out);
  return out;
}

bool matchesPattern(std::string_view pattern, std::string_view escapedPath) {
  std::size_t p = 0;
  std::size_t i = 0;
  while (i < escapedPath.size()) {
    if (p == pattern.size()) return false;
    bool literalSlash = escapedPath[i] == '/';
    unsigned char c = decodeAt(escapedPath, i);
    // A decoded '/' belongs to its segment and so can never stand in for a
    // separator of the pattern.
    if (c == '/' && !literalSlash) return false;
    if (static_cast<unsigned char>(pattern[p]) != c) return false;
    ++p;
  }
  return p == pattern.size();
}


void redirectTargetInto(std::string_view cleanPath, std::string_view rawQuery, std::string& out) {
  out.assign(cleanPath);
  if (rawQuery.empty()) return;
  out.push_back('?');
  out.append(rawQuery);
}

std::string redirectTarget(std::string_view cleanPath, std::string_view rawQuery) {
  std::string out;
  redirectTargetInto(cleanPath, rawQuery, out);
  return out;
}

void redirectLocationInto(std::string_view redirectTarget, std::string& out) {
  out.clear();
  for (char ch : redirectTarget) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      appendEscape(out, c, kLowerHex);
    } else {
      out.push_back(ch);
    }
  }
}

std::string redirectLocation(std::string_view redirectTarget) {
  std::string out;
  redirectLocationInto(redirectTarget, out);
  return out;
}

void redirectBodyInto(std::string_view redirectTarget, std::string& out) {
  out.assign("<a href=\"");
  for (char c : redirectTarget) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c); break;
    }
  }
  out.append("\">Temporary Redirect</a>.\n\n");
}

std::string redirectBody(std::string_view redirectTarget) {
  std::string out;
  redirectBodyInto(redirectTarget, out);
  return out;
}

void replyNotFound(ReplyWriter& writer) {
  HeaderMap& header = writer.header();
  header.remove("Content-Length");
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  writer.setStatus(404);
  writer.write(kNotFoundBody);
}

void replyRedirect(ReplyWriter& writer, const Request& request, std::string_view cleanPath) {
  Scratch& s = scratch();
  redirectTargetInto(cleanPath, request.url.rawQuery, s.target);
  redirectLocationInto(s.target, s.text);
  HeaderMap& header = writer.header();
  header.set("Location", s.text);
  bool isGet = request.methodIs("GET");
  if (isGet || request.methodIs("HEAD")) header.set("Content-Type", "text/html; charset=utf-8");
  writer.setStatus(307);
  if (isGet) {
    redirectBodyInto(s.target, s.text);
    writer.write(s.text);
  }
}

void replyBadRequest(ReplyWriter& writer, const Request& request) {
  // The peer is told the connection ends here; a 1.0 peer expects that anyway.
  if (request.atLeast11()) writer.header().set("Connection", "close");
  writer.setStatus(400);
}

void Mux::handle(std::string_view pattern, HandlerFunc handler) {
  auto same = [&](const Route& route) { return route.pattern == pattern; };
  if (auto known = std::find_if(routes_.begin(), routes_.end(), same); known != routes_.end()) {
    known->handler = handler;
  } else {
    bool sentAsIs = keepsSentForm(pattern) && isCleanPath(pattern) && pattern.find('%') == kNone;
    routes_.push_back(Route{std::string(pattern), handler, sentAsIs});
  }
}

// Inline: every request asks, and most are answered here.
inline HandlerFunc Mux::sentAsPattern(std::string_view sentPath) const {
  // Such a path needs no re-encoding and no cleaning, and with no escape
  // in it matching is equality: no other pattern can match it.
  for (const Route& route : routes_) {
    if (route.sentAsIs && route.pattern.size() == sentPath.size() &&
        sameBytes(sentPath.data(), route.pattern.data(), sentPath.size()))
      return route.handler;
  }
  return nullptr;
}

void Mux::dispatch(ReplyWriter& writer, const Request& request, std::string_view escapedPath) const {
  for (const Route& route : routes_) {
    if (route.handler != nullptr && matchesPattern(route.pattern, escapedPath)) {
      route.handler(writer, request);
      return;
    }
  }
  replyNotFound(writer);
}

void Mux::serveHttp(ReplyWriter& writer, const Request& request) {
  // Probes send a registered path as it was registered: found here at once.
  if (HandlerFunc handler = sentAsPattern(request.url.rawPath)) {
    handler(writer, request);
    return;
  }
  serveAnyPath(writer, request);
}

void Mux::serveAnyPath(ReplyWriter& writer, const Request& request) const {
  if (request.targetIs("*")) {
    replyBadRequest(writer, request);
    return;
  }
  Scratch& s = scratch();
  std::string_view escaped = escapedPathInto(request.url.rawPath, s.escaped);
  // A CONNECT target names a tunnel, not a resource: no redirect can fix it.
  if (request.methodIs("CONNECT")) {
    dispatch(writer, request, escaped);
  } else if (isCleanPath(escaped)) {
    dispatch(writer, request, escaped);
  } else {
    cleanPathInto(escaped, s.clean);
    replyRedirect(writer, request, s.clean);
  }
  s.trim();
}

}  // namespace vantrel
