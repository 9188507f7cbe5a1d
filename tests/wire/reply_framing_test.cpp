// Request bytes -> exact reply bytes and what becomes of the connection, as a
// peer sees them on a real socket.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/wire.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Sends literal request bytes over a real socket, compares the reply byte for byte, then checks
// whether the connection stays open, closes or lingers. Small builders assemble requests and
// expected replies, a table pairs them up, and ReplyFraming runs each row against a server shared
// by the suite. Dates are masked before the comparison, so expected strings hold a placeholder
// there. Connections starts a fresh server for each test and covers what a single row cannot show:
// pipelining, half-closed peers, bodies cut short and bodies held back.
struct Exchange {
  const char* name;
  std::string request;
  std::string reply;  // with every Date value masked as <date>
  // Looked at after the reply has been compared with a non-fatal check, so wrong bytes and a wrong
  // fate are both reported in one run.
  Fate fate;
  // NotFoundHead shows the need: its reply announces Content-Length 19 but ends at the blank line,
  // so a reader going by the length would wait for 19 bytes that do not come.
  bool head = false;  // the reply is to a HEAD request: no body follows
};

// The blank line follows the extra fields directly, so each field passed in must bring its own
// CRLF. The target goes in unescaped, which lets a row send an asterisk or a percent escape as it
// stands.
std::string get(std::string_view target, std::string_view version = "1.1", std::string_view more = "") {
  return "GET " + std::string(target) + " HTTP/" + std::string(version) + "\r\nHost: x\r\n" +
         std::string(more) + "\r\n";
}

