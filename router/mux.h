#pragma once
// The request router: the server's one handler. It hands requests for a
// registered path to that path's handler and answers everything else itself
// with a not-found, redirect or bad-request reply.
//
// The router works on the path request reading took apart (the URL's raw
// path). The path pieces below are pure functions of it, so that tests and
// fuzzers can drive them directly. The "...Into" forms write into a caller's
// string (its capacity reused); the value forms are for tests.
#include <string>
#include <string_view>
#include <vector>

#include "server/handler.h"

namespace vantrel {

// Whether the path as sent can serve as the escaped path byte for byte.
bool keepsSentForm(std::string_view sentPath);

// The sent path percent-decoded and encoded again, escapes in upper case.
// Escapes are assumed valid; a stray '%' counts as a literal byte.
void reencodePathInto(std::string_view sentPath, std::string& out);

// The percent-encoded path that cleaning and matching work on: the raw path
// itself when it keeps its sent form (no copy), else its re-encoding in
// `scratch`.
std::string_view escapedPathInto(std::string_view rawPath, std::string& scratch);
std::string escapedPath(const Request& request);

// Whether `path` is already in clean form: cleanPath(path) == path.
bool isCleanPath(std::string_view path);

// The rooted, lexically cleaned form of an escaped path. "%2E" and "%2F" are
// ordinary bytes here. A trailing '/' survives cleaning.
void cleanPathInto(std::string_view escapedPath, std::string& out);
std::string cleanPath(std::string_view escapedPath);

// A path matches a literal pattern when it has the same '/'-separated
// segments, each compared after decoding its escapes; an encoded '/' is part
// of its segment and never separates segments.
bool matchesPattern(std::string_view pattern, std::string_view escapedPath);

// Where a redirect points: the clean path and, when there is one, the query.
void redirectTargetInto(std::string_view cleanPath, std::string_view rawQuery, std::string& out);
std::string redirectTarget(std::string_view cleanPath, std::string_view rawQuery);

// The Location value: bytes from 0x80 up as "%" and two lower-case hex digits.
void redirectLocationInto(std::string_view redirectTarget, std::string& out);
std::string redirectLocation(std::string_view redirectTarget);

// The small HTML body of a GET redirect, the target HTML-escaped.
void redirectBodyInto(std::string_view redirectTarget, std::string& out);
std::string redirectBody(std::string_view redirectTarget);

// The router's own replies. Each sets its header entries, then the status,
// then writes its body in one write.
void replyNotFound(ReplyWriter& writer);
void replyRedirect(ReplyWriter& writer, const Request& request, std::string_view cleanPath);
void replyBadRequest(ReplyWriter& writer, const Request& request);

class Mux : public Handler {
 public:
  // Binds a literal path (no method, no host, no trailing-slash subtree) to a
  // handler; binding the same path again replaces its handler. The table is
  // filled before serving begins and only read afterwards, so it needs no lock.
  void handle(std::string_view pattern, HandlerFunc handler);

  void serveHttp(ReplyWriter& writer, const Request& request) override;

 private:
  struct Route {
    std::string pattern;
    HandlerFunc handler;
    // The pattern is a clean path in the form it is sent in, with no escape:
    // a path sent byte for byte as the pattern reaches this route and no other.
    bool sentAsIs;
  };

  // The handler a path sent exactly as its pattern reaches, or nullptr (also
  // for a route without a handler, which the general path answers).
  HandlerFunc sentAsPattern(std::string_view sentPath) const;
  // Routes a request whatever its path: re-encoded, cleaned or redirected,
  // then matched.
  void serveAnyPath(ReplyWriter& writer, const Request& request) const;
  // Calls the handler of the route `escapedPath` matches, or answers 404.
  void dispatch(ReplyWriter& writer, const Request& request, std::string_view escapedPath) const;

  std::vector<Route> routes_;
};

}  // namespace vantrel
