/*
 * Follows a request target through the router: reading takes it apart, its path is escaped and
 * then cleaned, and the result is either matched against the registered pattern or answered with a
 * redirect, 404 or 400. The fixture drives the whole chain with one Mux and one ReplyWriter that
 * is reset for every request, while the plain tests call the single steps directly. Handlers are
 * replaced by functions that only leave a header mark, so that an answer from the router can be
 * told from a request handed on.
 */
#include "router/mux.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/http/request_target.h"
#include "server/reply_writer.h"
#include "server/request.h"

namespace vantrel {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps order, names and values, so comparing the result also catches an extra field or a changed
// order.
Fields fieldsOf(const HeaderMap& header) {
  Fields out;
  for (const HeaderField& field : header) out.emplace_back(field.name, field.value);
  return out;
}

// Stands in for the health handler: leaves a mark the router never sets.
void markReached(ReplyWriter& writer, const Request&) { writer.header().set("X-Reached", "health"); }
// A different value under the same name, to tell which of two registered handlers ran.
void markReachedAgain(ReplyWriter& writer, const Request&) { writer.header().set("X-Reached", "second"); }

// The URL parts are filled in here because the router reads them from the request. A target that
// reading refuses fails the test at this point, so use only acceptable ones.
Request makeRequest(std::string method, std::string target, int major = 1, int minor = 1) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  // The router works on the target as request reading took it apart.
  EXPECT_TRUE(parseTarget(request.method, request.target, request.url).ok) << request.target;
  request.major = major;
  request.minor = minor;
  return request;
}

class MuxTest : public ::testing::Test {
 protected:
  MuxTest() { mux.handle("/health", markReached); }

  // reset() has to come before serveHttp(), as the writer is used again and again. The reference
  // returned is the fixture's own writer: a further serve() changes what an earlier reference
  // shows.
  const ReplyWriter& serve(std::string method, std::string target, int major = 1, int minor = 1) {
    request = makeRequest(std::move(method), std::move(target), major, minor);
    writer.reset(request);
    mux.serveHttp(writer, request);
    return writer;
  }

  // One word for what the router did, so that table rows stay readable.
  std::string outcome() {
    HeaderMap& header = writer.header();
    if (header.has("X-Reached") && !writer.statusSet()) return "handler";
    if (writer.status() == 307) {
      const std::string* location = header.first("Location");
      // A redirect without Location shows up as a readable mismatch instead of a null dereference.
      return "307 " + (location ? *location : std::string("<none>"));
    }
    return std::to_string(writer.status());
  }

  Mux mux;
  Request request;
  ReplyWriter writer;
};

// Each column is made from the one before: target to escaped, escaped to clean. The outcome then
// depends on whether those two differ and on what matches.
struct RouteCase {
  const char* method;
  const char* target;
  const char* escaped;
  const char* clean;
  const char* outcome;
};

