// The bare head is a shortcut past the reply head steps: wherever a record
// earns it, its text and what it leaves for the connection must be exactly
// what the steps give; a record that needs any step must not earn it.
#include <gtest/gtest.h>

#include <string>

#include "server/http/reply_head.h"
#include "server/http/request_reader.h"
#include "server/reply_writer.h"
#include "server/request.h"

namespace vantrel {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

using Action = void (*)(ReplyWriter&);

struct Case {
  const char* name;
  std::string head;  // the request head
  Action handler;
  bool bare;  // whether the record earns the bare head
};

void silent(ReplyWriter&) {}
void noContent(ReplyWriter& w) { w.setStatus(204); }
void notFoundNoBody(ReplyWriter& w) { w.setStatus(404); }
void unknownStatus(ReplyWriter& w) { w.setStatus(599); }
void writesNothing(ReplyWriter& w) { w.write(""); }
void writesABody(ReplyWriter& w) { w.write("x"); }
void setsAnEntry(ReplyWriter& w) { w.header().set("Cache-Control", "no-store"); }
void setsItsOwnLength(ReplyWriter& w) { w.header().set("Content-Length", "0"); }
void findsTheBodyTooLarge(ReplyWriter& w) { w.requestTooLarge(); }
// An entry that declared a length and was taken away again.
void removesItsLength(ReplyWriter& w) {
  w.header().set("Content-Length", "7");
  w.setStatus(200);
  w.header().remove("Content-Length");
}

std::string request(std::string_view line, std::string_view more = "") {
  return std::string(line) + "\r\nHost: x\r\n" + std::string(more) + "\r\n";
}

std::vector<Case> cases() {
  const std::string get11 = "GET /health HTTP/1.1";
  return {
      {"SilentHandler", request(get11), silent, true},
      {"NoContentStatus", request(get11), noContent, true},
      {"NotFoundWithoutBody", request(get11), notFoundNoBody, true},
      {"StatusWithNoKnownReason", request(get11), unknownStatus, true},
      {"EmptyWrite", request(get11), writesNothing, true},
      {"RemovedLength", request(get11), removesItsLength, true},
      {"KeepAliveOn11", request(get11, "Connection: keep-alive\r\n"), silent, true},
      {"OtherMethod", request("DELETE /health HTTP/1.1"), silent, true},

      {"Head", request("HEAD /health HTTP/1.1"), silent, false},
      {"Http10", request("GET /health HTTP/1.0"), silent, false},
      {"Http10KeepAlive", request("GET /health HTTP/1.0", "Connection: keep-alive\r\n"), silent, false},
      {"CloseAsked", request(get11, "Connection: close\r\n"), silent, false},
      {"CloseAmongWords", request(get11, "Connection: upgrade, close\r\n"), silent, false},
      {"Body", request(get11), writesABody, false},
      {"HandlerEntry", request(get11), setsAnEntry, false},
      {"HandlersOwnLength", request(get11), setsItsOwnLength, false},
      {"RequestTooLarge", request(get11), findsTheBodyTooLarge, false},
      {"RequestBody", request("POST /health HTTP/1.1", "Content-Length: 3\r\n"), silent, false},
      {"ChunkedRequestBody", request("POST /health HTTP/1.1", "Transfer-Encoding: chunked\r\n"), silent, false},
      {"AmbiguousFraming",
       request("POST /health HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), silent, false},
  };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BareHead : public ::testing::TestWithParam<Case> {};

TEST_P(BareHead, EarnedOnlyWhereTheStepsGiveTheSameHead) {
  const Case& c = GetParam();
  Request req;
  HeadReader reader;
  reader.start(req);
  ASSERT_EQ(reader.feed(c.head).outcome, HeadOutcome::Done);
  ReplyWriter writer;
  writer.reset(req);
  c.handler(writer);
  if (!writer.statusSet()) writer.setStatus(200);
  BodyState body;
  body.present = req.chunked || req.contentLength > 0;
  body.endSeen = !body.present;
  body.remaining = req.chunked ? -1 : req.contentLength;

  ASSERT_EQ(earnsBareHead(writer, body), c.bare);
  if (!c.bare) return;
  HeadPlan plan = planReplyHead(writer, body);
  EXPECT_FALSE(plan.discardFirst);
  std::string stepsHead;
  ReplyHead steps = writeReplyHead(plan, writer, body, kDate, stepsHead);
  char text[kBareHeadCapacity];
  EXPECT_EQ(std::string_view(text, putBareHead(text, writer.status(), kDate)), stepsHead);
  EXPECT_FALSE(steps.chunked);
  EXPECT_FALSE(steps.closeAfterReply);
  EXPECT_FALSE(steps.bodyLimitHit);
  // The decision, too, weighs nothing but the write, and the bare head's
  // short way to it agrees with the whole of it.
  bool continueOwed = writer.takeContinue();
  ReplyHead bare;
  bare.bare = true;
  for (bool writeFailed : {false, true}) {
    Fate expected = writeFailed ? Fate::PlainClose : Fate::Reuse;
    EXPECT_EQ(reuseOrClose(steps, writer, body, continueOwed, writeFailed), expected);
    EXPECT_EQ(reuseOrClose(bare, writer, body, continueOwed, writeFailed), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, BareHead, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::time_t fakeSecond = 0;
std::time_t fakeClock() { return fakeSecond; }

std::string bareHead(int status, std::string_view date) {
  char text[kBareHeadCapacity];
  return std::string(text, putBareHead(text, status, date));
}

// The kept text follows the clock's second and the status asked for.
TEST(BareHeadText, FollowsTheSecondAndTheStatus) {
  DateCache date(&fakeClock);
  BareHeadText kept;
  fakeSecond = 784111777;
  EXPECT_EQ(kept.head(200, date), bareHead(200, "Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(kept.head(200, date), bareHead(200, "Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(kept.head(404, date), bareHead(404, "Sun, 06 Nov 1994 08:49:37 GMT"));
  fakeSecond = 784111778;
  EXPECT_EQ(kept.head(404, date), bareHead(404, "Sun, 06 Nov 1994 08:49:38 GMT"));
  EXPECT_EQ(kept.head(200, date), bareHead(200, "Sun, 06 Nov 1994 08:49:38 GMT"));
  fakeSecond = 784111777;  // a clock set back is followed too
  EXPECT_EQ(kept.head(200, date), bareHead(200, "Sun, 06 Nov 1994 08:49:37 GMT"));
}

}  // namespace
}  // namespace vantrel
