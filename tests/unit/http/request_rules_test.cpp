// The rules around a head: the stray line breaks dropped after a POST, and
// where an accepted request goes, with the 100-continue it makes owed.
#include <gtest/gtest.h>

#include <string>

#include "server/http/request_reader.h"
#include "server/http/request_rules.h"
#include "server/request.h"

namespace vantrel {
namespace {

// Counting stops at the first byte that is neither CR nor LF, and at four bytes even when more
// breaks follow. "\r\nx\r\n" therefore gives 2, because x ends the run, and three CRLF pairs give
// 4, not 6. CR and LF need not come in pairs: "\n\nGE" gives 2.
TEST(LeadingLineBreaks, OnlyCrAndLfAmongTheFirstFourBytesAreDropped) {
  struct Case {
    std::string next;
    std::size_t dropped;
  } cases[] = {
      {"", 0},          {"GET ", 0},       {"\r\nGET", 2},   {"\n\nGE", 2},     {"\r\r\r\r", 4},
      {"\r\n\r\nGET", 4}, {"\r\n\r\n\r\n", 4}, {"\r\nx\r\n", 2}, {"\n", 1},         {" \r\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(leadingLineBreaks(c.next), c.dropped) << testing::PrintToString(c.next);
}

// The whole head goes in with one feed(), so a row must be a complete head that the reader
// accepts. EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
// value.
Request accepted(const std::string& head) {
  HeadReader reader;
  Request request;
  reader.start(request);
  EXPECT_EQ(reader.feed(head).outcome, HeadOutcome::Done) << head;
  return request;
}

// An expectation other than 100-continue wins over OPTIONS *. A continue is owed only when the
// request is HTTP/1.1 and announces a body, by length or by chunked coding; otherwise the
// expectation is passed over and the request goes where it would have gone without it.
TEST(DispatchOf, ExpectAndOptionsStarDecideWhereARequestGoes) {
  struct Case {
    const char* name;
    std::string head;
    Dispatch where;
    bool continueOwed;
  } cases[] = {
      {"plain GET", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", Dispatch::Handler, false},
      {"continue with a body", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       Dispatch::Handler, true},
      {"continue, chunked", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       Dispatch::Handler, true},
      {"continue without a body", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", Dispatch::Handler, false},
      {"continue on 1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", Dispatch::Handler,
       false},
      {"another expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", Dispatch::ExpectationFailed,
       false},
      {"OPTIONS *, another expectation", "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: nope\r\n\r\n",
       Dispatch::ExpectationFailed, false},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", Dispatch::OptionsStar, false},
      {"OPTIONS * with continue", "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       Dispatch::OptionsStar, true},
      {"OPTIONS on a path", "OPTIONS /health HTTP/1.1\r\nHost: x\r\n\r\n", Dispatch::Handler, false},
      {"another method on *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", Dispatch::Handler, false},
  };
  for (Case& c : cases) {
    Request request = accepted(c.head);
    EXPECT_EQ(dispatchOf(request), c.where) << c.name;
    // Read after dispatchOf() has run on the same request, so this is the flag as it stands once
    // the destination is known.
    EXPECT_EQ(request.continuePending, c.continueOwed) << c.name;
  }
}

// No length at all counts like length 0. A chunked body has to be read to learn its size, so it
// counts as one to read.
TEST(OptionsBody, ReadUnlessTheLengthIsZero) {
  EXPECT_FALSE(optionsBodyToRead(accepted("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_FALSE(optionsBodyToRead(accepted("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
  EXPECT_TRUE(optionsBodyToRead(accepted("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n")));
  EXPECT_TRUE(optionsBodyToRead(accepted("OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")));
}

}  // namespace
}  // namespace vantrel
