/*
 * Checks the exact text of log lines and durations, and how log output leaves the process. The two
 * formatting functions are compared in the test process itself. logLine() and fatal() run in a
 * forked child whose standard error is captured and whose wait status is examined afterwards,
 * since fatal() ends the process that calls it. The time zone is state shared by the whole
 * process, so each row sets it for its own duration only.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "tests/support/forked_child.h"
#include "tests/support/scoped_time_zone.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::ChildStderr;
using test::runInChild;
using test::ScopedTimeZone;

struct LogLineCase {
  const char* zone;
  std::time_t when;
  const char* message;
  const char* expected;
};

TEST(FormatLogLine, LocalTimeWithZeroPaddedFieldsAndOneNewline) {
  // In a POSIX zone rule the offset is what must be added to local time to reach UTC, so XST-5:30
  // lies east and time 0 reads 05:30. A newline is added only where the message does not end in
  // one: "\n" yields the heading and a single newline, while a newline inside the message stays as
  // it is.
  const LogLineCase cases[] = {
      // Every field below ten, in a zone east of UTC.
      {"Asia/Tokyo", 1772568367, "listen tcp :8080: bind: address already in use",
       "2026/03/04 05:06:07 listen tcp :8080: bind: address already in use\n"},
      // West of UTC and in summer time.
      {"America/New_York", 1773493507, "http: Accept error: accept tcp [::]:8080: accept: too many open files; retrying in 5ms",
       "2026/03/14 09:05:07 http: Accept error: accept tcp [::]:8080: accept: too many open files; retrying in 5ms\n"},
      {"America/New_York", 1782964799, "m", "2026/07/01 23:59:59 m\n"},
      // A zone given by rule rather than by name, with a half-hour offset.
      {"XST-5:30", 0, "m", "1970/01/01 05:30:00 m\n"},
      {"UTC0", 0, "already ended\n", "1970/01/01 00:00:00 already ended\n"},
      {"UTC0", 0, "", "1970/01/01 00:00:00 \n"},
      {"UTC0", 0, "two\nlines", "1970/01/01 00:00:00 two\nlines\n"},
      {"UTC0", 0, "\n", "1970/01/01 00:00:00 \n"},
  };
  for (const LogLineCase& c : cases) {
    // Must outlive the formatLogLine() call below, which renders local time; it is dropped at the
    // end of each pass.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(formatLogLine(c.when, c.message), c.expected) << c.zone << " " << c.when;
  }
}

TEST(LogLine, WritesHeadedLinesToStandardError) {
  const auto outcome = runInChild([] {
    logLine("first");
    logLine("second\n");
  });
  ASSERT_TRUE(outcome.ended);
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
  // The clock is the real one, so only the shape of the digits is fixed. regex_match has to cover
  // the whole text, so a doubled newline after "second" or any stray output fails.
  const std::regex layout(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)");
  EXPECT_TRUE(std::regex_match(outcome.stderrText, layout)) << outcome.stderrText;
}

TEST(Fatal, WritesOnlyTheLineAndExitsWithStatusOneWithoutCleanUp) {
  const auto outcome = runInChild([] {
    // If fatal() ran exit handlers, these 13 bytes would land in the captured text and break the
    // full match below.
    std::atexit([] { (void)!write(STDERR_FILENO, "clean-up ran\n", 13); });
    fatal("listen tcp :8080: bind: address already in use");
  });
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
  const std::regex layout(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :8080: bind: address already in use\n)");
  EXPECT_TRUE(std::regex_match(outcome.stderrText, layout)) << outcome.stderrText;
}

TEST(FormatDuration, AcceptBackOffSteps) {
  // The delay doubles from 5ms and is capped at one second: after 640ms comes 1000ms, not 1280ms.
  const std::pair<std::chrono::nanoseconds, const char*> steps[] = {
      {5ms, "5ms"},     {10ms, "10ms"},   {20ms, "20ms"},   {40ms, "40ms"},   {80ms, "80ms"},
      {160ms, "160ms"}, {320ms, "320ms"}, {640ms, "640ms"}, {1000ms, "1s"},
  };
  for (const auto& [duration, text] : steps) EXPECT_EQ(formatDuration(duration), text);
}

TEST(FormatDuration, ShortestUnitWithTrimmedFraction) {
  // Zero units below the largest are kept (3600s is "1h0m0s") while trailing zeros of a fraction
  // go (90500ms is "1m30.5s"). The micro sign is spelled as its two UTF-8 bytes. min() has a
  // magnitude one greater than max(), so it cannot be negated in 64 signed bits, hence the last
  // digit 8 rather than 7.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {500us, "500\xC2\xB5s"},
      {999999ns, "999.999\xC2\xB5s"},
      {1250us, "1.25ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {120s, "2m0s"},
      {90500ms, "1m30.5s"},
      {3600s, "1h0m0s"},
      {3601s, "1h0m1s"},
      {-5ms, "-5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(formatDuration(duration), text) << duration.count() << "ns";
  }
}

}  // namespace
}  // namespace vantrel
