// Reply head assembly as a table: a request head and what the handler did go
// in; the exact head bytes, when the discard read ran and what becomes of
// the connection come out. The finish step's I/O is played here: the discard
// read does what the case says, and a write may fail.
#include "server/http/reply_head.h"

#include <gtest/gtest.h>

#include <string>

#include "server/http/request_reader.h"
#include "server/reply_writer.h"
#include "server/request.h"

namespace vantrel {
namespace {

// Passed to writeReplyHead as the date text, so no clock is involved and whole heads can be
// compared byte for byte.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// What the discard read makes of the body when it runs.
enum class Discard { ReadsToEnd, GivesUp, ReadsNothing };
// When it ran: before the head (the unread-body step), after the reply, or never.
enum class Ran { Never, BeforeHead, AfterReply };

using Action = void (*)(ReplyWriter&);

// Rows fill the fields by position, so the order here must match the table. The last three have
// defaults; a row that sets writeFails has to spell out discard and continuePending as well.
struct Case {
  const char* name;
  std::string head;  // the request head
  Action handler;
  std::string reply;  // the exact head, Date as kDate
  Ran discardRan;
  Fate fate;
  Discard discard = Discard::ReadsToEnd;
  bool continuePending = false;  // set by the Expect rules
  bool writeFails = false;
};

struct Outcome {
  std::string head;
  // Stays Never when neither of the two places in finish that run the discard is reached.
  Ran discardRan = Ran::Never;
  Fate fate = Fate::Reuse;
};

// ReadsNothing leaves both flags alone: the body is then neither at its end nor given up, which is
// a third state for the decision at the end.
void runDiscard(Discard discard, BodyState& body) {
  if (discard == Discard::ReadsToEnd) body.endSeen = true;
  if (discard == Discard::GivesUp) body.abandoned = true;
}

// Plays one exchange in a fixed order: read the request head, run the handler, plan, perhaps
// discard the body, write the head, perhaps discard after it, then decide the connection's fate.
// The same BodyState goes through all the later steps, so what a discard does to it is seen by
// each step after it.
Outcome finish(const Case& c) {
  Request request;
  HeadReader reader;
  reader.start(request);
  // An EXPECT and not an ASSERT, because a fatal assertion can only be used in a function
  // returning void.
  EXPECT_EQ(reader.feed(c.head).outcome, HeadOutcome::Done) << "the head is not accepted";
  // The table's heads carry no Expect line, so the flag comes from the row. It has to be set after
  // the head is read and before the writer is reset with the request.
  request.continuePending = c.continuePending;
  ReplyWriter writer;
  writer.reset(request);
  c.handler(writer);
  // Handlers such as silent or fillsTheBuffer choose no status; they get 200 here, before the
  // planning reads the writer.
  if (!writer.statusSet()) writer.setStatus(200);

  BodyState body;
  // A chunked request has a contentLength of -1, so the length test alone would miss its body. A
  // request without a body starts out with its end seen.
  body.present = request.chunked || request.contentLength > 0;
  body.endSeen = !body.present;
  // -1 stands for a length not known in advance, as with chunked bodies.
  body.remaining = request.chunked ? -1 : request.contentLength;
  Outcome out;
  // The plan comes before the head is written because the discard it may ask for changes what the
  // head says. With Content-Length 10, a body read to its end gives a head with no Connection
  // line, while one given up gives Connection: close.
  HeadPlan plan = planReplyHead(writer, body);
  if (plan.discardFirst) {
    runDiscard(c.discard, body);
    out.discardRan = Ran::BeforeHead;
  }
  ReplyHead head = writeReplyHead(plan, writer, body, kDate, out.head);
  // Taken before the late discard and handed on to reuseOrClose, so the decision knows that the
  // client was still waiting for a 100-continue.
  bool continueOwed = writer.takeContinue();
  // The late read needs a reply that went out and a body not yet tried: a discard run before the
  // head is not repeated, even if it gave up.
  if (!c.writeFails && body.present && out.discardRan == Ran::Never) {
    runDiscard(c.discard, body);
    out.discardRan = Ran::AfterReply;
  }
  // The body goes in as the discard left it. With a 100-continue owed, a body of 10 read to its
  // end after the reply gives PlainClose, and one given up gives LingeringClose.
  out.fate = reuseOrClose(head, writer, body, continueOwed, c.writeFails);
  return out;
}

// Handler actions.
void silent(ReplyWriter&) {}
void notFound(ReplyWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.setStatus(404);
  // 19 bytes with the newline, which is the Content-Length the table expects, for HEAD as well as
  // for GET.
  w.write("404 page not found\n");
}
void badRequestClose(ReplyWriter& w) {
  w.header().set("Connection", "close");
  w.setStatus(400);
}
void capitalClose(ReplyWriter& w) {
  // Differs from badRequestClose only in the capital letter, and that is enough for the connection
  // to be kept.
  w.header().set("Connection", "Close");
  w.setStatus(400);
}
void keepAliveEntry(ReplyWriter& w) { w.header().set("Connection", "keep-alive"); }
void closeAmongWords(ReplyWriter& w) { w.header().set("Connection", "upgrade, close"); }
void ownLength(ReplyWriter& w) {
  w.header().set("Content-Length", "0");
  w.setStatus(200);
}
void lengthNotANumber(ReplyWriter& w) { w.header().set("Content-Length", "abc"); }
// Exactly 2048 bytes still get a Content-Length. One byte more, as in the next handler, and the
// reply is chunked on HTTP/1.1, or on HTTP/1.0 has neither line and runs to the close.
void fillsTheBuffer(ReplyWriter& w) { w.write(std::string(2048, 'x')); }
void overflowsTheBuffer(ReplyWriter& w) { w.write(std::string(2049, 'x')); }
// The names are added out of order and X-Later twice with another name between, so the expected
// head shows both the sorting by name and the kept order of equal names.
void unsortedEntries(ReplyWriter& w) {
  w.header().add("X-Later", "1");
  w.header().add("Cache-Control", "no-store");
  w.header().add("X-Later", "2");
  w.header().add("A-First", "a");
}
void bodyTooLargeForOptions(ReplyWriter& w) {
  w.header().set("Content-Length", "0");
  // The expected head has Connection: close before Date, among the handler's lines and sorted
  // ahead of Content-Length, and not after Date where the automatic closing line goes.
  w.requestTooLarge();
  w.setStatus(200);
}

// The text in more must be whole field lines, each with its own CRLF; the CRLF added last is the
// empty line that ends the head.
std::string get(std::string_view version, std::string_view more = "", std::string_view method = "GET") {
  return std::string(method) + " /health HTTP/" + std::string(version) + "\r\nHost: x\r\n" + std::string(more) +
         "\r\n";
}
// Only the order of the arguments differs from get: the field lines come first because most POST
// rows need them and keep version 1.1.
std::string post(std::string_view more, std::string_view version = "1.1") { return get(version, more, "POST"); }

// The Date line parts the two groups: the handler's own lines stand before it, the lines the
// assembly adds stand after it. A row thus also checks on which side a line appears.
std::string reply(std::string_view statusLine, std::string_view handlerLines, std::string_view added) {
  return std::string(statusLine) + "\r\n" + std::string(handlerLines) + "Date: " + std::string(kDate) + "\r\n" +
         std::string(added) + "\r\n";
}

const std::string kOk11 = reply("HTTP/1.1 200 OK", "", "Content-Length: 0\r\n");
const std::string kOk11Close = reply("HTTP/1.1 200 OK", "", "Content-Length: 0\r\nConnection: close\r\n");
const std::string kOk10 = reply("HTTP/1.0 200 OK", "", "Content-Length: 0\r\n");
const std::string kOk10KeepAlive = reply("HTTP/1.0 200 OK", "", "Content-Length: 0\r\nConnection: keep-alive\r\n");
const std::string kOk10Close = reply("HTTP/1.0 200 OK", "", "Content-Length: 0\r\nConnection: close\r\n");
const std::string kNotFoundLines = "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the row as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// To trace a row: a POST with Content-Length 262143 has its body read before the head, endSeen
// becomes true, no Connection line is added and the fate is Reuse. With 262144 the head says close
// first, the read runs after the reply, and the fate is LingeringClose even though that read
// reaches the end.
std::vector<Case> cases() {
  // A std::string, so that a row can append further field lines to it with +.
  const std::string keepAlive = "Connection: keep-alive\r\n";
  return {
      // Automatic length.
      {"LengthOfWhatTheHandlerWrote", get("1.1"), silent, kOk11, Ran::Never, Fate::Reuse},
      {"NotFoundDeclaresItsBody", get("1.1"), notFound,
       reply("HTTP/1.1 404 Not Found", kNotFoundLines, "Content-Length: 19\r\n"), Ran::Never, Fate::Reuse},
      {"HeadWithNothingWrittenHasNoLength", get("1.1", "", "HEAD"), silent, reply("HTTP/1.1 200 OK", "", ""),
       Ran::Never, Fate::Reuse},
      {"HeadWithABodyKeepsItsLength", get("1.1", "", "HEAD"), notFound,
       reply("HTTP/1.1 404 Not Found", kNotFoundLines, "Content-Length: 19\r\n"), Ran::Never, Fate::Reuse},
      {"HandlersOwnLength", get("1.1"), ownLength, reply("HTTP/1.1 200 OK", "Content-Length: 0\r\n", ""),
       Ran::Never, Fate::Reuse},
      {"BufferFullStillDeclared", get("1.1"), fillsTheBuffer, reply("HTTP/1.1 200 OK", "", "Content-Length: 2048\r\n"),
       Ran::Never, Fate::Reuse},
      // Any Content-Length entry stops the automatic length; only a number declares one.
      {"LengthThatIsNoNumberIsChunked", get("1.1"), lengthNotANumber,
       reply("HTTP/1.1 200 OK", "Content-Length: abc\r\n", "Transfer-Encoding: chunked\r\n"), Ran::Never,
       Fate::Reuse},

      // HTTP/1.0 keep-alive.
      {"Http10Closes", get("1.0"), silent, kOk10, Ran::Never, Fate::PlainClose},
      {"Http10KeepAlive", get("1.0", keepAlive), silent, kOk10KeepAlive, Ran::Never, Fate::Reuse},
      {"Http10KeepAliveHead", get("1.0", keepAlive, "HEAD"), silent,
       reply("HTTP/1.0 200 OK", "", "Connection: keep-alive\r\n"), Ran::Never, Fate::Reuse},
      {"Http10KeepAliveYieldsToTheHandlersEntry", get("1.0", keepAlive), keepAliveEntry,
       reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n", "Content-Length: 0\r\n"), Ran::Never, Fate::Reuse},
      {"Http10HandlersCloseStands", get("1.0", keepAlive), badRequestClose,
       reply("HTTP/1.0 400 Bad Request", "Connection: close\r\n", "Content-Length: 0\r\n"), Ran::Never,
       Fate::PlainClose},
      {"Http11CloseRequested", get("1.1", "Connection: close\r\n"), silent, kOk11Close, Ran::Never,
       Fate::PlainClose},
      {"Http11KeepAliveAddsNothing", get("1.1", keepAlive), silent, kOk11, Ran::Never, Fate::Reuse},

      // The handler's close: the exact value only.
      {"HandlersClose", get("1.1"), badRequestClose,
       reply("HTTP/1.1 400 Bad Request", "Connection: close\r\n", "Content-Length: 0\r\n"), Ran::Never,
       Fate::PlainClose},
      {"HandlersCapitalCloseKeepsTheConnection", get("1.1"), capitalClose,
       reply("HTTP/1.1 400 Bad Request", "Connection: Close\r\n", "Content-Length: 0\r\n"), Ran::Never,
       Fate::Reuse},

      // Unsent 100-continue.
      {"ContinueOwedBodyArrivesAfter", post("Content-Length: 10\r\n"), silent, kOk11Close, Ran::AfterReply,
       Fate::PlainClose, Discard::ReadsToEnd, true},
      {"ContinueOwedPeerGoesAway", post("Content-Length: 10\r\n"), silent, kOk11Close, Ran::AfterReply,
       Fate::LingeringClose, Discard::GivesUp, true},

      // Unread body before the reply: below the discard limit first, at it or above after.
      {"SmallBodyReadFirst", post("Content-Length: 10\r\n"), silent, kOk11, Ran::BeforeHead, Fate::Reuse},
      {"BodyJustBelowTheLimitReadFirst", post("Content-Length: 262143\r\n"), silent, kOk11, Ran::BeforeHead,
       Fate::Reuse},
      {"SmallBodyCutShort", post("Content-Length: 10\r\n"), silent, kOk11Close, Ran::BeforeHead,
       Fate::LingeringClose, Discard::GivesUp},
      {"ChunkedBodyReadFirst", post("Transfer-Encoding: chunked\r\n"), silent, kOk11, Ran::BeforeHead, Fate::Reuse},
      {"ChunkedBodyTooLong", post("Transfer-Encoding: chunked\r\n"), silent, kOk11Close, Ran::BeforeHead,
       Fate::LingeringClose, Discard::GivesUp},
      {"BodyAtTheLimitReadAfter", post("Content-Length: 262144\r\n"), silent, kOk11Close, Ran::AfterReply,
       Fate::LingeringClose},
      {"BodyAboveTheLimitGivenUp", post("Content-Length: 262145\r\n"), silent, kOk11Close, Ran::AfterReply,
       Fate::LingeringClose, Discard::GivesUp},
      // The too-large close is said whatever the version.
      {"Http10BodyAtTheLimit", post(keepAlive + "Content-Length: 262144\r\n", "1.0"), silent, kOk10Close,
       Ran::AfterReply, Fate::LingeringClose},
      {"TooLargeReplacesTheHandlersEntry", post("Content-Length: 262144\r\n"), keepAliveEntry, kOk11Close,
       Ran::AfterReply, Fate::LingeringClose},
      {"BodyWithCloseNotRead", post("Content-Length: 10\r\nConnection: close\r\n"), silent, kOk11Close,
       Ran::AfterReply, Fate::PlainClose, Discard::ReadsNothing},
      // Keep-alive said, but the close wanted left the body unread: never reused.
      {"Http10KeepAliveAndCloseLeaveTheBody", post("Connection: keep-alive, close\r\nContent-Length: 10\r\n", "1.0"),
       silent, kOk10KeepAlive, Ran::BeforeHead, Fate::PlainClose, Discard::ReadsNothing},
      {"HandlerFoundTheBodyTooLarge", post("Content-Length: 5000\r\n"), bodyTooLargeForOptions,
       reply("HTTP/1.1 200 OK", "Connection: close\r\nContent-Length: 0\r\n", ""), Ran::AfterReply,
       Fate::LingeringClose},

      // Body delimitation.
      {"PassedBodyIsChunked", get("1.1"), overflowsTheBuffer,
       reply("HTTP/1.1 200 OK", "", "Transfer-Encoding: chunked\r\n"), Ran::Never, Fate::Reuse},
      {"PassedBodyOn10RunsToTheClose", get("1.0", keepAlive), overflowsTheBuffer, reply("HTTP/1.0 200 OK", "", ""),
       Ran::Never, Fate::PlainClose},

      // Closing line: the handler's entry goes unless it names close as a word.
      {"ClosingLineReplacesTheHandlersEntry", get("1.1", "Connection: close\r\n"), keepAliveEntry, kOk11Close,
       Ran::Never, Fate::PlainClose},
      {"ClosingLineYieldsToCloseAsAWord", get("1.1", "Connection: close\r\n"), closeAmongWords,
       reply("HTTP/1.1 200 OK", "Connection: upgrade, close\r\n", "Content-Length: 0\r\n"), Ran::Never,
       Fate::PlainClose},
      {"AmbiguousFramingCloses", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), silent, kOk11Close,
       Ran::AfterReply, Fate::PlainClose},

      // Output: handler lines in byte order of their names, values in order.
      {"HandlerLinesSorted", get("1.1"), unsortedEntries,
       reply("HTTP/1.1 200 OK", "A-First: a\r\nCache-Control: no-store\r\nX-Later: 1\r\nX-Later: 2\r\n",
             "Content-Length: 0\r\n"),
       Ran::Never, Fate::Reuse},

      // A failed write closes at once: no discard read, no lingering.
      {"WriteFailureClosesPlainly", post("Content-Length: 262145\r\n"), silent, kOk11Close, Ran::Never,
       Fate::PlainClose, Discard::GivesUp, false, true},
      {"WriteFailureEndsAKeptConnection", get("1.1"), silent, kOk11, Ran::Never, Fate::PlainClose,
       Discard::ReadsToEnd, false, true},
  };
}

class ReplyHeadAssembly : public ::testing::TestWithParam<Case> {};

// The three checks are separate and not fatal, so a failing row shows the head, the time of the
// discard and the fate together.
TEST_P(ReplyHeadAssembly, ExactHeadAndDecision) {
  const Case& c = GetParam();
  Outcome out = finish(c);
  EXPECT_EQ(out.head, c.reply);
  EXPECT_EQ(out.discardRan, c.discardRan);
  EXPECT_EQ(out.fate, c.fate);
}

// The row names become part of the test names, so GoogleTest needs them non-empty, unique and made
// of ASCII letters and digits only.
INSTANTIATE_TEST_SUITE_P(Steps, ReplyHeadAssembly, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The assembly reads the records and changes neither: what it decides (an
// automatic length, a close) stays in its own result, and a second run gives
// the same head.
TEST(ReplyHeadAssemblyPurity, LeavesTheRecordsAsTheyWere) {
  Request request;
  HeadReader reader;
  reader.start(request);
  // An HTTP/1.0 request without keep-alive: the connection closes after the reply although the
  // head has no Connection line, so the decision can be seen only in the returned ReplyHead.
  ASSERT_EQ(reader.feed(get("1.0")).outcome, HeadOutcome::Done);
  ReplyWriter writer;
  writer.reset(request);
  writer.setStatus(200);
  const BodyState noBody;
  // Two separate strings, so the second run cannot lean on what the first one wrote.
  std::string first, second;
  ReplyHead head = writeReplyHead(planReplyHead(writer, noBody), writer, noBody, kDate, first);
  writeReplyHead(planReplyHead(writer, noBody), writer, noBody, kDate, second);
  EXPECT_EQ(first, kOk10);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(head.closeAfterReply);
  EXPECT_FALSE(writer.closeAfterReply());
  // -1 means that no length was declared. The head written above does say Content-Length: 0, yet
  // that must not show up in the writer.
  EXPECT_EQ(writer.declaredLength(), -1);
}

}  // namespace
}  // namespace vantrel
