#pragma once
// The request record: what request reading produces for one request head.
// A record is reused across the requests of a connection; reset() keeps the
// capacity of its strings (up to a small size) so a warm connection reads a
// head without allocating.
//
// Only what the server acts on is kept: the request line, and a few facts
// of the header section. Other field lines are checked and dropped.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// The parsed target. Every part is a view into the request's target, so a
// long target is held once.
struct Url {
  bool operator==(const Url&) const = default;

  std::string_view scheme;     // absolute form only, as sent
  std::string_view authority;  // absolute form with "//", or a CONNECT authority target
  std::string_view rawPath;    // the path exactly as sent
  std::string_view rawQuery;   // bytes after the first '?', without it; not validated
  bool hasQuery = false;       // a '?' was present (possibly with nothing after it)

  // The path percent-decoded (escapes were checked when the target was read).
  std::string path() const;
};

// The record's texts. Each keeps its capacity across heads, up to a small
// size, so a warm connection reads a head without allocating.
struct RequestTexts {
  std::string method;
  std::string target;  // the raw request-target
  std::string host;    // empty too when a Host value is too long to keep

  bool operator==(const RequestTexts&) const = default;
  // Texts that grew past this for one head give their memory back when the
  // next head starts, rather than holding it for the life of the connection.
  static constexpr std::size_t kKeepCapacity = 4096;
  void clear() {
    if (target.capacity() > kKeepCapacity || host.capacity() > kKeepCapacity) releaseLarge();
    method.clear();
    target.clear();
    host.clear();
  }

 private:
  void releaseLarge();
};

// Every other part of the record: set back to these values for each head.
struct RequestValues {
  Url url;
  int major = 1;
  int minor = 1;
  std::int64_t contentLength = 0;  // 0: no body; -1: chunked (or the bare preface)
  bool chunked = false;
  bool closeWanted = false;
  bool continuePending = false;
  bool barePreface = false;  // "PRI * HTTP/2.0" with no header field
  // Both Transfer-Encoding and Content-Length on 1.1, or any Transfer-Encoding
  // on 1.0: answered, but the connection is not kept (request smuggling).
  bool ambiguousFraming = false;
  // Word matches on the first Connection value, for reply framing.
  bool connectionKeepAliveWord = false;
  bool connectionCloseWord = false;
  // The first Expect value: absent or empty, holding "100-continue", or other.
  enum class Expect { None, Continue, Other };
  Expect expect = Expect::None;

  bool operator==(const RequestValues&) const = default;
};

// The fields are declared once, in the two parts above: copy, reset and
// equality follow from them, so a field added there is copied, reset and
// compared without another word.
struct Request : RequestTexts, RequestValues {
  // The first word of the request line. One longer than kMethodKeep bytes is
  // checked in full but kept only as its start: no method the server acts on
  // is anywhere near that long.
  static constexpr std::size_t kMethodKeep = 64;

  Request() = default;
  // The URL's views follow the target to its new home.
  Request(const Request& other) : RequestTexts(other), RequestValues(other) { rebaseUrl(other); }
  Request& operator=(const Request& other);
  // Equal parts, the URL's views compared by the bytes they show.
  bool operator==(const Request&) const = default;

  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  // The version as it was sent: head reading accepts only "HTTP/" digit "."
  // digit, so the two numbers say it all.
  std::string versionText() const { return "HTTP/" + std::to_string(major) + "." + std::to_string(minor); }
  // Compared as views: the length is checked first, so most comparisons
  // end without a call.
  bool methodIs(std::string_view name) const { return std::string_view(method) == name; }
  bool targetIs(std::string_view text) const { return std::string_view(target) == text; }
  void reset() {
    RequestTexts::clear();
    // Copied from one constant record: a temporary would be built on the
    // stack first and then copied.
    static constexpr RequestValues kFresh{};
    static_cast<RequestValues&>(*this) = kFresh;
  }
  // Once the handler has returned, nothing reads the target or the URL: a
  // long target gives its memory back then, rather than waiting beside the
  // reply for a slow peer.
  // Inline: every request asks, and few targets are long.
  void dropLongTarget() {
    if (target.capacity() > RequestTexts::kKeepCapacity) dropTarget();
  }

 private:
  void dropTarget();
  void rebaseUrl(const Request& from);
};

}  // namespace vantrel