TEST_F(MuxTest, TargetToEscapedToCleanToOutcome) {
  // A redirect depends only on cleaning having changed the path, not on a route being there:
  // "//nope" is sent to "/nope", which would then get 404. The query goes along, but an empty one
  // loses its '?'. A target without a path has escaped "" and clean "/", hence "307 /", except for
  // CONNECT, which gets 404. "/%2f|" shows the full chain: '|' forces decoding to "//|",
  // re-encoding gives "//%7C", and cleaning gives "/%7C".
  const RouteCase cases[] = {
      {"GET", "/health", "/health", "/health", "handler"},
      {"GET", "/health?verbose=1", "/health", "/health", "handler"},
      {"GET", "/%68ealth", "/%68ealth", "/%68ealth", "handler"},
      {"GET", "/heal%74h", "/heal%74h", "/heal%74h", "handler"},
      {"GET", "/%48ealth", "/%48ealth", "/%48ealth", "404"},
      {"GET", "/HEALTH", "/HEALTH", "/HEALTH", "404"},
      {"GET", "/Health", "/Health", "/Health", "404"},
      {"GET", "/health/", "/health/", "/health/", "404"},
      {"GET", "/health%2F", "/health%2F", "/health%2F", "404"},
      {"GET", "/health/x", "/health/x", "/health/x", "404"},
      {"GET", "/", "/", "/", "404"},
      {"GET", "/nope", "/nope", "/nope", "404"},
      // '#' is an ordinary path byte, but outside the set kept as sent.
      {"GET", "/health#x", "/health%23x", "/health%23x", "404"},
      {"GET", "/health//", "/health//", "/health/", "307 /health/"},
      {"GET", "//health", "//health", "/health", "307 /health"},
      {"GET", "/./health", "/./health", "/health", "307 /health"},
      {"GET", "/x/../health", "/x/../health", "/health", "307 /health"},
      {"GET", "/../health", "/../health", "/health", "307 /health"},
      {"GET", "/health/.", "/health/.", "/health", "307 /health"},
      {"GET", "/./health?a=b", "/./health", "/health", "307 /health?a=b"},
      {"GET", "//health?", "//health", "/health", "307 /health"},
      {"GET", "//nope", "//nope", "/nope", "307 /nope"},
      {"POST", "/a/../health", "/a/../health", "/health", "307 /health"},
      // Encoded dots are not dot segments, in either hex case.
      {"GET", "/a/%2E%2E/health", "/a/%2E%2E/health", "/a/%2E%2E/health", "404"},
      {"GET", "/a/%2e%2e/health", "/a/%2e%2e/health", "/a/%2e%2e/health", "404"},
      // Re-encoding decodes first: once any byte forces it, encoded dots and
      // slashes become real ones.
      {"GET", "/x|/%2E%2E/health", "/x%7C/../health", "/health", "307 /health"},
      {"GET", "/a%2Fb|c", "/a/b%7Cc", "/a/b%7Cc", "404"},
      {"GET", "/%2f|", "//%7C", "/%7C", "307 /%7C"},
      {"GET", "//a|b", "//a%7Cb", "/a%7Cb", "307 /a%7Cb"},
      {"GET", "/caf\xC3\xA9", "/caf%C3%A9", "/caf%C3%A9", "404"},
      {"GET", "/a b", "/a%20b", "/a%20b", "404"},
      {"GET", "/!'()*[]", "/!'()*[]", "/!'()*[]", "404"},
      {"GET", "/!'()*[]|", "/%21%27%28%29%2A%5B%5D%7C", "/%21%27%28%29%2A%5B%5D%7C", "404"},
      // Absolute form: the host is ignored; no path means "/".
      {"GET", "http://other.host/health", "/health", "/health", "handler"},
      {"GET", "HTTP://other.host/%68ealth?x", "/%68ealth", "/%68ealth", "handler"},
      {"GET", "http://h//health?x=1", "//health", "/health", "307 /health?x=1"},
      {"GET", "http://example.com", "", "/", "307 /"},
      {"GET", "http://example.com?a=1", "", "/", "307 /?a=1"},
      {"GET", "mailto:someone@example.com", "", "/", "307 /"},
      {"GET", "http:/health", "/health", "/health", "handler"},
      // CONNECT matches the path as sent and never redirects.
      {"CONNECT", "/health", "/health", "/health", "handler"},
      {"CONNECT", "//health", "//health", "/health", "404"},
      {"CONNECT", "/./health", "/./health", "/health", "404"},
      {"CONNECT", "example.com:443", "", "/", "404"},
      {"CONNECT", "127.0.0.1:8080", "", "/", "404"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Escaping and cleaning are checked on a request of their own before the router runs, so a
    // failing row shows which step went wrong.
    std::string escaped = escapedPath(makeRequest(c.method, c.target));
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(cleanPath(escaped), c.clean);
    // The quick check must agree with the cleaning: true exactly when cleaning would change
    // nothing. For "" it is false, as the clean form is "/".
    EXPECT_EQ(isCleanPath(escaped), escaped == c.clean);
    serve(c.method, c.target);
    EXPECT_EQ(outcome(), c.outcome);
  }
}

TEST_F(MuxTest, EveryMethodReachesTheHealthHandler) {
  // The method plays no part in matching, so even an unknown one such as FOO is handed on. CONNECT
  // is included because it skips the redirect step.
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "FOO", "CONNECT"}) {
    SCOPED_TRACE(method);
    const ReplyWriter& w = serve(method, "/health");
    EXPECT_EQ(outcome(), "handler");
    EXPECT_TRUE(w.body().empty());
  }
}

