/*
 * Checks formatHttpDate at fixed instants and under a local zone other than UTC, then DateCache,
 * driven by a settable global second or by the wall clock. httpDate wraps the formatter, and in
 * the wall-clock test its text is the reference for what the cache returns.
 */
#include "server/http/http_date.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scoped_time_zone.h"

namespace vantrel {
namespace {

std::string httpDate(std::time_t when) {
  // The string is built with an explicit length, so the buffer needs no terminating null.
  char text[kHttpDateLength];
  formatHttpDate(when, text);
  return std::string(text, kHttpDateLength);
}

TEST(FormatHttpDate, KnownInstants) {
  const std::pair<std::time_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},   // leap day of a century year
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},  // leap day
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},  // last day of a leap year
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no leap day
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(httpDate(when), text) << when;
}

TEST(FormatHttpDate, IgnoresTheLocalTimeZone) {
  test::ScopedTimeZone zone("Asia/Tokyo");
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The sum is 12:00 on 29 February plus 15 hours, so 03:00 on 1 March in UTC; Tokyo time would
  // read nine hours later.
  EXPECT_EQ(httpDate(1709208000 + 15 * 3600), "Fri, 01 Mar 2024 03:00:00 GMT");
}

std::time_t fakeSecond = 0;
std::time_t fakeClock() { return fakeSecond; }

TEST(DateCache, FollowsTheClockSecondBySecond) {
  DateCache cache(&fakeClock);
  fakeSecond = 0;  // also the value a fresh cache could wrongly take as formatted
  EXPECT_EQ(cache.now(), "Thu, 01 Jan 1970 00:00:00 GMT");
  fakeSecond = 784111777;
  EXPECT_EQ(cache.now(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.now(), "Sun, 06 Nov 1994 08:49:37 GMT");
  fakeSecond = 784111778;
  EXPECT_EQ(cache.now(), "Sun, 06 Nov 1994 08:49:38 GMT");
  fakeSecond = 784111777;  // a clock set back is followed too
  EXPECT_EQ(cache.now(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(DateCache, WallClockGivesTheCurrentSecond) {
  DateCache cache;
  const std::time_t before = std::time(nullptr);
  const std::string text(cache.now());
  const std::time_t after = std::time(nullptr);
  // The second may turn between the two clock reads, so the text may match either of them.
  EXPECT_TRUE(text == httpDate(before) || text == httpDate(after)) << text;
}

}  // namespace
}  // namespace vantrel
