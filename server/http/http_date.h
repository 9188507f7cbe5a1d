#pragma once
// The text of the Date line: IMF-fixdate in UTC, "Sun, 06 Nov 1994 08:49:37 GMT".
#include <cstddef>
#include <ctime>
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

  explicit DateCache(Clock clock = &wallClockSeconds);

  // Valid until the next call.
  std::string_view now();

  static std::time_t wallClockSeconds();

 private:
  Clock clock_;
  std::time_t formattedSecond_;
  bool formatted_ = false;
  char text_[kHttpDateLength];
};

}  // namespace vantrel