TEST_F(MuxTest, NotFoundReplyHeadersAndSingleWrite) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    // Spelled out rather than done through serve(), because the stale length has to be set between
    // reset() and serveHttp().
    request = makeRequest(method, "/nope");
    writer.reset(request);
    // A length set before must not leak into the reply's declared length.
    writer.header().set("Content-Length", "5");
    mux.serveHttp(writer, request);
    EXPECT_EQ(writer.status(), 404);
    EXPECT_EQ(fieldsOf(writer.header()), (Fields{{"Content-Type", "text/plain; charset=utf-8"},
                                                 {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(writer.declaredLength(), -1);
    // HEAD is in the list too: the router writes the 404 text for it like for the others and does
    // not hold the body back itself.
    EXPECT_EQ(writer.body(), "404 page not found\n");
    EXPECT_EQ(writer.body().size(), 19u);
    EXPECT_TRUE(writer.passes().empty());
    // 18 characters and a newline make 19 bytes, far below the 2048-byte buffer, so all of it is
    // still held and nothing has been passed on.
    EXPECT_EQ(writer.bufferedBytes(), 19u);
  }
}

struct RedirectMethodCase {
  const char* method;
  bool contentType;
  const char* body;
};

// GET gets the type and the body, HEAD the type alone, and other methods only Location. This
// differs from the 404 reply, whose text is written whatever the method.
TEST_F(MuxTest, RedirectHeadersAndBodyDependOnMethod) {
  const RedirectMethodCase cases[] = {
      {"GET", true, "<a href=\"/health\">Temporary Redirect</a>.\n\n"},
      {"HEAD", true, ""},
      {"POST", false, ""},
      {"PUT", false, ""},
      {"FOO", false, ""},
  };
  for (const RedirectMethodCase& c : cases) {
    SCOPED_TRACE(c.method);
    const ReplyWriter& w = serve(c.method, "//health");
    EXPECT_EQ(w.status(), 307);
    Fields expected{{"Location", "/health"}};
    if (c.contentType) expected.emplace_back("Content-Type", "text/html; charset=utf-8");
    EXPECT_EQ(fieldsOf(writer.header()), expected);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(RouterRedirectText, BodyLengthIsThirtySixPlusEscapedTarget) {
  // The fixed text takes 9 bytes before the target and 27 after it, 36 in all, so "/health" with
  // its 7 bytes gives 43 and "/health?x=1" with 11 gives 47.
  EXPECT_EQ(redirectBody("/health").size(), 43u);
  EXPECT_EQ(redirectBody("/"), "<a href=\"/\">Temporary Redirect</a>.\n\n");
  EXPECT_EQ(redirectBody("/").size(), 37u);
  EXPECT_EQ(redirectBody("/health?x=1").size(), 47u);
}

TEST_F(MuxTest, RedirectToRootFromAbsoluteFormHasThirtySevenByteBody) {
  // The target has an empty path, which cleans to "/": 36 + 1 = 37 bytes.
  const ReplyWriter& w = serve("GET", "http://example.com");
  EXPECT_EQ(outcome(), "307 /");
  EXPECT_EQ(w.body().size(), 37u);
}

TEST_F(MuxTest, QueryIsCopiedIntoLocationAndHtmlEscapedInBody) {
  // The same target is written in two ways: Location keeps the query's markup characters as sent,
  // while the body must escape them to stay inside the href attribute. Both quote characters
  // become numeric references.
  const ReplyWriter& w = serve("GET", "/./x?a=<b>&c=\"d'e");
  EXPECT_EQ(*writer.header().first("Location"), "/x?a=<b>&c=\"d'e");
  EXPECT_EQ(w.body(), "<a href=\"/x?a=&lt;b&gt;&amp;c=&#34;d&#39;e\">Temporary Redirect</a>.\n\n");
}

TEST_F(MuxTest, HighQueryBytesAreLowerHexInLocationAndRawInBody) {
  // Each byte from 0x80 up is escaped singly, valid UTF-8 or not. The hex digits are lower case
  // here, unlike the upper-case ones from re-encoding a path, so "é" is %c3%a9 in a query but
  // %C3%A9 in a path. The body keeps these bytes raw and escapes only the '&'.
  const ReplyWriter& w = serve("GET", "//health?q=\xC3\xA9\x80\xFF&r=~");
  EXPECT_EQ(*writer.header().first("Location"), "/health?q=%c3%a9%80%ff&r=~");
  EXPECT_EQ(w.body(), "<a href=\"/health?q=\xC3\xA9\x80\xFF&amp;r=~\">Temporary Redirect</a>.\n\n");
}

struct AsteriskCase {
  const char* method;
  int major;
  int minor;
  bool connectionClose;
};

TEST_F(MuxTest, AsteriskTargetGetsBadRequest) {
  // Connection: close is added from HTTP/1.1 up and left out for 1.0. The asterisk is answered
  // before any path is looked at, so CONNECT gets 400 here too, not its usual 404.
  const AsteriskCase cases[] = {
      {"GET", 1, 1, true},
      {"GET", 1, 0, false},
      {"PRI", 2, 0, true},  // the cleartext HTTP/2 preface read as a request
      {"CONNECT", 1, 1, true},
  };
  for (const AsteriskCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.major) + "." + std::to_string(c.minor));
    const ReplyWriter& w = serve(c.method, "*", c.major, c.minor);
    EXPECT_EQ(w.status(), 400);
    Fields expected;
    if (c.connectionClose) expected.emplace_back("Connection", "close");
    EXPECT_EQ(fieldsOf(writer.header()), expected);
    EXPECT_TRUE(w.body().empty());
  }
}

TEST_F(MuxTest, RedirectBodyBeyondReplyBufferIsPassedOnWhole) {
  // 36 framing bytes plus the target: a 2012-byte target exactly fills the
  // 2048-byte reply buffer, one byte more overflows it.
  struct {
    std::size_t targetLength;
    bool passed;
  } const cases[] = {{2012, false}, {2013, true}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targetLength);
    // The leading slash counts towards targetLength, and 'a' needs no escaping, so the body is
    // exactly 36 bytes longer. The second slash added below is what makes the path unclean and
    // forces the redirect.
    std::string cleanTarget = "/" + std::string(c.targetLength - 1, 'a');
    const ReplyWriter& w = serve("GET", "/" + cleanTarget);
    EXPECT_EQ(outcome(), "307 " + cleanTarget);
    EXPECT_EQ(w.body().size(), 36 + c.targetLength);
    if (c.passed) {
      // A body that does not fit goes on in one piece: 2013 + 36 gives a single pass of 2049, not
      // 2048 and then 1, and leaves the buffer empty.
      EXPECT_EQ(w.passes(), std::vector<std::size_t>{36 + c.targetLength});
      EXPECT_EQ(w.bufferedBytes(), 0u);
    } else {
      EXPECT_TRUE(w.passes().empty());
      EXPECT_EQ(w.bufferedBytes(), 2048u);
    }
  }
}

TEST_F(MuxTest, RepliesAfterAHugeRedirectAreUnaffected) {
  serve("GET", "//" + std::string(100000, 'b') + "?" + std::string(50000, '&'));
  EXPECT_EQ(writer.status(), 307);
  // One slash, 100000 letters, the '?' and 50000 ampersands make 150002. Location leaves '&'
  // alone; in the body each one grows to the five bytes of "&amp;".
  EXPECT_EQ(writer.header().first("Location")->size(), 1 + 100000 + 1 + 50000);
  // Goes through the same writer, so anything left over from the huge reply would show in this
  // small one.
  const ReplyWriter& w = serve("GET", "/./x|y");
  EXPECT_EQ(outcome(), "307 /x%7Cy");
  EXPECT_EQ(w.body(), "<a href=\"/x%7Cy\">Temporary Redirect</a>.\n\n");
}

TEST(MuxRoutes, EmptyRouterAnswersEverythingWithNotFound) {
  Mux mux;
  // A path that the fixture's router would serve, so the 404 comes from the missing route alone.
  Request request = makeRequest("GET", "/health");
  ReplyWriter writer;
  writer.reset(request);
  mux.serveHttp(writer, request);
  EXPECT_EQ(writer.status(), 404);
}

TEST(MuxRoutes, RegisteringAPathAgainReplacesItsHandler) {
  Mux mux;
  mux.handle("/health", markReached);
  mux.handle("/health", markReachedAgain);
  // The encoded spelling still finds the route, since matching decodes the path.
  Request request = makeRequest("GET", "/heal%74h");
  ReplyWriter writer;
  writer.reset(request);
  mux.serveHttp(writer, request);
  ASSERT_TRUE(writer.header().has("X-Reached"));
  EXPECT_EQ(*writer.header().first("X-Reached"), "second");
  EXPECT_FALSE(writer.statusSet());
}

TEST(RouterCleanPath, LexicalCleaningKeepsATrailingSlash) {
  // "/a/b/../c/./d/.." is worked off left to right: b is dropped by "..", "." vanishes, d is
  // dropped, leaving "/a/c". A final slash survives, but a path ending in "." or ".." gets none.
  // ".." at the root stays there, a missing leading slash is added, and names such as "..a" or
  // "..." are ordinary. Nothing is decoded, so "%2E" is no dot.
  const std::pair<const char*, const char*> cases[] = {
      {"//health", "/health"},
      {"/./health", "/health"},
      {"/x/../health", "/health"},
      {"/../health", "/health"},
      {"/health/.", "/health"},
      {"/health//", "/health/"},
      {"/health/", "/health/"},
      {"", "/"},
      {"a/b", "/a/b"},
      {"a/", "/a/"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/./", "/a/"},
      {"/a/b/../../c/", "/c/"},
      {"/../../a", "/a"},
      {"/a/b/../c/./d/..", "/a/c"},
      {"///", "/"},
      {"/..a/.b/...", "/..a/.b/..."},
      {"/%2E/%2F/x", "/%2E/%2F/x"},
  };
  for (const auto& [path, clean] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cleanPath(path), clean);
    // Cleaning a clean path changes nothing; otherwise following a redirect could lead to yet
    // another one.
    EXPECT_EQ(cleanPath(clean), clean);
    // The string_view makes this compare text; two const char pointers would be compared by
    // address.
    EXPECT_EQ(isCleanPath(path), std::string_view(path) == clean);
    EXPECT_TRUE(isCleanPath(clean));
  }
}

TEST(RouterMatch, OnlyTheDecodedSingleSegmentHealthMatches) {
  // Hex digits may be in either case, but the decoded letters must match exactly.
  for (const char* path : {"/health", "/%68ealth", "/heal%74h", "/%68%65%61%6c%74%68", "/%68%65%61%6C%74%68"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(matchesPattern("/health", path));
  }
  // An encoded slash is a byte within the segment, not a separator, so "/health%2F" is a
  // different, longer name. "%00" likewise adds a byte, and the stray '%' in "/health%" does not
  // match either.
  for (const char* path : {"/health/", "/Health", "/health%2F", "/health/x", "/health#x", "/", "", "health",
                           "/healt", "/healthy", "//health", "/%2Fhealth", "/health%00", "/%48ealth", "/health%"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(matchesPattern("/health", path));
  }
}

// The path the router works on, for each target form, as request reading
// takes it apart; a target reading refuses never reaches the router.
TEST(RouterSentPath, TakesThePathOfEachTargetForm) {
  struct {
    const char* method;
    const char* target;
    const char* sent;  // nullptr: refused
  } const cases[] = {
      {"GET", "/a?b?c", "/a"},
      {"GET", "/a#b?c", "/a#b"},
      {"GET", "http://h/p?q", "/p"},
      {"GET", "http://h", ""},
      {"GET", "http://h?x/y", ""},
      {"GET", "http://user@h:80/p/q", "/p/q"},
      {"GET", "a+b-c.d://h/p", "/p"},
      {"GET", "mailto:x/y", ""},
      {"GET", "http:/p", "/p"},
      {"GET", "1http://h/p", nullptr},
      {"GET", "h:443", ""},
      {"CONNECT", "h:443", ""},
      {"CONNECT", "http://h/health", nullptr},
      {"CONNECT", "/p?q", "/p"},
      // The router answers "*" before it looks at any path.
      {"GET", "*", "*"},
  };
  // Only '?' ends the path; '#' is part of it. "h:443" has an empty path for both methods: to
  // CONNECT it is host and port, to GET a scheme followed by something that does not begin with a
  // slash, as with "mailto:x/y".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Fresh for each row, so a path from the row before cannot make this one pass.
    Url url;
    bool read = parseTarget(c.method, c.target, url).ok;
    EXPECT_EQ(read, c.sent != nullptr);
    // A refused row has a null `sent`, which must not reach the comparison.
    if (read) {
      EXPECT_EQ(url.rawPath, c.sent);
    }
  }
}

TEST(RouterRedirectText, LocationEscapesOnlyHighBytes) {
  // An empty query adds no '?', which is why "//health?" redirects to plain "/health".
  EXPECT_EQ(redirectTarget("/health", ""), "/health");
  EXPECT_EQ(redirectTarget("/health", "a=1"), "/health?a=1");
  // The limit is 0x80: 0x7F, the space and '<' pass unchanged, while 0x80 and 0xFF become %80 and
  // %ff.
  EXPECT_EQ(redirectLocation("/a?\x7F\x80 <\xFF"), "/a?\x7F%80 <%ff");
}

}  // namespace
}  // namespace vantrel
