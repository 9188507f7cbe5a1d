#pragma once
// The request record: what request reading produces for one request head.
// A record is reused across the requests of a connection; reset() keeps the
// capacity of its strings so a warm connection reads a head without allocating.
#include <cstdint>
#include <string>
#include <vector>

#include "server/http/header_map.h"

namespace vantrel {

struct Url {
  std::string scheme;     // absolute form only, as sent
  std::string authority;  // absolute form with "//", or a CONNECT authority target
  std::string path;       // percent-decoded
  std::string rawPath;    // the path exactly as sent
  std::string rawQuery;   // bytes after the first '?', without it; not validated
  bool hasQuery = false;  // a '?' was present (possibly with nothing after it)
};

struct Request {
  std::string method;
  std::string target;       // the raw request-target
  Url url;
  int major = 1;
  int minor = 1;
  std::string versionText;  // e.g. "HTTP/1.1"
  HeaderMap header;         // canonical names; "Host" removed after the checks
  std::string host;
  std::int64_t contentLength = 0;  // 0: no body; -1: chunked (or the bare preface)
  bool chunked = false;
  std::vector<std::string> trailerNames;
  bool closeWanted = false;
  bool continuePending = false;
  bool barePreface = false;       // "PRI * HTTP/2.0" with no header field
  // Both Transfer-Encoding and Content-Length on 1.1, or any Transfer-Encoding
  // on 1.0: answered, but the connection is not kept (request smuggling).
  bool ambiguousFraming = false;

  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  void reset();
};

}  // namespace vantrel
