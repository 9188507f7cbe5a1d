// What a peer gets back for each kind of request head, body framing and
// Expect field, and what becomes of its connection.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/wire.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Checks the server's verdict on well-formed and malformed request heads, body framings and Expect
// fields, together with the fate of the connection. The expected error replies are built once as
// constants, a table pairs them with raw requests, and RequestReading sends each row and gathers
// as many replies as the row expects. SilentPeers and IdleConnections start a server per test for
// cases that depend on time, on an earlier reply or on the size of the head.
std::string errorReply(std::string_view statusLine, std::string_view body) {
  // These replies have neither Date nor Content-Length, so the body runs until the connection
  // closes. Tests that expect one of them alone can compare it without masking a date.
  return "HTTP/1.1 " + std::string(statusLine) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The reason goes into the status line as well as the body: a missing Host gives 400 Bad Request:
// missing required Host header in both places.
std::string reasoned(std::string_view codeAndPhrase, std::string_view reason) {
  std::string text = std::string(codeAndPhrase) + ": " + std::string(reason);
  return errorReply(text, text);
}

// Used where the request cannot be read at all; it gives no reason, unlike the Host and header
// name errors below.
const std::string kBad = errorReply("400 Bad Request", "400 Bad Request");
const std::string kTooLarge =
    errorReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
// The body differs from the status phrase here, so neither reasoned nor a repeated text fits.
const std::string kNotImplemented = errorReply("501 Not Implemented", "Unsupported transfer encoding");
const std::string kVersion = reasoned("505 HTTP Version Not Supported", "unsupported protocol version");
const std::string kNoHost = reasoned("400 Bad Request", "missing required Host header");
const std::string kBadHost = reasoned("400 Bad Request", "malformed Host header");
const std::string kBadName = reasoned("400 Bad Request", "invalid header name");
const std::string kOk11 = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
const std::string kOk10 = "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
// Doubles as the follow-up request: a second good reply to it proves that the server found the
// right end of the request before.
const std::string kHello = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// The unnamed namespace keeps this type apart from the one of the same name in
// reply_framing_test.cpp, which has other fields.
struct Exchange {
  const char* name;
  std::string request;
  std::string reply;  // Date values masked
  Fate fate;
  // Needed where the head is unfinished. The server puts no time limit on a half-sent head, so
  // without the end of the stream such a row would get no verdict.
  bool closeAfterSending = false;  // the peer shuts down its sending side
};

// Each name is different, so no two lines can be merged as one field. With the Host line added,
// 499 of them make 500 fields, which are accepted, and 500 make 501, which get the 431.
std::string fields(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-F" + std::to_string(i) + ": v\r\n";
  return lines;
}

// Keeps requests with thousands of bytes, and the control bytes in some of them, out of
// GoogleTest's output.
void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

std::vector<Exchange> exchanges() {
  // Several rows fix which verdict wins when more than one could apply. An unknown transfer coding
  // with no Host gets the 501. A space before the colon of Host gets the missing Host reply, not
  // the one for an invalid name, while a bad name beside a good Host gets the latter.
  // LengthBeyondInt64 is 2 to the power 63, one more than a signed 64-bit integer holds. The
  // HTTP/2 preface gets a 400 with a Date and an empty body, so it does not use kBad.
  return {
      // Request line
      {"ThreeLettersThenEnd", "GET", kBad, Fate::Closed, true},
      {"EmptyLineFirst", "\r\n" + kHello, kBad, Fate::Closed},
      {"TwoSpacesAfterMethod", "GET  /health HTTP/1.1\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"SpaceAfterVersion", "GET /health HTTP/1.1 \r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"NoVersion", "GET /health\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"BadMethodByte", "G@T /health HTTP/1.1\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"LowerCaseMethodIsAToken", "get /health HTTP/1.1\r\nHost: x\r\n\r\n", kOk11, Fate::Open},
      {"LowerCaseVersion", "GET /health http/1.1\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"TwoDigitMajor", "GET /health HTTP/10.1\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"Http19IsHttp1", "GET /health HTTP/1.9\r\nHost: x\r\n\r\n", kOk11, Fate::Open},
      {"Http19NeedsHost", "GET /health HTTP/1.9\r\n\r\n", kNoHost, Fate::Closed},
      {"Http09", "GET /health HTTP/0.9\r\n\r\n", kVersion, Fate::Closed},
      {"Http20", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", kVersion, Fate::Closed},
      {"ControlByteInTarget", "GET /he\x01lth HTTP/1.1\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"MalformedEscape", "GET /%zzhealth HTTP/1.1\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"RelativeTarget", "GET health HTTP/1.1\r\nHost: x\r\n\r\n", kBad, Fate::Closed},
      {"AbsoluteTarget", "GET http://example.com/health HTTP/1.1\r\nHost: x\r\n\r\n", kOk11, Fate::Open},
      {"HighBytesInTargetAccepted", "GET /health?\xff HTTP/1.1\r\nHost: x\r\n\r\n", kOk11, Fate::Open},
      {"ConnectAuthority", "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
       "nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
       Fate::Open},
      // Header section
      {"FirstHeaderLineIndented", "GET /health HTTP/1.1\r\n Host: x\r\n\r\n", kBad, Fate::Closed},
      {"FieldWithoutColon", "GET /health HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kBad, Fate::Closed},
      {"ControlByteInValue", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", kBad, Fate::Closed},
      {"StrayCarriageReturn", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\rz\r\n\r\n", kBad, Fate::Closed},
      {"FoldedValueAccepted", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\r\n   b\r\n\r\n", kOk11, Fate::Open},
      {"FieldLineLongerThanTheReadBuffer",
       "GET /health HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\nHost: x\r\n\r\n", kOk11, Fate::Open},
      {"BareLineFeedsAccepted", "GET /health HTTP/1.1\nHost: x\n\n", kOk11, Fate::Open},
      {"HeadersThenEnd", "GET /health HTTP/1.1\r\nHost: x\r\n", kBad, Fate::Closed, true},
      {"FiveHundredFields", "GET /health HTTP/1.1\r\nHost: x\r\n" + fields(499) + "\r\n", kOk11, Fate::Open},
      {"FiveHundredAndFirstField", "GET /health HTTP/1.1\r\nHost: x\r\n" + fields(500) + "\r\n", kTooLarge,
       Fate::Lingering},
      // Host
      {"MissingHost", "GET /health HTTP/1.1\r\n\r\n", kNoHost, Fate::Closed},
      {"MissingHostAbsoluteTarget", "GET http://example.com/health HTTP/1.1\r\n\r\n", kNoHost, Fate::Closed},
      {"Http10WithoutHost", "GET /health HTTP/1.0\r\n\r\n", kOk10, Fate::Closed},
      {"EmptyHost", "GET /health HTTP/1.1\r\nHost:\r\n\r\n", kOk11, Fate::Open},
      // A continuation line of blanks adds nothing: the joined value is
      // stripped at both ends.
      {"HostFoldedWithBlankLine", "GET /health HTTP/1.1\r\nHost: a\r\n \r\n\r\n", kOk11, Fate::Open},
      {"SpaceInHost", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", kBadHost, Fate::Closed},
      {"TwoHosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kBad, Fate::Closed},
      {"HostNameWithSpace", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", kNoHost, Fate::Closed},
      {"NameWithSpace", "GET /health HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", kBadName, Fate::Closed},
      // Body framing
      {"UnknownTransferCoding", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       kNotImplemented, Fate::Closed},
      {"TwoTransferEncodingLines",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       kNotImplemented, Fate::Closed},
      {"TransferCodingBeatsMissingHost", "POST /health HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       kNotImplemented, Fate::Closed},
      {"ChunkedFoldedWithBlankLine",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n \t\r\n\r\n0\r\n\r\n", kOk11,
       Fate::Open},
      {"ChunkedWithBadLength",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", kBad,
       Fate::Closed},
      {"LengthsDifferingBySpacesMerge",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length:  3 \r\n\r\nabc", kOk11,
       Fate::Open},
      {"DifferentLengths", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       kBad, Fate::Closed},
      {"SignedLength", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\n", kBad, Fate::Closed},
      {"EmptyLength", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", kBad, Fate::Closed},
      {"LengthBeyondInt64", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
       kBad, Fate::Closed},
      {"ForbiddenTrailerName",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n", kBad,
       Fate::Closed},
      {"PostWithoutBodyThenNextRequest", "POST /health HTTP/1.1\r\nHost: x\r\n\r\n" + kHello, kOk11 + kOk11,
       Fate::Open},
      {"LineBreaksAfterPostSkipped", "POST /health HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\n" + kHello, kOk11 + kOk11,
       Fate::Open},
      {"ChunkedWithExtensionsAndTrailer",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "5;name=value\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n" +
           kHello,
       kOk11 + kOk11, Fate::Open},
      {"ChunkSizeBareLineFeed", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Fate::Lingering},
      {"ChunkSizeSeventeenDigits",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000005\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Fate::Lingering},
      // Expect
      {"ContinueInAList", "POST /health HTTP/1.1\r\nHost: x\r\nExpect: foo, 100-CONTINUE\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Fate::Closed},
      {"ContinueIgnoredWithoutBody", "GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", kOk11,
       Fate::Open},
      {"OptionsStarExpectationFailed", "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: nope\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       Fate::Closed},
      // HTTP/2
      {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", Fate::Closed},
      {"UpgradeHasNoEffect", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n",
       kOk11, Fate::Open},
  };
}

// Every row whole in one send and one byte per send (the server then waits
// for the rest of each head, and of each body): the same bytes back and the
// same fate either way.
using RequestReading = SharedServerSuite<Delivered<Exchange>>;

TEST_P(RequestReading, ExactReplyAndConnectionFate) {
  // The bindings refer to the parameter itself, so the long request strings are not copied for
  // each test.
  const auto& [exchange, delivery] = GetParam();
  Peer peer(server->port());
  ASSERT_TRUE(peer.connected());
  peer.send(exchange.request, delivery);
  // Ends the sending direction alone; the reply can still be read.
  if (exchange.closeAfterSending) peer.shutdownWrite();
  std::string replies;
  // The length gathered is unmasked and the expected one is masked, which works because a 29-byte
  // date is longer than its 6-byte mask. For two plain 200 replies 104 bytes are expected: the
  // first brings 75, so the loop reads on, and the second brings 150 and ends it. Three such
  // replies still work, as 150 is below 156; with four, the 225 bytes of the first three would
  // already exceed 208.
  while (replies.size() < exchange.reply.size()) {
    std::string reply = peer.readReply();
    // Nothing more is coming. Leaving here avoids an endless loop and lets the comparison below
    // show what did arrive.
    if (reply.empty()) break;
    replies += reply;
  }
  // Compared as one string, so the order of several replies is checked too.
  EXPECT_EQ(maskDate(replies), exchange.reply);
  expectFate(peer, exchange.fate);
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestReading,
                         ::testing::Combine(::testing::ValuesIn(exchanges()), eachDelivery()), DeliveredName());

class SilentPeers : public ::testing::Test {
 protected:
  TestServer server;
};

// An end of stream before the first byte is no malformed request: the server closes without a 400.
TEST_F(SilentPeers, NothingSentMeansNothingBack) {
  Peer peer(server.port());
  peer.shutdownWrite();
  EXPECT_EQ(peer.readUntilClose(), "");
}

// The second peer stops in the middle of a field name. Both are idle during the first wait, so
// 1500 ms of silence is tested for the two at once and the second needs just a short look.
TEST_F(SilentPeers, SilentOrHalfSentPeersAreNeverTimedOut) {
  Peer silent(server.port());
  Peer halfway(server.port());
  halfway.send("GET /health HTTP/1.1\r\nHo");
  EXPECT_EQ(silent.readFor(1500ms), "");
  EXPECT_EQ(halfway.readFor(10ms), "");
  // Completes Host from its two halves. The reply proves that the bytes from before the wait were
  // kept.
  halfway.send("st: x\r\n\r\n");
  EXPECT_EQ(maskDate(halfway.readReply()), kOk11);
  // A connection idle since it was opened must still serve an ordinary request.
  silent.send(kHello);
  EXPECT_EQ(maskDate(silent.readReply()), kOk11);
}

// Each exchange whole and one byte per send: the bytes after a reply and
// the head budget are counted over every piece, not per read.
class IdleConnections : public ::testing::TestWithParam<Delivery> {
 protected:
  TestServer server;
};

// The same three letters on a fresh connection get a 400, as the row ThreeLettersThenEnd expects.
// After a served request they are dropped without a reply.
TEST_P(IdleConnections, ThreeBytesAfterAReplyCloseSilently) {
  Peer peer(server.port());
  peer.send(kHello, GetParam());
  EXPECT_EQ(maskDate(peer.readReply()), kOk11);
  peer.send("GET", GetParam());
  peer.shutdownWrite();
  EXPECT_EQ(peer.readUntilClose(), "");
}

// One byte more than in the test above, the space after the method, turns the silent close into a
// 400.
TEST_P(IdleConnections, FourBytesOfAnIncompleteHeadGetTheBadRequestReply) {
  Peer peer(server.port());
  peer.send(kHello, GetParam());
  EXPECT_EQ(maskDate(peer.readReply()), kOk11);
  peer.send("GET ", GetParam());
  peer.shutdownWrite();
  // Reading to the close shows that the error reply is the last thing sent; it holds no date to
  // mask.
  EXPECT_EQ(peer.readUntilClose(), kBad);
}

TEST_P(IdleConnections, HeadWithinTheBudgetIsAcceptedBeyondItGets431) {
  // The budget is 1,048,576 + 4,096 bytes taken from the socket for one head.
  const std::size_t budget = 1048576 + 4096;
  // This start is 39 bytes and the end below is 4. Both are subtracted from the budget, so a
  // change to either text moves the padding with it and not the limit under test.
  std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: ";
  std::string end = "\r\n\r\n";
  {
    // Each head has its own connection, because the second is refused and its connection ends.
    Peer peer(server.port());
    // Pads with 1,052,629 bytes, so the head with its blank line comes to exactly the 1,052,672 of
    // the budget.
    peer.send(start + std::string(budget - start.size() - end.size(), 'v') + end, GetParam());
    EXPECT_EQ(maskDate(peer.readReply()), kOk11);
  }
  {
    Peer peer(server.port());
    // Leaves out the size of the end, so the budget is used up just before the blank line and the
    // whole head is 4 bytes over.
    peer.send(start + std::string(budget - start.size(), 'v') + end, GetParam());
    EXPECT_EQ(peer.readReply(), kTooLarge);
    // The refusal is followed by a lingering close, as in the row FiveHundredAndFirstField: the
    // connection has to outlast the end of the server's stream by a measurable delay.
    EXPECT_GE(peer.closeDelayAfterEndOfStream().count(), 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, IdleConnections, eachDelivery(), deliveryTestName);

}  // namespace
}  // namespace vantrel::test
