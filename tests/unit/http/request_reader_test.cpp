#include "server/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using namespace std::string_literals;

// Feeds `bytes` as a connection task would: pieces ending at the given split
// points, unconsumed bytes offered again, finish() at the end when the stream
// is over. `consumed` is the total taken by the time of the verdict.
struct HeadRun {
  HeadOutcome outcome;
  std::size_t consumed;
};

HeadRun drive(HeadReader& reader, Request& request, std::string_view bytes,
          const std::vector<std::size_t>& splits, bool eof) {
  reader.start(request);
  std::string pending;
  std::size_t total = 0;
  std::size_t from = 0;
  std::vector<std::size_t> ends = splits;
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    if (end < from) continue;
    pending.append(bytes.substr(from, end - from));
    from = end;
    HeadResult result = reader.feed(pending);
    EXPECT_LE(result.consumed, pending.size());
    pending.erase(0, result.consumed);
    total += result.consumed;
    if (result.outcome != HeadOutcome::NeedMore) return HeadRun{result.outcome, total};
  }
  if (!eof) return HeadRun{HeadOutcome::NeedMore, total};
  return HeadRun{reader.finish().outcome, total};
}

std::vector<std::size_t> everyByte(std::size_t size) {
  std::vector<std::size_t> splits;
  for (std::size_t i = 1; i < size; ++i) splits.push_back(i);
  return splits;
}

HeadRun whole(std::string_view bytes, bool eof = false) {
  HeadReader reader;
  Request request;
  return drive(reader, request, bytes, {}, eof);
}

// Parses a head that must be accepted; the bytes after it are left alone.
Request accepted(const std::string& head) {
  HeadReader reader;
  Request request;
  const std::string next = "NEXT";
  HeadRun run = drive(reader, request, head + next, {}, false);
  EXPECT_EQ(run.outcome, HeadOutcome::Done) << head;
  EXPECT_EQ(run.consumed, head.size()) << head;
  return request;
}

const char* name(HeadOutcome outcome) {
  switch (outcome) {
    case HeadOutcome::NeedMore: return "NeedMore";
    case HeadOutcome::Done: return "Done";
    case HeadOutcome::SilentEnd: return "SilentEnd";
    case HeadOutcome::TooLarge: return "TooLarge";
    case HeadOutcome::BadRequest: return "BadRequest";
    case HeadOutcome::NotImplemented: return "NotImplemented";
    case HeadOutcome::VersionNotSupported: return "VersionNotSupported";
    case HeadOutcome::MissingHost: return "MissingHost";
    case HeadOutcome::MalformedHost: return "MalformedHost";
    case HeadOutcome::InvalidHeaderName: return "InvalidHeaderName";
  }
  return "?";
}

std::string fieldLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

struct HeadCase {
  const char* what;
  std::string bytes;
  HeadOutcome outcome;
  bool eof = false;
};

using O = HeadOutcome;

// Every case runs whole, then one byte at a time; both must agree, and an
// accepted head must be consumed exactly up to its empty line.
void runTable(const std::vector<HeadCase>& cases) {
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string input = c.bytes;
    if (c.outcome == O::Done) input += "GET / HTTP/1.1\r\n";  // a pipelined request
    HeadReader reader;
    Request request;
    HeadRun all = drive(reader, request, input, {}, c.eof);
    HeadRun bytewise = drive(reader, request, input, everyByte(input.size()), c.eof);
    EXPECT_EQ(name(all.outcome), std::string(name(c.outcome)));
    EXPECT_EQ(name(bytewise.outcome), std::string(name(c.outcome)));
    if (c.outcome == O::Done) {
      EXPECT_EQ(all.consumed, c.bytes.size());
      EXPECT_EQ(bytewise.consumed, c.bytes.size());
    }
  }
}

