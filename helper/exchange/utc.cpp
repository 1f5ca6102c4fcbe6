/*
 * Converts between the server's fixed-width UTC texts and signed milliseconds since the Unix
 * epoch, using the proleptic Gregorian calendar, and parses plain unsigned decimals. parseUTC
 * checks the length and separators, reads each field with number, checks its range, counts days
 * from year 1 and shifts them by the days to 1970. formatUTC reverses that walk for years 1 to
 * 9999. Every refusal is an empty optional.
 */
#include "helper/exchange/utc.h"

#include <cstdio>
#include <limits>

namespace qv::foundation {
namespace {

constexpr std::int64_t kDaysFrom0001To1970 = 719162;
constexpr std::int64_t kMillisPerDay = 86400000;
constexpr std::int64_t kFirstMillis = -62135596800000LL;  // 0001-01-01T00:00:00.000Z
constexpr std::int64_t kLastMillis = 253402300799999LL;   // 9999-12-31T23:59:59.999Z

// Decimal value of a digits-only text (empty gives 0), or -1 when anything else occurs.
// Callers pass at most four characters, so the value cannot overflow.
int number(std::string_view text) {
  // Digits give only non-negative values, so -1 cannot be mistaken for a field.
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int monthDays(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
}

int yearDays(std::int64_t year) { return leap(year) ? 366 : 365; }

}  // namespace

std::optional<std::int64_t> parseUTC(std::string_view text) {
  const std::size_t n = text.size();
  // 20 characters means no fraction; 22, 23 and 24 carry one, two or three fraction digits after
  // the dot.
  if (n != 20 && n != 22 && n != 23 && n != 24) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[n - 1] != 'Z' || (n > 20 && text[19] != '.')) {
    return std::nullopt;
  }
  const int year = number(text.substr(0, 4));
  const int month = number(text.substr(5, 2));
  const int day = number(text.substr(8, 2));
  const int hour = number(text.substr(11, 2));
  const int minute = number(text.substr(14, 2));
  const int second = number(text.substr(17, 2));
  // The day is checked against that month's length, so February 29 passes only in leap years.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > monthDays(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  std::int64_t millis = 0;
  if (n > 20) {
    // The fraction lies between the dot at index 19 and the closing Z.
    const std::string_view fraction = text.substr(20, n - 21);
    const int value = number(fraction);
    if (value < 0) return std::nullopt;
    // Shorter fractions are scaled to milliseconds: ".5" gives 500, ".05" reads 5 and gives 50,
    // and three digits are taken as they are.
    millis = fraction.size() == 1 ? value * 100 : fraction.size() == 2 ? value * 10 : value;
  }
  const std::int64_t y = year - 1;
  // This counts the days before January 1 of `year`: 365 for each prior year plus the leap days
  // among them. For year 1970, y = 1969 gives 718685 + 492 - 19 + 4 = 719162, which the offset
  // cancels to 0.
  std::int64_t days = -kDaysFrom0001To1970 + 365 * y + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += monthDays(year, m);
  days += day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + millis;
}

std::optional<std::string> formatUTC(std::int64_t milliseconds) {
  // The bounds keep the year within four digits for the format.
  if (milliseconds < kFirstMillis || milliseconds > kLastMillis) return std::nullopt;
  std::int64_t days = milliseconds / kMillisPerDay;
  std::int64_t rest = milliseconds % kMillisPerDay;
  // Integer division truncates toward zero, so negative inputs borrow a day. For example, -1 gives
  // days 0 and rest -1, which becomes days -1 and rest 86399999, the last millisecond of the
  // previous day.
  if (rest < 0) {
    rest += kMillisPerDay;
    days -= 1;
  }
  // Days now count from the start of year 1, and the range check keeps the count non-negative.
  days += kDaysFrom0001To1970;
  std::int64_t year = 1;
  // Whole 400-year cycles first (146097 days each) so the walk below stays short.
  year += (days / 146097) * 400;
  // year stays 1 more than a multiple of 400, so the leap pattern of the remaining years matches
  // that of years 1 to 400.
  days %= 146097;
  while (days >= yearDays(year)) days -= yearDays(year++);
  int month = 1;
  while (days >= monthDays(year, month)) days -= monthDays(year, month++);
  const int day = static_cast<int>(days) + 1;
  const int hour = static_cast<int>(rest / 3600000);
  const int minute = static_cast<int>((rest / 60000) % 60);
  const int second = static_cast<int>((rest / 1000) % 60);
  const int millis = static_cast<int>(rest % 1000);
  char buffer[32];
  const int y = static_cast<int>(year);
  const int written =
      millis != 0
          ? std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, month, day, hour,
                          minute, second, millis)
          : std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, month, day, hour, minute,
                          second);
  // A result that is empty or does not fit the buffer is refused rather than truncated.
  if (written <= 0 || static_cast<std::size_t>(written) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(written));
}

std::optional<std::uint64_t> decimal64(std::string_view text) {
  // 2^64 - 1 has 20 digits, so longer text cannot fit. A leading zero is allowed only in the
  // single text "0".
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d stays within kMax exactly when value <= (kMax - d) / 10, and the floor
    // division keeps this test exact.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace qv::foundation
