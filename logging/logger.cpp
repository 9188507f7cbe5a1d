#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "server/runtime/sanitizer.h"

namespace vantrel {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

void appendPadded(std::string& out, long value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

// The zone is read when the process starts, not at the first line: that line
// is often the accept-retry line, written exactly when no descriptor is left
// to open the zone file with. (localtime_r need not look at TZ by itself.)
[[maybe_unused]] const bool zoneReadAtStart = (tzset(), true);

std::tm localTime(std::time_t when) {
  std::tm fields{};
  if (localtime_r(&when, &fields) == nullptr) fields = std::tm{};
  return fields;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// Appends `value` / `unit` with the fraction's trailing zeros trimmed, e.g.
// 1250000 in units of 1000000 as "1.25".
void appendScaled(std::string& out, std::uint64_t value, std::uint64_t unit) {
  appendPadded(out, static_cast<long>(value / unit), 1);
  std::uint64_t fraction = value % unit;
  if (fraction == 0) return;
  out.push_back('.');
  for (std::uint64_t place = unit / 10; place > 0 && fraction > 0; place /= 10) {
    out.push_back(static_cast<char>('0' + fraction / place));
    fraction %= place;
  }
}

void appendSubSecond(std::string& out, std::uint64_t ns) {
  if (ns < 1000) {
    appendPadded(out, static_cast<long>(ns), 1);
    out += "ns";
  } else if (ns < 1000000) {
    appendScaled(out, ns, 1000);
    out += "\xC2\xB5s";  // U+00B5 MICRO SIGN
  } else {
    appendScaled(out, ns, 1000000);
    out += "ms";
  }
}

void appendHoursMinutesSeconds(std::string& out, std::uint64_t ns) {
  constexpr std::uint64_t kSecond = 1000000000;
  const std::uint64_t totalSeconds = ns / kSecond;
  const std::uint64_t hours = totalSeconds / 3600;
  const std::uint64_t minutes = totalSeconds / 60 % 60;
  if (hours > 0) {
    appendPadded(out, static_cast<long>(hours), 1);
    out.push_back('h');
  }
  if (hours > 0 || minutes > 0) {
    appendPadded(out, static_cast<long>(minutes), 1);
    out.push_back('m');
  }
  appendScaled(out, ns % (60 * kSecond), kSecond);
  out.push_back('s');
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  const std::tm fields = localTime(when);
  std::string line;
  line.reserve(20 + message.size() + 1);
  appendPadded(line, fields.tm_year + 1900L, 4);
  line.push_back('/');
  appendPadded(line, fields.tm_mon + 1, 2);
  line.push_back('/');
  appendPadded(line, fields.tm_mday, 2);
  line.push_back(' ');
  appendPadded(line, fields.tm_hour, 2);
  line.push_back(':');
  appendPadded(line, fields.tm_min, 2);
  line.push_back(':');
  appendPadded(line, fields.tm_sec, 2);
  line.push_back(' ');
  line += message;
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  const std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard<std::mutex> lock(logMutex());
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
  logLine(message);
  sanitizer::checkLeaks();
  _exit(1);
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // Through unsigned arithmetic so that the most negative value has a magnitude.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out;
  if (magnitude == 0) return "0s";
  if (count < 0) out.push_back('-');
  if (magnitude < 1000000000) {
    appendSubSecond(out, magnitude);
  } else {
    appendHoursMinutesSeconds(out, magnitude);
  }
  return out;
}

}  // namespace vantrel
