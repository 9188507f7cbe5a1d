#include "server/http/http_date.h"

#include <cstdint>

namespace vantrel {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// Proleptic Gregorian date of a day counted from 1970-01-01, by 400-year eras
// that start on 1 March so that the leap day falls at the end of a year.
CivilDate civilFromDays(std::int64_t days) {
  const std::int64_t shifted = days + 719468;  // days from 0000-03-01
  const std::int64_t era = floorDiv(shifted, 146097);
  const std::int64_t dayOfEra = floorMod(shifted, 146097);
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

char* putDigits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

char* putText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

}  // namespace

void formatHttpDate(std::time_t when, char out[kHttpDateLength]) {
  const std::int64_t seconds = static_cast<std::int64_t>(when);
  const std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  const std::int64_t secondOfDay = floorMod(seconds, kSecondsPerDay);
  const CivilDate date = civilFromDays(days);
  const std::int64_t weekday = floorMod(days + 4, 7);  // 1970-01-01 was a Thursday

  // Years outside 0000..9999 do not fit the fixed width; the wall clock of a
  // running service never shows one, so only the last four digits are kept.
  const std::int64_t year = floorMod(date.year, 10000);

  char* p = out;
  p = putText(p, kWeekdays[weekday]);
  p = putText(p, ", ");
  p = putDigits(p, date.day, 2);
  *p++ = ' ';
  p = putText(p, kMonths[date.month - 1]);
  *p++ = ' ';
  p = putDigits(p, year, 4);
  *p++ = ' ';
  p = putDigits(p, secondOfDay / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay % 60, 2);
  putText(p, " GMT");
}

std::time_t DateCache::wallClockSeconds() { return std::time(nullptr); }

void DateCache::format(std::time_t second) {
  formatHttpDate(second, text_);
  formattedSecond_ = second;
}

}  // namespace vantrel
