/*
 * Feeds raw request heads to HeadReader and checks the verdict, the number of bytes taken and the
 * Request filled in. Most tests go through drive, which offers the bytes in pieces and offers
 * again what was not consumed. The shared case table is run one byte at a time, whole, and in two
 * pieces, with the one-byte record as the reference for the other two. A head begins with
 * start(request), also on a reused reader, and its verdict then stands until the next start. The
 * last tests pin the reply bytes for the outcomes that are answered.
 */
#include "server/http/request_reader.h"

#include <gtest/gtest.h>

#include "server/http/server_replies.h"
#include "tests/unit/http/head_cases.h"

#include <cstdio>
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

// The splits are positions in bytes and should rise. The first verdict other than NeedMore ends
// the run, so later pieces are not offered; finish() is asked only when all bytes are in and eof
// is set.
HeadRun drive(HeadReader& reader, Request& request, std::string_view bytes,
          const std::vector<std::size_t>& splits, bool eof) {
  reader.start(request);
  std::string pending;
  std::size_t total = 0;
  std::size_t from = 0;
  std::vector<std::size_t> ends = splits;
  // The end of the input is always the last split, so an empty list means one offer of everything.
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    // A position already passed is skipped. One equal to the last is not: it offers the pending
    // bytes once more with nothing added.
    if (end < from) continue;
    pending.append(bytes.substr(from, end - from));
    from = end;
    HeadResult result = reader.feed(pending);
    // erase clamps a count that is too large, so without this check a reader claiming more than it
    // was offered would go unnoticed here.
    EXPECT_LE(result.consumed, pending.size());
    pending.erase(0, result.consumed);
    total += result.consumed;
    if (result.outcome != HeadOutcome::NeedMore) return HeadRun{result.outcome, total};
  }
  if (!eof) return HeadRun{HeadOutcome::NeedMore, total};
  // Only the outcome of finish() is used; the total stays what the feeds consumed.
  return HeadRun{reader.finish().outcome, total};
}

// For a size of 4 this gives 1, 2 and 3; drive adds the 4 itself. Sizes 0 and 1 give no splits.
std::vector<std::size_t> everyByte(std::size_t size) {
  std::vector<std::size_t> splits;
  for (std::size_t i = 1; i < size; ++i) splits.push_back(i);
  return splits;
}

// The request is dropped on return, so this suits tests that need only the verdict and the byte
// count.
HeadRun whole(std::string_view bytes, bool eof = false) {
  HeadReader reader;
  Request request;
  return drive(reader, request, bytes, {}, eof);
}

// Parses a head that must be accepted; the bytes after it are left alone.
Request accepted(const std::string& head) {
  HeadReader reader;
  Request request;
  // Bytes behind the head make the count meaningful: a reader that took even one of them would
  // report more than head.size().
  const std::string next = "NEXT";
  HeadRun run = drive(reader, request, head + next, {}, false);
  EXPECT_EQ(run.outcome, HeadOutcome::Done) << head;
  EXPECT_EQ(run.consumed, head.size()) << head;
  return request;
}

const char* name(HeadOutcome outcome) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at
  // an outcome added later. The return after the switch covers values outside the enumeration.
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

using O = HeadOutcome;
using Speed = HeadReader::Speed;
using cases::HeadCase;
using cases::headCases;