// The body is not measured: the caller states the framing in the header lines, each with its CRLF.
// A row can thus declare 262145 bytes and send none, or declare 10 and send 4.
std::string post(std::string_view headers, std::string_view body = "") {
  return "POST /health HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Cuts the content into full chunks and one shorter rest: 262144 bytes become 65 chunks of 4000
// (size line fa0) and a last one of 2144 (860). The chunk size must be above zero, or the loop
// would not advance.
std::string chunkedBody(std::size_t contentBytes, std::size_t chunk = 4000) {
  std::string body;
  char size[32];
  while (contentBytes > 0) {
    std::size_t n = std::min(chunk, contentBytes);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    body += size;
    body.append(n, 'b');
    body += "\r\n";
    contentBytes -= n;
  }
  // The zero-size chunk and the empty trailer section end the body; with no content at all, this
  // ending is the entire body.
  return body + "0\r\n\r\n";
}

// Field order is part of the expectation, since replies are compared as whole strings.
const std::string kOk11 = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
// Connection comes after Content-Length here, whereas the 400 and 417 rows with a close expect it
// ahead of Date.
const std::string kOk11Close = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// No Connection field: an HTTP/1.0 connection ends after the reply unless keep-alive was agreed.
const std::string kOk10 = "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
// Stops at the blank line so that HEAD rows can use it alone, while GET rows append the 19 bytes
// of the body, newline included.
const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n";

// Expected answer to a request for two slashes and the given number of letters. The body is the
// target plus 36 bytes of markup: 2011 letters make a 2012-byte target and a 2048-byte body, 2012
// letters make 2049. The caller says which side of that limit the body falls on; it is not worked
// out here, so flag and count must agree.
std::string redirectReply(std::size_t pathLetters, std::string_view version, bool fitsBuffer) {
  std::string target = "/" + std::string(pathLetters, 'a');
  std::string body = "<a href=\"" + target + "\">Temporary Redirect</a>.\n\n";
  std::string head = "HTTP/" + std::string(version) + " 307 Temporary Redirect\r\n" +
                     "Content-Type: text/html; charset=utf-8\r\nLocation: " + target +
                     "\r\nDate: <date>\r\n";
  if (fitsBuffer) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // HTTP/1.0 has no chunked coding, so the body is ended by the close. That is why the 2049-byte
  // row expects Closed even when the request asks for keep-alive.
  if (version == "1.0") return head + "\r\n" + body;
  char size[16];
  // The chunk size is written in hexadecimal: a body of 2049 bytes is announced as 801, and the
  // whole body travels as one chunk.
  std::snprintf(size, sizeof size, "%zx", body.size());
  return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// GoogleTest finds this by argument-dependent lookup when it prints a row. The name alone keeps
// bodies of 262144 bytes out of the failure output.
void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

std::vector<Exchange> exchanges() {
  // One byte is dropped from this for the 262143 row, so the two Content-Length rows sit directly
  // on either side of the limit.
  std::string big(262144, 'b');
  // Neighbouring rows often pin one limit. A Content-Length body of 262143 bytes keeps the
  // connection and one of 262144 ends it, yet a chunked body of 262144 still keeps it.
  // Body262145NotRead sends no body at all, so its reply has to be decided from the declared
  // length.
  return {
      {"Get11", get("/health"), kOk11, Fate::Open},
      {"Get10", "GET /health HTTP/1.0\r\n\r\n", kOk10, Fate::Closed},
      {"Get10KeepAlive", "GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", Fate::Open},
      {"Get11Close", get("/health", "1.1", "Connection: close\r\n"), kOk11Close, Fate::Closed},
      {"Get11KeepAlive", get("/health", "1.1", "Connection: keep-alive\r\n"), kOk11, Fate::Open},
      {"Head11", "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n",
       Fate::Open, true},
      {"Head10KeepAlive", "HEAD /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n", Fate::Open, true},
      {"Head10", "HEAD /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n", Fate::Closed, true},
      {"OtherHeadersChangeNothing",
       get("/health", "1.1", "Accept: */*\r\nAuthorization: Basic eDp5\r\nCookie: a=b\r\n"), kOk11, Fate::Open},
      {"QueryChangesNothing", get("/health?verbose=1"), kOk11, Fate::Open},
      {"AnyMethod", "FOO /health HTTP/1.1\r\nHost: x\r\n\r\n", kOk11, Fate::Open},
      {"EncodedPath", get("/%68ealth"), kOk11, Fate::Open},
      {"NotFound", get("/nope"), kNotFoundHead + "404 page not found\n", Fate::Open},
      {"NotFoundHead", "HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundHead, Fate::Open, true},
      {"AsteriskBadRequest", get("*"),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", Fate::Closed},
      {"AsteriskBadRequest10", get("*", "1.0"),
       "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", Fate::Closed},
      {"Redirect", get("//health?x=1"),
       "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /health?x=1\r\n"
       "Date: <date>\r\nContent-Length: 47\r\n\r\n<a href=\"/health?x=1\">Temporary Redirect</a>.\n\n",
       Fate::Open},
      {"RedirectPostNoBody", "POST /a/../health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /health\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       Fate::Open},
      {"RedirectHead", "HEAD //health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /health\r\n"
       "Date: <date>\r\n\r\n",
       Fate::Open, true},
      {"RedirectBody2048", get("//" + std::string(2011, 'a')), redirectReply(2011, "1.1", true), Fate::Open},
      {"RedirectBody2049Chunked", get("//" + std::string(2012, 'a')), redirectReply(2012, "1.1", false),
       Fate::Open},
      {"RedirectBody2049Http10", get("//" + std::string(2012, 'a'), "1.0"), redirectReply(2012, "1.0", false),
       Fate::Closed},
      {"RedirectBody2049Http10KeepAlive", get("//" + std::string(2012, 'a'), "1.0", "Connection: keep-alive\r\n"),
       redirectReply(2012, "1.0", false), Fate::Closed},
      {"ExpectationFailed", get("/health", "1.1", "Expect: something\r\n"),
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       Fate::Closed},
      {"ExpectationFailed10", "GET /health HTTP/1.0\r\nExpect: something\r\n\r\n",
       "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       Fate::Closed},
      {"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Fate::Open},
      {"OptionsStarExpectContinue",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Fate::Open},
      {"OptionsStarBigBody", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Fate::Lingering},
      {"Body10", post("Content-Length: 10\r\n", "0123456789"), kOk11, Fate::Open},
      {"Body262143", post("Content-Length: 262143\r\n", big.substr(1)), kOk11, Fate::Open},
      {"Body262144", post("Content-Length: 262144\r\n", big), kOk11Close, Fate::Lingering},
      {"Body262145NotRead", post("Content-Length: 262145\r\n"), kOk11Close, Fate::Lingering},
      {"ChunkedSmall", post("Transfer-Encoding: chunked\r\n", chunkedBody(262144)), kOk11, Fate::Open},
      {"ChunkedTooLong", post("Transfer-Encoding: chunked\r\n", chunkedBody(262145 + 8000)), kOk11Close,
       Fate::Lingering},
      {"ChunkedBroken", post("Transfer-Encoding: chunked\r\n", "5\r\nabcdeXX0\r\n\r\n"), kOk11Close,
       Fate::Lingering},
      {"BodyWithCloseNotRead", post("Content-Length: 10\r\nConnection: close\r\n"), kOk11Close, Fate::Closed},
      {"Http10KeepAliveBodyTooBig",
       "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n" + big,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Fate::Lingering},
      // Ambiguous framing: answered, but never kept (a smuggling vector).
      {"ChunkedWithLength", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), kOk11Close,
       Fate::Closed},
      // Asks for keep-alive and close at once: the body is left unread, so the
      // connection must not go on (its body would be read as a request).
      {"Http10KeepAliveAndCloseBodyNeverParsed",
       "POST /health HTTP/1.0\r\nConnection: keep-alive, close\r\nContent-Length: 24\r\n\r\n"
       "GET /nope HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", Fate::Closed},
      {"TransferEncodingOn10",
       "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", kOk10,
       Fate::Closed},
  };
}

// Every row whole in one send and one byte per send (the server then waits
// for the rest of each head, and of each body): the same bytes back and the
// same fate either way.
using ReplyFraming = SharedServerSuite<Delivered<Exchange>>;

TEST_P(ReplyFraming, ExactBytesAndConnectionFate) {
  const auto& [exchange, delivery] = GetParam();
  Peer peer(server->port());
  ASSERT_TRUE(peer.connected());
  peer.send(exchange.request, delivery);
  std::string reply = peer.readReply(exchange.head);
  // An interim 100 is read as a reply of its own. The final reply must be fetched and joined to
  // it, because the row OptionsStarExpectContinue holds both in one string.
  if (reply.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0) reply += peer.readReply(exchange.head);
  // Checked before masking, which would hide a wrong date.
  EXPECT_TRUE(plausibleDate(reply)) << reply;
  EXPECT_EQ(maskDate(reply), exchange.reply);
  // Comes last because the fate concerns what happens once the reply is off the connection.
  expectFate(peer, exchange.fate);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ReplyFraming,
                         ::testing::Combine(::testing::ValuesIn(exchanges()), eachDelivery()), DeliveredName());

// Each exchange whole and one byte per send.
class Connections : public ::testing::TestWithParam<Delivery> {
 protected:
  // GoogleTest builds the fixture anew for each test, so no connection from an earlier test is
  // left on this server.
  TestServer server;
};

// The 404 in the middle makes the order visible: if two neighbouring replies changed places, two
// comparisons would fail.
TEST_P(Connections, PipelinedRequestsAreAnsweredInOrder) {
  Peer peer(server.port());
  peer.send(get("/health") + get("/nope") + get("/health"), GetParam());
  EXPECT_EQ(maskDate(peer.readReply()), kOk11);
  EXPECT_EQ(maskDate(peer.readReply()), kNotFoundHead + "404 page not found\n");
  EXPECT_EQ(maskDate(peer.readReply()), kOk11);
}

// The peer ends its sending side before reading anything. Reading up to the close also proves that
// nothing follows the one reply, which carries no Connection field although the connection then
// ends.
TEST_P(Connections, HalfClosedPeerStillGetsTheWholeReply) {
  Peer peer(server.port());
  peer.send(get("/health"), GetParam());
  peer.shutdownWrite();
  EXPECT_EQ(maskDate(peer.readUntilClose()), kOk11);
}

TEST_P(Connections, BodyCutShortGetsCloseReplyThenLingeringClose) {
  Peer peer(server.port());
  peer.send(post("Content-Length: 10\r\n", "0123"), GetParam());
  // Must run before the shutdown below. Four of ten bytes have arrived and the rest could still
  // come; the end of the stream is what settles that it will not.
  EXPECT_EQ(peer.readFor(300ms), "") << "no reply before the body is complete";
  peer.shutdownWrite();
  EXPECT_EQ(maskDate(peer.readReply()), kOk11Close);
  EXPECT_TRUE(peer.closedByServer());
}

// The final reply arrives while the ten announced bytes are still owed, and it already says close.
// The body is sent afterwards, and the server must still end the connection rather than answer
// those bytes.
TEST_P(Connections, ContinueHeldBackBodyArrivesThenPlainClose) {
  Peer peer(server.port());
  peer.send(post("Content-Length: 10\r\nExpect: 100-continue\r\n"), GetParam());
  EXPECT_EQ(maskDate(peer.readReply()), kOk11Close) << "no interim reply, then the final one";
  peer.send("0123456789", GetParam());
  EXPECT_TRUE(peer.closedByServer());
}

// Same start as the test above, but the peer ends its stream instead of sending the ten bytes it
// announced.
TEST_P(Connections, ContinueHeldBackPeerLeavesThenLingeringClose) {
  Peer peer(server.port());
  peer.send(post("Content-Length: 10\r\nExpect: 100-continue\r\n"), GetParam());
  EXPECT_EQ(maskDate(peer.readReply()), kOk11Close);
  peer.shutdownWrite();
  EXPECT_TRUE(peer.closedByServer());
}

INSTANTIATE_TEST_SUITE_P(Deliveries, Connections, eachDelivery(), deliveryTestName);

TEST(Ipv6Loopback, ServedOverIpv6Loopback) {
  // Port 0 lets the system choose a free port, which is then read back through port().
  TestServer v6("[::1]:0");
  Peer peer(v6.port(), "::1");
  // A failed connection is taken as a host without IPv6 loopback, so the test is skipped there and
  // not failed.
  if (!peer.connected()) GTEST_SKIP() << "no IPv6 loopback on this host";
  peer.send(get("/health"));
  EXPECT_EQ(maskDate(peer.readReply()), kOk11);
}

}  // namespace
}  // namespace vantrel::test