TEST(HeadReaderRequestLine, Table) {
  runTable({
      {"plain probe", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", O::Done},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n", O::Done},
      {"lower-case method is a token", "get / HTTP/1.1\r\nHost: x\r\n\r\n", O::Done},
      {"any token method", "M-SEARCH! / HTTP/1.1\r\nHost: x\r\n\r\n", O::Done},
      {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"no space", "GET\r\n\r\n", O::BadRequest},
      {"one space", "GET /\r\n\r\n", O::BadRequest},
      {"two spaces after method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"space after version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", O::BadRequest},
      {"empty method", " / HTTP/1.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"method with a non-token byte", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"method with a high byte", "G\xC3\xA9T / HTTP/1.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"CR inside the request line", "GET /\r HTTP/1.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"two-digit major", "GET / HTTP/10.1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"short version", "GET / HTTP/1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"version without point", "GET / HTTP/1-1\r\nHost: x\r\n\r\n", O::BadRequest},
      {"HTTP/1.9 is 1.x", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", O::Done},
      {"HTTP/1.9 needs Host", "GET / HTTP/1.9\r\n\r\n", O::MissingHost},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", O::VersionNotSupported},
      {"HTTP/0.0", "GET / HTTP/0.0\r\nHost: x\r\n\r\n", O::VersionNotSupported},
      {"HTTP/2.0 GET", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", O::VersionNotSupported},
      {"HTTP/2.1 PRI", "PRI * HTTP/2.1\r\n\r\n", O::VersionNotSupported},
      {"HTTP/2.0 PRI other target", "PRI / HTTP/2.0\r\nHost: x\r\n\r\n", O::VersionNotSupported},
      {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", O::VersionNotSupported},
      {"bare preface", "PRI * HTTP/2.0\r\n\r\n", O::Done},
      {"preface with a field needs Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", O::MissingHost},
      {"preface with only a framing field is not bare",
       "PRI * HTTP/2.0\r\nTransfer-Encoding: chunked\r\n\r\n", O::MissingHost},
      {"preface with Host", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", O::Done},
      {"1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", O::Done},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", O::MissingHost},
      {"absolute form still needs Host", "GET http://a.example/ HTTP/1.1\r\n\r\n", O::MissingHost},
      {"CONNECT needs no Host", "CONNECT a.example:443 HTTP/1.1\r\n\r\n", O::Done},
      {"lower-case connect is another method", "connect a.example:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       O::Done},
  });
}

TEST(HeadReaderTarget, Table) {
  auto line = [](const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  runTable({
      {"origin form", line("GET", "/a/b?c=d"), O::Done},
      {"double slash is a path", line("GET", "//health"), O::Done},
      {"asterisk", line("OPTIONS", "*"), O::Done},
      {"empty target", line("GET", ""), O::BadRequest},
      {"relative path", line("GET", "health"), O::BadRequest},
      {"control byte", line("GET", "/a\x01"), O::BadRequest},
      {"tab", line("GET", "/a\tb"), O::BadRequest},
      {"DEL", line("GET", "/a\x7F"), O::BadRequest},
      {"NUL", line("GET", "/a\0b"s), O::BadRequest},
      {"control byte in the query", line("GET", "/a?\x02"), O::BadRequest},
      {"high bytes", line("GET", "/\x80\xFF"), O::Done},
      {"bytes a path may not hold in RFC 3986", line("GET", "/a|b\"<>{}#^`"), O::Done},
      {"good escape", line("GET", "/%68ealth"), O::Done},
      {"escape with a non-hex digit", line("GET", "/%6g"), O::BadRequest},
      {"escape cut short", line("GET", "/a%6"), O::BadRequest},
      {"lone percent", line("GET", "/a%"), O::BadRequest},
      {"escapes in the query are not checked", line("GET", "/a?%zz"), O::Done},
      {"absolute form", line("GET", "http://a.example:8080/p?q"), O::Done},
      {"absolute form without path", line("GET", "http://a.example"), O::Done},
      {"absolute form with empty authority", line("GET", "http:///p"), O::Done},
      {"absolute form with userinfo", line("GET", "http://u:p%41@a.example/"), O::Done},
      {"absolute form with IPv6", line("GET", "http://[2001:db8::1]:80/"), O::Done},
      {"absolute form with IPv4-mapped IPv6", line("GET", "http://[::ffff:192.0.2.1]/"), O::Done},
      {"absolute form with IPv6 zone", line("GET", "http://[fe80::1%25eth0]/"), O::Done},
      {"absolute form with IPvFuture", line("GET", "http://[v7.a:b]/"), O::Done},
      {"opaque absolute form", line("GET", "urn:health"), O::Done},
      {"scheme with digits and signs", line("GET", "a1+-.:x"), O::Done},
      {"scheme starting with a digit", line("GET", "1http://a/"), O::BadRequest},
      {"empty scheme", line("GET", "://a/"), O::BadRequest},
      {"bad escape in absolute path", line("GET", "http://a/%zz"), O::BadRequest},
      {"bad escape in opaque path", line("GET", "urn:%z"), O::BadRequest},
      {"bad escape in host", line("GET", "http://a%z/"), O::BadRequest},
      {"non-digit port", line("GET", "http://a:8o/"), O::BadRequest},
      {"two colons in host", line("GET", "http://a:1:2/"), O::BadRequest},
      {"bar in host", line("GET", "http://a|b/"), O::BadRequest},
      {"unclosed IPv6", line("GET", "http://[::1/"), O::BadRequest},
      {"bad IPv6", line("GET", "http://[1:2:3:4:5:6:7:8:9]/"), O::BadRequest},
      {"two :: in IPv6", line("GET", "http://[1::2::3]/"), O::BadRequest},
      {"bad IPv4 in IPv6", line("GET", "http://[::1.2.3.256]/"), O::BadRequest},
      {"bytes after IPv6 literal", line("GET", "http://[::1]x/"), O::BadRequest},
      {"CONNECT authority", line("CONNECT", "a.example:443"), O::Done},
      {"CONNECT IPv6 authority", line("CONNECT", "[::1]:443"), O::Done},
      {"CONNECT without port", line("CONNECT", "a.example"), O::Done},
      {"CONNECT empty target", "CONNECT  HTTP/1.1\r\n\r\n", O::Done},
      {"CONNECT path", line("CONNECT", "/health"), O::Done},
      {"CONNECT authority with path", line("CONNECT", "a.example:443/x"), O::BadRequest},
      {"CONNECT authority with userinfo", line("CONNECT", "u@a.example:443"), O::BadRequest},
      {"CONNECT non-digit port", line("CONNECT", "a.example:https"), O::BadRequest},
      {"CONNECT absolute URI", line("CONNECT", "http://a.example/"), O::BadRequest},
  });
}

TEST(HeadReaderHeaderSection, Table) {
  const std::string get = "GET / HTTP/1.1\r\n";
  runTable({
      {"first field line starts with a space", get + " Host: x\r\n\r\n", O::BadRequest},
      {"first field line starts with a tab", get + "\tHost: x\r\n\r\n", O::BadRequest},
      {"field line without colon", get + "Host: x\r\nNoColon\r\n\r\n", O::BadRequest},
      {"empty name", get + "Host: x\r\n: v\r\n\r\n", O::BadRequest},
      {"name with a non-token byte", get + "Host: x\r\nA(B: v\r\n\r\n", O::BadRequest},
      {"name with a high byte", get + "Host: x\r\nA\xC3\xA9: v\r\n\r\n", O::BadRequest},
      {"CR inside a field line", get + "Host: x\r\nA: b\rc\r\n\r\n", O::BadRequest},
      {"CR before CR LF", get + "Host: x\r\nA: b\r\r\n\r\n", O::BadRequest},
      {"lone CR line instead of the empty line", get + "Host: x\r\n\r\r\n\r\n", O::BadRequest},
      {"control byte in a value", get + "Host: x\r\nA: b\x01\r\n\r\n", O::BadRequest},
      {"NUL in a value", get + "Host: x\r\nA: b\0c\r\n\r\n"s, O::BadRequest},
      {"DEL in a value", get + "Host: x\r\nA: b\x7F\r\n\r\n", O::BadRequest},
      {"tab and high bytes in a value", get + "Host: x\r\nA: b\tc\x80\xFF\r\n\r\n", O::Done},
      {"empty value", get + "Host: x\r\nA:\r\n\r\n", O::Done},
      {"folded value", get + "Host: x\r\nA: b\r\n  c\r\n\td\r\n\r\n", O::Done},
      {"control byte in a continuation", get + "Host: x\r\nA: b\r\n c\x01\r\n\r\n", O::BadRequest},
      {"name with a space before the colon hides Host", get + "Host : x\r\n\r\n", O::MissingHost},
      {"name with a space inside", get + "Host: x\r\nA B: c\r\n\r\n", O::InvalidHeaderName},
      {"name with a space on 1.0", "GET / HTTP/1.0\r\nA B: c\r\n\r\n", O::InvalidHeaderName},
      {"name with a space loses to a missing Host", get + "A B: c\r\n\r\n", O::MissingHost},
      {"empty Host value", get + "Host:\r\n\r\n", O::Done},
      {"every Host byte",
       get + "Host: azAZ09!$%&'()*+,-.:;=[]_~\r\n\r\n", O::Done},
      {"Host with a space", get + "Host: a b\r\n\r\n", O::MalformedHost},
      {"Host with a slash", get + "Host: a/b\r\n\r\n", O::MalformedHost},
      {"Host with a high byte", get + "Host: \xC3\xA9\r\n\r\n", O::MalformedHost},
      {"two Host lines", get + "Host: a\r\nHost: a\r\n\r\n", O::BadRequest},
      {"two Host lines in any case", get + "Host: a\r\nhOST: b\r\n\r\n", O::BadRequest},
      {"two Host lines beat a bad version", "GET / HTTP/3.0\r\nHost: a\r\nHost: b\r\n\r\n",
       O::BadRequest},
      {"500 field lines", get + "Host: x\r\n" + fieldLines(499) + "\r\n", O::Done},
      {"501 field lines", get + "Host: x\r\n" + fieldLines(500) + "\r\n", O::TooLarge},
      {"a folded line counts once", get + "Host: x\r\n" + fieldLines(498) + "A: b\r\n c\r\n\r\n",
       O::Done},
      {"a bad 501st line is a bad line", get + "Host: x\r\n" + fieldLines(499) + "A B C\r\n\r\n",
       O::BadRequest},
      {"a folded 501st line", get + "Host: x\r\n" + fieldLines(499) + "A: b\r\n c\r\n\r\n",
       O::TooLarge},
      {"a 501st line with a bad continuation",
       get + "Host: x\r\n" + fieldLines(499) + "A: b\r\n \x01\r\n\r\n", O::BadRequest},
  });
}

TEST(HeadReaderFraming, Table) {
  const std::string get = "POST / HTTP/1.1\r\nHost: x\r\n";
  runTable({
      {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n", O::Done},
      {"chunked in any case", get + "Transfer-Encoding: ChUnKeD\r\n\r\n", O::Done},
      {"gzip", get + "Transfer-Encoding: gzip\r\n\r\n", O::NotImplemented},
      {"a coding list", get + "Transfer-Encoding: gzip, chunked\r\n\r\n", O::NotImplemented},
      {"empty coding", get + "Transfer-Encoding:\r\n\r\n", O::NotImplemented},
      {"two coding lines",
       get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", O::NotImplemented},
      {"501 wins over a missing Host", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       O::NotImplemented},
      {"501 wins over a bad length", get + "Transfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
       O::NotImplemented},
      {"1.0 ignores codings", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", O::Done},
      {"0.9 ignores codings before the version check",
       "POST / HTTP/0.9\r\nTransfer-Encoding: gzip\r\n\r\n", O::VersionNotSupported},
      {"0.0 is framed as 1.1", "POST / HTTP/0.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       O::NotImplemented},
      {"chunked with a bad length", get + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n",
       O::BadRequest},
      {"chunked with a good length", get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       O::Done},
      {"length", get + "Content-Length: 5\r\n\r\n", O::Done},
      {"equal lengths", get + "Content-Length: 5\r\nContent-Length:   5  \r\n\r\n", O::Done},
      {"different lengths", get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", O::BadRequest},
      {"same number written differently", get + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n",
       O::BadRequest},
      {"plus sign", get + "Content-Length: +5\r\n\r\n", O::BadRequest},
      {"minus sign", get + "Content-Length: -5\r\n\r\n", O::BadRequest},
      {"empty length", get + "Content-Length:\r\n\r\n", O::BadRequest},
      {"length list", get + "Content-Length: 5, 5\r\n\r\n", O::BadRequest},
      {"hex length", get + "Content-Length: 0x5\r\n\r\n", O::BadRequest},
      {"largest length", get + "Content-Length: 9223372036854775807\r\n\r\n", O::Done},
      {"one past the largest", get + "Content-Length: 9223372036854775808\r\n\r\n", O::BadRequest},
      {"far past the largest", get + "Content-Length: 99999999999999999999999\r\n\r\n",
       O::BadRequest},
      {"leading zeros", get + "Content-Length: 000000000000000000000000009\r\n\r\n", O::Done},
      {"bad length on 1.0", "POST / HTTP/1.0\r\nContent-Length: x\r\n\r\n", O::BadRequest},
      {"bad length beats a bad version", "POST / HTTP/3.0\r\nContent-Length: x\r\n\r\n",
       O::BadRequest},
      {"trailer names", get + "Transfer-Encoding: chunked\r\nTrailer: x-a, X-B\r\n\r\n", O::Done},
      {"forbidden trailer name",
       get + "Transfer-Encoding: chunked\r\nTrailer: x-a, content-length\r\n\r\n", O::BadRequest},
      {"Trailer may not name itself", get + "Transfer-Encoding: chunked\r\nTrailer: trailer\r\n\r\n",
       O::BadRequest},
      {"Trailer may not name the coding",
       get + "Transfer-Encoding: chunked\r\nTrailer: Transfer-Encoding\r\n\r\n", O::BadRequest},
      {"Trailer means nothing without chunks", get + "Trailer: Content-Length\r\n\r\n", O::Done},
  });
}

TEST(HeadReaderFinish, Table) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  runTable({
      {"nothing at all", "", O::SilentEnd, true},
      {"three letters", "GET", O::BadRequest, true},
      {"a whole request line", "GET / HTTP/1.1", O::BadRequest, true},
      {"a bad request line without LF", "G(T / HTTP/1.1", O::BadRequest, true},
      {"a request line and a Host line", head, O::BadRequest, true},
      {"a partial field line", head + "A: b", O::BadRequest, true},
      {"a CR where the empty line should be", head + "\r", O::BadRequest, true},
      {"a partial continuation line", head + "A: b\r\n c", O::BadRequest, true},
      {"500 field lines, no empty line", head + fieldLines(499), O::BadRequest, true},
      {"501 field lines, no empty line", head + fieldLines(500), O::TooLarge, true},
      {"501st field line without LF", head + fieldLines(499) + "A: b", O::TooLarge, true},
      {"a bad line wins", "GET / HTTP/1.1\r\n Host: x", O::BadRequest, true},
      {"not over without end of stream", head, O::NeedMore, false},
  });
}

TEST(HeadReaderSplits, EveryPositionGivesTheSameResult) {
  const std::string folded = "GET /a%20b?q HTTP/1.1\r\nHost: h\r\nA: b\r\n c\r\n\r\n";
  const std::string chunked =
      "POST http://h:1/p HTTP/1.1\nTransfer-Encoding: chunked\r\nTrailer: t\r\nHost: x\r\n\r\n";
  const std::string bad = "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\tc\x01\r\n\r\n";
  for (const std::string& head : {folded, chunked, bad}) {
    HeadRun expected = whole(head);
    for (std::size_t at = 0; at <= head.size(); ++at) {
      for (std::size_t second = at; second <= head.size(); second += 7) {
        HeadReader reader;
        Request request;
        HeadRun run = drive(reader, request, head, {at, second}, false);
        ASSERT_EQ(run.outcome, expected.outcome) << head << " split at " << at << ", " << second;
        if (run.outcome == HeadOutcome::Done) {
          ASSERT_EQ(run.consumed, head.size());
        }
      }
    }
  }
}

TEST(HeadReaderSplits, RequestLineLongerThanTheReadBuffer) {
  const std::string path = "/" + std::string(10000, 'a');
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\nA: " + std::string(5000, 'b') +
                           "\r\nConnection: " + std::string(5000, ' ') + "close\r\n\r\n";
  std::vector<std::size_t> refills;
  for (std::size_t at = 4096; at < head.size(); at += 4096) refills.push_back(at);
  HeadReader reader;
  Request request;
  HeadRun run = drive(reader, request, head, refills, false);
  ASSERT_EQ(run.outcome, HeadOutcome::Done);
  EXPECT_EQ(request.url.path(), path);
  EXPECT_TRUE(request.closeWanted);
}

// Everything head reading fills in, as one comparable text.
std::string record(const Request& r) {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  return r.method + "|" + r.target + "|" + std::string(r.url.scheme) + "|" + std::string(r.url.authority) + "|" +
         std::string(r.url.rawPath) + "|" + std::string(r.url.rawQuery) + "|" + flag(r.url.hasQuery) + "|" +
         std::to_string(r.major) + "." + std::to_string(r.minor) + "|" + r.versionText() + "|" + r.host + "|" +
         std::to_string(r.contentLength) + "|" + flag(r.chunked) + flag(r.closeWanted) + flag(r.continuePending) +
         flag(r.barePreface) + flag(r.ambiguousFraming) + flag(r.connectionKeepAliveWord) +
         flag(r.connectionCloseWord) + std::to_string(static_cast<int>(r.expect));
}

// Common heads that arrive whole are read in one pass, all others line by
// line; a head read one byte at a time always goes line by line. Both ways
// must give the same verdict and the same record, for the heads that take
// the one-pass way and for those just outside it.
TEST(HeadReaderPlainHeads, OnePassAndLineByLineAgree) {
  const std::string longHost(1100, 'h');
  const std::vector<std::pair<std::string, O>> cases = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", O::Done},
      {"GET / HTTP/1.0\r\n\r\n", O::Done},
      {"HEAD / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", O::Done},
      {"GET /a?b HTTP/1.1\r\nhOsT:\t h:1 \t\r\nConnection:  close \r\nUser-Agent: x/1 (y)\r\nAccept: */*\r\n\r\n",
       O::Done},
      {"GET http://a:9/p?q HTTP/1.1\r\nHost: b\r\n\r\n", O::Done},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", O::Done},
      {"GET / HTTP/1.1\r\nHost: " + longHost + "\r\n\r\n", O::Done},
      {"GET / HTTP/1.1\r\nX: \x80\xff\tv\r\nHost: a\r\n\r\n", O::Done},
      {"CONNECT h:443 HTTP/1.1\r\n\r\n", O::Done},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", O::Done},
      {"GET / HTTP/1.1\nHost: a\n\n", O::Done},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n", O::Done},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close, keep-alive\r\nConnection: x\r\n\r\n", O::Done},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", O::Done},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", O::Done},
      {"GET / HTTP/1.1\r\n\r\n", O::MissingHost},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", O::BadRequest},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", O::MalformedHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", O::MalformedHost},
      {"GET / HTTP/1.1\r\nHost: a\r\nX : b\r\n\r\n", O::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: b\x01\r\n\r\n", O::BadRequest},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: b\rc\r\n\r\n", O::BadRequest},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", O::BadRequest},
      {"GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", O::BadRequest},
      {"GET /a\nb HTTP/1.1\r\nHost: a\r\n\r\n", O::BadRequest},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", O::BadRequest},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", O::BadRequest},
      {std::string(65, 'M') + " / HTTP/1.1\r\nHost: a\r\n\r\n", O::Done},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", O::VersionNotSupported},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", O::BadRequest},
  };
  // The bytes after the head end in an LF or not: the one-pass way reads
  // each kind of buffer its own way.
  for (const char* next : {"GET / HTTP/1.1\r\n", "GET / HT"}) {
    for (const auto& [head, outcome] : cases) {
      SCOPED_TRACE(head + next);
      const std::string input = head + next;
      HeadReader reader;
      Request onePass, lineByLine;
      HeadRun all = drive(reader, onePass, input, {}, true);
      HeadRun bytewise = drive(reader, lineByLine, input, everyByte(input.size()), true);
      EXPECT_EQ(name(all.outcome), std::string(name(outcome)));
      EXPECT_EQ(name(bytewise.outcome), std::string(name(outcome)));
      if (outcome != O::Done) continue;
      EXPECT_EQ(all.consumed, head.size());
      EXPECT_EQ(bytewise.consumed, head.size());
      EXPECT_EQ(record(onePass), record(lineByLine));
    }
  }
}

// Every cut of a head, offered whole in a buffer of exactly its size (so a
// read past the end is caught under the address sanitizer), is a head that
// goes on: the one-pass way never takes bytes that are not there for a head.
TEST(HeadReaderPlainHeads, ACutHeadGoesOnWithoutReadingPastItsBytes) {
  const std::vector<std::string> heads = {
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "GET /a%20b?c HTTP/1.0\r\nConnection:  keep-alive \r\nUser-Agent: probe/1.0 (long value)\r\n\r\n",
      "GET http://h:1/p HTTP/1.1\r\nHost:\t h \t\r\nAccept: */*\r\n\r\n",
  };
  for (const std::string& head : heads) {
    for (std::size_t size = 1; size < head.size(); ++size) {
      SCOPED_TRACE(head.substr(0, size));
      std::vector<char> exact(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(size));
      HeadReader reader;
      Request request;
      reader.start(request);
      EXPECT_EQ(name(reader.feed(std::string_view(exact.data(), exact.size())).outcome),
                std::string(name(O::NeedMore)));
    }
  }
}

TEST(HeadReaderFields, RequestLineParts) {
  Request r = accepted("get /a%2Fb%20c?x=%zz&y HTTP/1.1\r\nHost: h.example:80\r\n\r\n");
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/a%2Fb%20c?x=%zz&y");
  EXPECT_EQ(r.url.rawPath, "/a%2Fb%20c");
  EXPECT_EQ(r.url.path(), "/a/b c");
  EXPECT_TRUE(r.url.hasQuery);
  EXPECT_EQ(r.url.rawQuery, "x=%zz&y");
  EXPECT_EQ(r.url.authority, "");
  EXPECT_EQ(r.versionText(), "HTTP/1.1");
  EXPECT_EQ(r.major, 1);
  EXPECT_EQ(r.minor, 1);
  EXPECT_EQ(r.host, "h.example:80");
  EXPECT_EQ(r.contentLength, 0);
  EXPECT_FALSE(r.chunked);
  EXPECT_FALSE(r.closeWanted);
  EXPECT_FALSE(r.ambiguousFraming);

  Request q = accepted("GET /health? HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(q.url.hasQuery);
  EXPECT_EQ(q.url.rawQuery, "");
  EXPECT_EQ(q.host, "");
  EXPECT_EQ(q.major, 1);
  EXPECT_EQ(q.minor, 0);
}

TEST(HeadReaderFields, AbsoluteFormNamesTheHost) {
  Request r = accepted("GET HTTP://u@a.example:81/x%41?q HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(r.url.scheme, "HTTP");
  EXPECT_EQ(r.url.authority, "u@a.example:81");
  EXPECT_EQ(r.url.rawPath, "/x%41");
  EXPECT_EQ(r.url.path(), "/xA");
  EXPECT_EQ(r.url.rawQuery, "q");
  EXPECT_EQ(r.host, "a.example:81");

  Request opaque = accepted("GET urn:x:y?q HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(opaque.url.scheme, "urn");
  EXPECT_EQ(opaque.url.path(), "");
  EXPECT_EQ(opaque.url.rawPath, "");
  EXPECT_EQ(opaque.url.rawQuery, "q");
  EXPECT_EQ(opaque.host, "other");

  Request emptyAuthority = accepted("GET http:///p HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(emptyAuthority.url.path(), "/p");
  EXPECT_EQ(emptyAuthority.host, "other");

  Request connect = accepted("CONNECT [::1]:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connect.url.authority, "[::1]:443");
  EXPECT_EQ(connect.url.path(), "");
  EXPECT_EQ(connect.host, "[::1]:443");

  Request asterisk = accepted("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(asterisk.url.path(), "*");
  EXPECT_EQ(asterisk.target, "*");
}

// Head reading keeps only the facts it acts on; a trailer section keeps
// its field lines, by the same rules.
HeaderMap sectionOf(std::string_view lines) {
  HeaderMap map;
  HeaderSection section;
  section.start(&map);
  while (!lines.empty()) {
    std::size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines.remove_prefix(lf + 1);
    EXPECT_EQ(section.lineStart(static_cast<unsigned char>(line.front())), HeaderSection::Verdict::More);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (section.lineEnd(line) == HeaderSection::Verdict::End) break;
  }
  return map;
}

TEST(HeadReaderFields, FieldLinesAreStrippedFoldedAndCanonical) {
  const std::string lines =
      "host: h\r\ncontent-TYPE: \t a b \t\r\nx-multi: 1\r\n"
      "X-MULTI: 2\r\nFold: one \r\n two\t\r\n\t three\r\nEmpty-First:\r\n   later\r\n"
      "Empty-Piece: a\r\n \r\n b\r\nBlank-Tail: a\r\n \t\r\nweird_name.1: v\r\n\r\n";
  Request request = accepted("GET / HTTP/1.1\r\n" + lines);
  EXPECT_EQ(request.host, "h");
  HeaderMap r = sectionOf(lines);
  ASSERT_NE(r.first("Content-Type"), nullptr);
  EXPECT_EQ(*r.first("Content-Type"), "a b");
  EXPECT_EQ(r.count("X-Multi"), 2u);
  std::vector<std::string> multi;
  for (const HeaderField& f : r)
    if (f.name == "X-Multi") multi.push_back(f.value);
  EXPECT_EQ(multi, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*r.first("Fold"), "one two three");
  EXPECT_EQ(*r.first("Empty-First"), "later");
  EXPECT_EQ(*r.first("Empty-Piece"), "a  b");
  EXPECT_EQ(*r.first("Blank-Tail"), "a");
  EXPECT_TRUE(r.has("Weird_name.1"));
}

TEST(HeadReaderFields, BodyFraming) {
  Request length = accepted(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nContent-Length: 12 \r\n\r\n");
  EXPECT_EQ(length.contentLength, 12);
  EXPECT_FALSE(length.ambiguousFraming);

  Request largest =
      accepted("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n");
  EXPECT_EQ(largest.contentLength, INT64_MAX);

  Request none = accepted("POST / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(none.contentLength, 0);
  EXPECT_FALSE(none.chunked);

  Request chunked = accepted(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: x-a, ,X-B ,x-a\r\n\r\n");
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(chunked.contentLength, -1);
  EXPECT_FALSE(chunked.ambiguousFraming);

  Request both = accepted(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(both.chunked);
  EXPECT_EQ(both.contentLength, -1);
  EXPECT_TRUE(both.ambiguousFraming);

  Request old = accepted("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n");
  EXPECT_FALSE(old.chunked);
  EXPECT_EQ(old.contentLength, 4);
  EXPECT_TRUE(old.ambiguousFraming);

  Request plainTrailer = accepted("POST / HTTP/1.1\r\nHost: h\r\nTrailer: content-length\r\n\r\n");
  EXPECT_FALSE(plainTrailer.chunked);
}

TEST(HeadReaderFields, CloseWanted) {
  struct Case {
    std::string head;
    bool closeWanted;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: a\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close-ish close2\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: foo,keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true},
      {"GET / HTTP/1.9\r\nHost: h\r\n\r\n", false},
      {"PRI * HTTP/2.0\r\nHost: h\r\n\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(accepted(c.head).closeWanted, c.closeWanted) << c.head;
}

TEST(HeadReaderFields, BarePreface) {
  Request r = accepted("PRI * HTTP/2.0\r\n\r\n");
  EXPECT_TRUE(r.barePreface);
  EXPECT_TRUE(r.closeWanted);
  EXPECT_EQ(r.contentLength, -1);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.major, 2);
  EXPECT_EQ(r.minor, 0);

  // The rest of the preface stays unread.
  HeadReader reader;
  Request request;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  HeadRun run = drive(reader, request, preface, {}, false);
  EXPECT_EQ(run.outcome, HeadOutcome::Done);
  EXPECT_EQ(run.consumed, 18u);

  EXPECT_FALSE(accepted("PRI * HTTP/2.0\r\nHost: h\r\n\r\n").barePreface);
}

TEST(HeadReaderFields, ReusedReaderAndRequestStartClean) {
  HeadReader reader;
  Request request;
  const std::string first =
      "POST http://a/x?y HTTP/1.0\r\nTransfer-Encoding: chunked\r\nX: 1\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(drive(reader, request, first, {}, false).outcome, HeadOutcome::Done);
  ASSERT_EQ(drive(reader, request, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {}, false).outcome,
            HeadOutcome::Done);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url.scheme, "");
  EXPECT_EQ(request.url.authority, "");
  EXPECT_FALSE(request.url.hasQuery);
  EXPECT_EQ(request.contentLength, 0);
  EXPECT_FALSE(request.ambiguousFraming);
  EXPECT_FALSE(request.closeWanted);

  // A partial line left by a head that failed does not leak into the next.
  drive(reader, request, "GET / HTTP/1.1\r\nHost: h\r\nPartial", {}, false);
  ASSERT_EQ(drive(reader, request, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n", {}, false).outcome,
            HeadOutcome::Done);
  EXPECT_EQ(request.url.path(), "/b");
}

TEST(HeadReaderVerdict, StaysAfterItIsGiven) {
  HeadReader reader;
  Request request;
  reader.start(request);
  EXPECT_EQ(reader.feed("BAD\r\n").outcome, HeadOutcome::BadRequest);
  HeadResult again = reader.feed("GET / HTTP/1.1\r\n");
  EXPECT_EQ(again.outcome, HeadOutcome::BadRequest);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(reader.finish().outcome, HeadOutcome::BadRequest);
}

TEST(HeadReaderVerdict, BadRequestLineIsAnsweredBeforeTheHeaderSection) {
  HeadReader reader;
  Request request;
  reader.start(request);
  EXPECT_EQ(reader.feed("GET / HTTP/1.1 \r\nHost: x").outcome, HeadOutcome::BadRequest);
  reader.start(request);
  EXPECT_EQ(reader.feed("GET / HTTP/1.1\r\nHost: x\r\nBad\r\n").outcome, HeadOutcome::BadRequest);
  reader.start(request);
  EXPECT_EQ(reader.feed("GET / HTTP/1.1\r\n ").outcome, HeadOutcome::BadRequest);
}

TEST(ProtocolErrorReply, ExactBytes) {
  EXPECT_EQ(protocolErrorReply(HeadOutcome::BadRequest),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  EXPECT_EQ(protocolErrorReply(HeadOutcome::TooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(protocolErrorReply(HeadOutcome::NotImplemented),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
  EXPECT_EQ(protocolErrorReply(HeadOutcome::VersionNotSupported),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "505 HTTP Version Not Supported: unsupported protocol version");
  EXPECT_EQ(protocolErrorReply(HeadOutcome::MissingHost),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
  EXPECT_EQ(protocolErrorReply(HeadOutcome::MalformedHost),
            "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: malformed Host header");
  EXPECT_EQ(protocolErrorReply(HeadOutcome::InvalidHeaderName),
            "HTTP/1.1 400 Bad Request: invalid header name\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: invalid header name");
}

TEST(ProtocolErrorReply, ByteCounts) {
  EXPECT_EQ(protocolErrorReply(HeadOutcome::TooLarge).size(), 143u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::BadRequest).size(), 103u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::NotImplemented).size(), 121u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::VersionNotSupported).size(), 193u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::MissingHost).size(), 163u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::MalformedHost).size(), 149u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::InvalidHeaderName).size(), 145u);
  EXPECT_TRUE(protocolErrorReply(HeadOutcome::Done).empty());
  EXPECT_TRUE(protocolErrorReply(HeadOutcome::SilentEnd).empty());
}

}  // namespace
}  // namespace vantrel