// The record, as text: the parts that differ from a fresh record's, bytes
// that do not print (and the backslash) as \xHH.
std::string describe(const Request& r) {
  // The version is compared with this default record, so a change of the defaults in Request also
  // changes which versions are printed.
  const Request fresh;
  std::string out;
  auto add = [&](std::string_view name, std::string_view value = {}) {
    if (!out.empty()) out += ' ';
    out += name;
    // An empty value prints the bare name, which is how the flags such as chunked appear.
    if (value.empty()) return;
    out += '=';
    for (char ch : value) {
      // Through unsigned char, since a plain char may be signed: a byte of 0x80 would then be
      // negative and print as more than two hex digits.
      auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        out += ch;
        continue;
      }
      // Room for the backslash, the x, two digits and the terminating null; the byte 1 comes out
      // as \x01.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  };
  auto text = [&](std::string_view name, std::string_view value) {
    if (!value.empty()) add(name, value);
  };
  text("method", r.method);
  text("target", r.target);
  text("scheme", r.url.scheme);
  text("authority", r.url.authority);
  text("rawPath", r.url.rawPath);
  // A target ending in a bare question mark has a query that is empty. It prints as query=(empty),
  // so it differs both from no query and from a flag.
  if (r.url.hasQuery) add("query", r.url.rawQuery.empty() ? "(empty)" : r.url.rawQuery);
  if (r.major != fresh.major || r.minor != fresh.minor) add("version", r.versionText());
  text("host", r.host);
  // Zero is left out, but -1 is printed, so a chunked record shows length=-1 next to chunked.
  if (r.contentLength != 0) add("length", std::to_string(r.contentLength));
  if (r.chunked) add("chunked");
  if (r.closeWanted) add("closeWanted");
  if (r.continuePending) add("continuePending");
  if (r.barePreface) add("barePreface");
  if (r.ambiguousFraming) add("ambiguousFraming");
  if (r.connectionKeepAliveWord) add("keepAliveWord");
  if (r.connectionCloseWord) add("closeWord");
  if (r.expect == Request::Expect::Continue) add("expect=100-continue");
  if (r.expect == Request::Expect::Other) add("expect=other");
  return out;
}

// A head case through one feeder: pieces ending at `splits`.
struct Fed {
  HeadRun run;
  Request request;
  Speed speed;
  bool commonDecisions;
};

// Runs a case on a new reader and request, and collects after the run which speed read the head
// and which half of the decisions it took.
Fed feed(const HeadCase& c, const std::string& next, const std::vector<std::size_t>& splits) {
  std::string input = c.bytes;
  // Only heads that must be accepted get bytes behind them. Behind any other case they would
  // become part of the input under test and could change its verdict.
  if (c.verdict.outcome == O::Done) input += next;
  std::vector<std::size_t> inside;
  // Callers compute splits for the head plus the following bytes, which is too far for cases that
  // got none. Two positions past the end would make substr in drive throw, so they are dropped
  // here.
  for (std::size_t at : splits)
    if (at < input.size()) inside.push_back(at);
  HeadReader reader;
  Fed fed{{}, {}, Speed::LineByLine, false};
  fed.run = drive(reader, fed.request, input, inside, c.eof);
  fed.speed = reader.speed();
  fed.commonDecisions = reader.commonDecisions();
  return fed;
}

// A pipelined request after a complete head.
const std::string kNext = "GET / HTTP/1.1\r\n";

// What every feeder must give: the case's verdict, an accepted head taken
// exactly up to its empty line, and the same whole record as one byte per
// offer gives.
void expectCase(const HeadCase& c, const Fed& fed, const Request& reference) {
  // Names are compared instead of enumerators so that a failure is readable; the std::string on
  // one side makes it a comparison of text and not of pointers.
  EXPECT_EQ(name(fed.run.outcome), std::string(name(c.verdict.outcome)));
  // For a rejected head neither the bytes taken nor the half-filled record is part of what is
  // compared.
  if (c.verdict.outcome != O::Done) return;
  EXPECT_EQ(fed.run.consumed, c.bytes.size());
  // The comparison itself covers the whole record; describe only supplies the text of the failure
  // message.
  EXPECT_EQ(fed.request, reference) << describe(fed.request) << "\n  against\n" << describe(reference);
}

// One byte per offer: always the line by line speed, whose heads take every
// check of the decisions, and the record the case names.
TEST(HeadCases, OneBytePerOffer) {
  for (const HeadCase& c : headCases()) {
    // The trace holds the first 200 bytes at most, since some heads in the table are very long.
    SCOPED_TRACE(std::string(c.what) + ": " + c.bytes.substr(0, 200));
    Fed fed = feed(c, kNext, everyByte(c.bytes.size() + kNext.size()));
    // The record is handed in as its own reference, so this call checks the verdict and the byte
    // count. The contents are compared as text with c.record further down.
    expectCase(c, fed, fed.request);
    EXPECT_EQ(fed.speed, Speed::LineByLine);
    EXPECT_FALSE(fed.commonDecisions);
    if (c.verdict.outcome == O::Done) {
      EXPECT_EQ(describe(fed.request), c.record);
    }
  }
}

// Whole in one offer: the speed the case names reads it (one pass for every
// plain head), and a plain head of version 1 takes only the common half of
// the decisions. The verdict and record are those of one byte per offer,
// where every check is taken: the two halves agree on every case. The bytes
// after the head end in an LF or not: the one-pass speed reads each kind of
// buffer its own way.
TEST(HeadCases, WholeInOneOffer) {
  for (const HeadCase& c : headCases()) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.bytes.substr(0, 200));
    Request reference = feed(c, kNext, everyByte(c.bytes.size() + kNext.size())).request;
    // The s suffix is needed: both elements must be std::string for the type of the braced list to
    // be deduced.
    for (const std::string& next : {kNext, "GET / HT"s}) {
      Fed fed = feed(c, next, {});
      expectCase(c, fed, reference);
      EXPECT_EQ(fed.speed == Speed::OnePass ? "one pass" : "line by line",
                std::string(c.verdict.speed == Speed::OnePass ? "one pass" : "line by line"));
      // Two conditions have to meet for the common half. A head of major version 2 takes every
      // check even when it was read in one pass.
      EXPECT_EQ(fed.commonDecisions ? "common half" : "every check",
                std::string(fed.speed == Speed::OnePass && fed.request.major == 1 ? "common half" : "every check"));
    }
  }
}

