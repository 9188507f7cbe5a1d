#pragma once
// The text of the Date line: IMF-fixdate in UTC, "Sun, 06 Nov 1994 08:49:37 GMT".
#include <cstddef>
#include <ctime>
#include <limits>
#include <string_view>

namespace vantrel {

inline constexpr std::size_t kHttpDateLength = 29;

// Writes exactly kHttpDateLength characters, with no terminating NUL. The
// host's time zone and locale play no part.
void formatHttpDate(std::time_t when, char out[kHttpDateLength]);

// The Date text of the current second, formatted again only when the second
// changes. One per event-loop thread: it has no lock.
class DateCache {
 public:
  using Clock = std::time_t (*)();

  // Constant: a thread's cache needs no first-use guard.
  constexpr explicit DateCache(Clock clock = &wallClockSeconds) : clock_(clock) {}

  // Valid until the next call.
  std::string_view now() { return textOf(clock_()); }
  // The same in two halves, for a caller that has its own use for the
  // second: the clock's second now, and the text of a second it gave.
  std::time_t clockSecond() const { return clock_(); }
  std::string_view textOf(std::time_t second) {
    if (second != formattedSecond_) format(second);
    return {text_, kHttpDateLength};
  }

  static std::time_t wallClockSeconds();

 private:
  void format(std::time_t second);

  Clock clock_;
  // No clock gives this second, so the first call formats.
  std::time_t formattedSecond_ = std::numeric_limits<std::time_t>::min();
  char text_[kHttpDateLength] = {};
};

}  // namespace vantrel
