// Drives the router's path pieces and the router itself with arbitrary
// request-targets. Targets starting with '/' are origin form; anything else
// goes down the absolute-form and authority paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "router/mux.h"
#include "server/http/request_target.h"
#include "server/reply_writer.h"
#include "server/request.h"

namespace {

using namespace vantrel;

// Aborts instead of using assert, so a failed check stops the fuzzer on that input even where
// NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Request reading refuses these before the router ever sees them.
bool hasMalformedEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two characters after the percent sign: "%4" ends too soon (0 + 2 >= 2),
    // while "%41" goes on to the digit checks.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return true;
    // Steps over the two digits; the loop's own increment then passes the last of them.
    i += 2;
  }
  return false;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative, so without the cast this comparison
    // would not catch them.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Sets a header but no status, which is how checkServed tells a request that reached the handler
// from a reply the router made itself.
void markReached(ReplyWriter& writer, const Request&) { writer.header().set("X-Reached", "1"); }

// Built on the first call and shared by all later inputs. It is not deleted, and the static
// pointer keeps it reachable.
Mux& router() {
  static Mux* mux = [] {
    auto* m = new Mux;
    m->handle("/health", markReached);
    return m;
  }();
  return *mux;
}

void checkPieces(const Request& request, std::string_view rawQuery) {
  std::string escaped = escapedPath(request);
  check(isAscii(escaped));
  check(keepsSentForm(escaped));
  std::string again;
  reencodePathInto(escaped, again);
  // Encoding an already escaped path must change nothing, unless the raw path was one whose sent
  // form is kept.
  check(keepsSentForm(request.url.rawPath) || again == escaped);

  std::string clean = cleanPath(escaped);
  check(clean.starts_with('/'));
  check(!clean.starts_with("//"));
  check(cleanPath(clean) == clean);
  check(isCleanPath(clean));
  // The quick test and the full cleaning must agree both ways: a path counts as clean exactly when
  // cleaning leaves it as it was.
  check(isCleanPath(escaped) == (clean == escaped));

  std::string location = redirectLocation(redirectTarget(clean, rawQuery));
  check(location.starts_with('/'));
  // A Location that starts with two slashes names another host, not a path on this one.
  check(!location.starts_with("//"));
  check(isAscii(location));
}

void checkServed(const Request& request, std::string_view rawQuery, bool hasQuery) {
  std::string_view method = request.method;
  std::string_view target = request.target;
  // The caller cut the query at the first '?' on its own, so this compares two separate ways of
  // splitting the target.
  check(request.url.rawQuery == rawQuery && request.url.hasQuery == hasQuery);
  ReplyWriter writer;
  writer.reset(request);
  router().serveHttp(writer, request);

  if (writer.header().has("X-Reached")) {
    check(!writer.statusSet());
    check(matchesPattern("/health", escapedPath(request)));
    return;
  }
  switch (writer.status()) {
    case 400:
      check(target == "*");
      break;
    case 404:
      check(writer.body() == "404 page not found\n");
      break;
    case 307: {
      check(method != "CONNECT");
      const std::string* location = writer.header().first("Location");
      check(location != nullptr);
      check(*location == redirectLocation(redirectTarget(cleanPath(escapedPath(request)), rawQuery)));
      std::string_view body = writer.body();
      check(body.starts_with("<a href=\"/") && body.ends_with("\">Temporary Redirect</a>.\n\n"));
      break;
    }
    default:
      // A request that missed the handler may end only in one of the three statuses above.
      check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  if (hasMalformedEscape(target)) return 0;
  std::size_t q = target.find('?');
  bool hasQuery = q != std::string_view::npos;
  // For "/health?a=1", q is 7 and the query is "a=1". "/a?" and "/a" both give an empty query, so
  // hasQuery has to tell them apart.
  std::string_view rawQuery = hasQuery ? target.substr(q + 1) : std::string_view();
  for (std::string_view method : {"GET", "CONNECT"}) {
    // The router works on the target as request reading took it apart;
    // what reading refuses never reaches it.
    Request request;
    request.method = method;
    request.target = target;
    // The URL parts are views into request.target, so that field is filled first and stays
    // unchanged while they are used. A refusal under one method still leaves the other to be
    // tried.
    if (!parseTarget(method, request.target, request.url).ok) continue;
    checkPieces(request, rawQuery);
    checkServed(request, rawQuery, hasQuery);
  }
  return 0;
}