// Where a second offer begins: every byte of a head, but in the middle of a
// long one (hundreds of like field lines) only every 64th, since each cut
// reads the whole head again.
std::vector<std::size_t> cuts(std::size_t size) {
  // For a size of 2000 this gives every cut from 1 to 511 and from 1489 to 1999, and between them
  // only the multiples of 64 from 512 to 1472. Up to a size of 1023 the two dense ranges meet and
  // no cut is left out.
  constexpr std::size_t kEnds = 512, kStride = 64;
  std::vector<std::size_t> at;
  for (std::size_t cut = 1; cut < size; ++cut)
    if (cut < kEnds || cut + kEnds > size || cut % kStride == 0) at.push_back(cut);
  return at;
}

// Two offers, cut at every byte.
TEST(HeadCases, TwoOffersAtEveryCut) {
  for (const HeadCase& c : headCases()) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.bytes.substr(0, 200));
    // Computed once for each case, outside the loop over the cuts, as it feeds the head byte by
    // byte.
    Request reference = feed(c, kNext, everyByte(c.bytes.size() + kNext.size())).request;
    for (std::size_t cut : cuts(c.bytes.size() + kNext.size())) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Fed fed = feed(c, kNext, {cut});
      expectCase(c, fed, reference);
      // Leaves the whole test at the first failing cut, so the remaining cases do not run;
      // otherwise one broken head could fail at hundreds of cuts.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(HeadReaderSplits, EveryPositionGivesTheSameResult) {
  // The three heads differ in what a cut can fall into: a folded field line, an absolute target
  // with a bare LF after the request line, and a control byte in a continuation line that makes
  // the head fail.
  const std::string folded = "GET /a%20b?q HTTP/1.1\r\nHost: h\r\nA: b\r\n c\r\n\r\n";
  const std::string chunked =
      "POST http://h:1/p HTTP/1.1\nTransfer-Encoding: chunked\r\nTrailer: t\r\nHost: x\r\n\r\n";
  const std::string bad = "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\tc\x01\r\n\r\n";
  for (const std::string& head : {folded, chunked, bad}) {
    HeadRun expected = whole(head);
    for (std::size_t at = 0; at <= head.size(); ++at) {
      // The second cut moves in steps of 7 to keep the number of pairs down. It starts at the
      // first cut, so the same bytes are also offered twice; with at 0 the first offer is empty.
      for (std::size_t second = at; second <= head.size(); second += 7) {
        HeadReader reader;
        Request request;
        HeadRun run = drive(reader, request, head, {at, second}, false);
        ASSERT_EQ(run.outcome, expected.outcome) << head << " split at " << at << ", " << second;
        // The byte count is compared for accepted heads only; for the failing head just the
        // outcome must not depend on the cuts.
        if (run.outcome == HeadOutcome::Done) {
          ASSERT_EQ(run.consumed, head.size());
        }
      }
    }
  }
}

