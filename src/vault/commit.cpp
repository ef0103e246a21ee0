/*
 * Converts between ISO-8601 text and a UTC instant paired with its zone offset. Parsing subtracts
 * the offset from the wall-clock reading; formatting adds it back through Local(), so the printed
 * date is that of the written zone, not of UTC.
 */
#include "vault/commit.h"

#include <cstdlib>

#include <fmt/format.h>

namespace qelt::vault {

namespace {

std::chrono::year_month_day Ymd(std::chrono::sys_seconds t) {
  // Floor rounds towards the past, so instants before 1970 also land on their own day; truncation
  // would give the next one.
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
}

// n decimal digits at s[pos], or -1.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string ZonedTime::Date() const {
  auto d = Ymd(Local());
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string ZonedTime::DateMinuteOffset() const {
  auto local = Local();
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::hh_mm_ss hms(local - day);
  int off = offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first because dividing a negative offset would put a minus in both parts:
  // -19800 prints as "-05:30".
  off = std::abs(off);
  return fmt::format("{} {:02d}:{:02d} {}{:02d}:{:02d}", Date(), hms.hours().count(), hms.minutes().count(), sign,
                     off / 3600, off / 60 % 60);
}

std::optional<ZonedTime> ParseISO8601(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  // Seconds that parsed prove at least 19 bytes, which keeps the fixed separator indexes below in
  // bounds.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  // The zone must end the text, so a missing zone or trailing characters give nullopt.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses impossible dates such as 2023-02-29; a leap second (60) is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
               std::chrono::seconds(se);
  // 14:22:10+01:00 has offset 3600 and is stored as 13:22:10 UTC.
  return ZonedTime{local - std::chrono::seconds(offset), offset};
}

}  // namespace qelt::vault