TEST(HeadReaderSplits, RequestLineLongerThanTheReadBuffer) {
  // The request line is 10016 bytes long with its CRLF, so with cuts at 4096 and 8192 the first
  // two offers both end inside the path.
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
  // The cut at 16384 falls among the 5000 spaces before the word, so the blanks must be stripped
  // across two offers for close to be recognized.
  EXPECT_TRUE(request.closeWanted);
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
    // Stops one byte short of the full head, so NeedMore is the right answer for every size tried.
    for (std::size_t size = 1; size < head.size(); ++size) {
      SCOPED_TRACE(head.substr(0, size));
      // A vector built from the range holds just these bytes, whereas a std::string would keep a
      // readable null behind them.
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
  // The method keeps its lower case, and the target is kept as sent. Only path() decodes: %2F
  // becomes a slash and %20 a space. The broken escape %zz does no harm in the query, which stays
  // raw.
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

  // A question mark with nothing after it sets hasQuery and leaves the query empty. HTTP/1.0 needs
  // no Host line, and the host is then empty.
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

  // A target without an authority, like the one with an empty authority below, leaves the Host
  // line to name the host.
  Request opaque = accepted("GET urn:x:y?q HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(opaque.url.scheme, "urn");
  EXPECT_EQ(opaque.url.path(), "");
  EXPECT_EQ(opaque.url.rawPath, "");
  EXPECT_EQ(opaque.url.rawQuery, "q");
  EXPECT_EQ(opaque.host, "other");

  Request emptyAuthority = accepted("GET http:///p HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(emptyAuthority.url.path(), "/p");
  EXPECT_EQ(emptyAuthority.host, "other");

  // For CONNECT the target itself is the authority and gives the host, so this HTTP/1.1 head is
  // accepted without a Host line.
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
    // Each line has to end in an LF. If one were missing, find would return npos, npos + 1 wraps
    // to 0, and the loop would not move on.
    std::size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines.remove_prefix(lf + 1);
    // The first byte is shown before the CR is taken off. For the closing empty line that byte is
    // the CR itself, so front() has something to read only if the lines end in CRLF.
    EXPECT_EQ(section.lineStart(static_cast<unsigned char>(line.front())), HeaderSection::Verdict::More);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (section.lineEnd(line) == HeaderSection::Verdict::End) break;
  }
  return map;
}

TEST(HeadReaderFields, FieldLinesAreStrippedFoldedAndCanonical) {
  // Each piece of a folded value is stripped, and the pieces are joined with one space. An empty
  // piece in the middle leaves its two joins, so Empty-Piece is a and b with two spaces between;
  // an empty piece at either end leaves nothing.
  const std::string lines =
      "host: h\r\ncontent-TYPE: \t a b \t\r\nx-multi: 1\r\n"
      "X-MULTI: 2\r\nFold: one \r\n two\t\r\n\t three\r\nEmpty-First:\r\n   later\r\n"
      "Empty-Piece: a\r\n \r\n b\r\nBlank-Tail: a\r\n \t\r\nweird_name.1: v\r\n\r\n";
  // The same lines go through the head reader too, which shows that a request with such folding is
  // accepted.
  Request request = accepted("GET / HTTP/1.1\r\n" + lines);
  EXPECT_EQ(request.host, "h");
  HeaderMap r = sectionOf(lines);
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(r.first("Content-Type"), nullptr);
  EXPECT_EQ(*r.first("Content-Type"), "a b");
  EXPECT_EQ(r.count("X-Multi"), 2u);
  std::vector<std::string> multi;
  for (const HeaderField& f : r)
    if (f.name == "X-Multi") multi.push_back(f.value);
  // Both spellings of the name end up under one canonical name, with the values in the order they
  // were sent.
  EXPECT_EQ(multi, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*r.first("Fold"), "one two three");
  EXPECT_EQ(*r.first("Empty-First"), "later");
  EXPECT_EQ(*r.first("Empty-Piece"), "a  b");
  EXPECT_EQ(*r.first("Blank-Tail"), "a");
  // Only the first letter is raised; the letter after the underscore stays small.
  EXPECT_TRUE(r.has("Weird_name.1"));
}

TEST(HeadReaderFields, BodyFraming) {
  // Two Content-Length lines with the same number count as one, and the trailing space does not
  // make them differ.
  Request length = accepted(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nContent-Length: 12 \r\n\r\n");
  EXPECT_EQ(length.contentLength, 12);
  EXPECT_FALSE(length.ambiguousFraming);

  Request largest =
      accepted("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n");
  // The largest value a signed 64-bit length can hold is still accepted.
  EXPECT_EQ(largest.contentLength, INT64_MAX);

  Request none = accepted("POST / HTTP/1.1\r\nHost: h\r\n\r\n");
  // No framing lines means a length of 0, not the -1 that goes with chunked.
  EXPECT_EQ(none.contentLength, 0);
  EXPECT_FALSE(none.chunked);

  // The Trailer list has an empty element and a name given twice; neither gets the head rejected.
  Request chunked = accepted(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: x-a, ,X-B ,x-a\r\n\r\n");
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(chunked.contentLength, -1);
  EXPECT_FALSE(chunked.ambiguousFraming);

  // With both framings on HTTP/1.1 the chunked one is used and the length is dropped, but the
  // request is marked as ambiguous.
  Request both = accepted(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(both.chunked);
  EXPECT_EQ(both.contentLength, -1);
  EXPECT_TRUE(both.ambiguousFraming);

  // On HTTP/1.0 it is the other way round: Transfer-Encoding has no effect and the length of 4
  // holds. The mark is set all the same.
  Request old = accepted("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n");
  EXPECT_FALSE(old.chunked);
  EXPECT_EQ(old.contentLength, 4);
  EXPECT_TRUE(old.ambiguousFraming);

  // The name content-length in a Trailer line is accepted here, where the body is not chunked.
  Request plainTrailer = accepted("POST / HTTP/1.1\r\nHost: h\r\nTrailer: content-length\r\n\r\n");
  EXPECT_FALSE(plainTrailer.chunked);
}

TEST(HeadReaderFields, CloseWanted) {
  struct Case {
    std::string head;
    bool closeWanted;
  };
  // The rows cover the word match and the default of the version. Close counts in any case and at
  // any place in a list or in a repeated line, but closed and close2 are other words. HTTP/1.0
  // closes unless keep-alive is named, and close wins if both are.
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
  // The length is -1 although the request is not chunked, so -1 alone does not tell that a body is
  // chunked.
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

  // A single field line is enough to make it an ordinary head.
  EXPECT_FALSE(accepted("PRI * HTTP/2.0\r\nHost: h\r\n\r\n").barePreface);
}

TEST(HeadReaderFields, ReusedReaderAndRequestStartClean) {
  HeadReader reader;
  Request request;
  // This head fills what the second one must not show: scheme, authority, query, a length,
  // ambiguous framing and, through HTTP/1.0, the wish to close.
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
  // The reader takes none of the new bytes and repeats its verdict, even though this line would be
  // good on its own; only start() clears it.
  HeadResult again = reader.feed("GET / HTTP/1.1\r\n");
  EXPECT_EQ(again.outcome, HeadOutcome::BadRequest);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(reader.finish().outcome, HeadOutcome::BadRequest);
}

TEST(HeadReaderVerdict, BadRequestLineIsAnsweredBeforeTheHeaderSection) {
  HeadReader reader;
  Request request;
  reader.start(request);
  // The space after the version spoils the request line, and the verdict comes although the Host
  // line behind it is not complete.
  EXPECT_EQ(reader.feed("GET / HTTP/1.1 \r\nHost: x").outcome, HeadOutcome::BadRequest);
  reader.start(request);
  // A field line without a colon is refused as soon as it ends, before the empty line has come.
  EXPECT_EQ(reader.feed("GET / HTTP/1.1\r\nHost: x\r\nBad\r\n").outcome, HeadOutcome::BadRequest);
  reader.start(request);
  // The first field line has no line before it to continue, so one leading space is enough for the
  // verdict.
  EXPECT_EQ(reader.feed("GET / HTTP/1.1\r\n ").outcome, HeadOutcome::BadRequest);
}

TEST(ProtocolErrorReply, ExactBytes) {
  // There is no Content-Length, so the body ends where the connection closes, as the Connection
  // line announces. The body repeats the status line's text after the version.
  EXPECT_EQ(protocolErrorReply(HeadOutcome::BadRequest),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  EXPECT_EQ(protocolErrorReply(HeadOutcome::TooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // The one reply here whose body differs from its status text.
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
  // Apart from the status text and the body a reply has 73 fixed bytes. The status text here is 35
  // bytes and stands twice: 73 + 35 + 35 = 143.
  EXPECT_EQ(protocolErrorReply(HeadOutcome::TooLarge).size(), 143u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::BadRequest).size(), 103u);
  // With a body of its own the sum is 73 + 19 + 29 = 121.
  EXPECT_EQ(protocolErrorReply(HeadOutcome::NotImplemented).size(), 121u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::VersionNotSupported).size(), 193u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::MissingHost).size(), 163u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::MalformedHost).size(), 149u);
  EXPECT_EQ(protocolErrorReply(HeadOutcome::InvalidHeaderName).size(), 145u);
  // An accepted head and a silent end have no error to report, so the reply is empty and there is
  // nothing to send.
  EXPECT_TRUE(protocolErrorReply(HeadOutcome::Done).empty());
  EXPECT_TRUE(protocolErrorReply(HeadOutcome::SilentEnd).empty());
}

}  // namespace
}  // namespace vantrel
