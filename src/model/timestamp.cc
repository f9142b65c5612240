// Time values of the last-modification attributes (see timestamp.h).
#include "model/timestamp.h"

#include "model/text_case.h"

namespace quarvel {

namespace {

// Reads time strings with two-digit or four-digit years into seconds since 1970 plus a fraction,
// compares such instants, and writes and widens the short stored form. In timestamp_instant one
// position moves through the text: read_number advances it, and read_zone must account for all
// that is left. The calendar arithmetic runs only once the fields have passed the range check.
// Malformed text gives nullopt there, whereas timestamp_generalized returns what it does not
// recognise unchanged.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads n digits at *pos as a number; false when they are not all there.
bool read_number(std::string_view s, size_t* pos, size_t n, int* out) {
  // On any failure *pos and *out keep their old values, since both are stored only after the last
  // digit has been read.
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. The adjustment rounds negative years down, which keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: 1 March gives 0 and 1 January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4 and doe
  // 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The zone at *pos to the end: "Z", "+hhmm" or "-hhmm", or nothing when allow_none.
// Stores the offset east of UTC in seconds.
bool read_zone(std::string_view s, size_t pos, bool allow_none, int64_t* offset) {
  *offset = 0;
  if (pos == s.size()) return allow_none;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  const int sign = s[pos] == '+' ? 1 : -1;
  ++pos;
  int hh = 0, mm = 0;
  if (!read_number(s, &pos, 2, &hh) || !read_number(s, &pos, 2, &mm)) return false;
  // Nothing may follow the four digits. "-0530" gives -19800.
  if (pos != s.size() || hh > 23 || mm > 59) return false;
  *offset = sign * (hh * 3600 + mm * 60);
  return true;
}

}  // namespace

bool is_timestamp_type(std::string_view type) {
  return ascii_caseeq(type, "createtimestamp") || ascii_caseeq(type, "modifytimestamp");
}

std::optional<TimeInstant> timestamp_instant(std::string_view s) {
  size_t pos = 0;
  // Twelve digits or fewer before the seconds or zone mean UTCTime's two-digit year.
  size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  // Ten digits are read as yymmddhhmm and twelve as yymmddhhmmss; any other count takes a
  // four-digit year.
  const bool utc_time = digits == 10 || digits == 12;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (utc_time) {
    if (!read_number(s, &pos, 2, &year)) return std::nullopt;
    // 50 becomes 1950 and 49 becomes 2049. timestamp_generalized splits the centuries at the same
    // point, and the two must agree.
    year += year >= 50 ? 1900 : 2000;
  } else if (!read_number(s, &pos, 4, &year)) {
    return std::nullopt;
  }
  if (!read_number(s, &pos, 2, &month) || !read_number(s, &pos, 2, &day) ||
      !read_number(s, &pos, 2, &hour)) {
    return std::nullopt;
  }
  TimeInstant out;
  if (utc_time) {
    if (!read_number(s, &pos, 2, &minute)) return std::nullopt;
    if (digits == 12 && !read_number(s, &pos, 2, &second)) return std::nullopt;
  } else if (pos + 2 <= s.size() && is_digit(s[pos])) {
    if (!read_number(s, &pos, 2, &minute)) return std::nullopt;
    if (pos + 2 <= s.size() && is_digit(s[pos]) && !read_number(s, &pos, 2, &second)) {
      return std::nullopt;
    }
  }
  if (!utc_time && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return std::nullopt;
    // Trailing zeros are dropped so that equal fractions become equal strings: "50" and "5" both
    // give "5", and "000" gives an empty string.
    out.fraction.assign(s.substr(start, pos - start));
    while (!out.fraction.empty() && out.fraction.back() == '0') out.fraction.pop_back();
  }
  int64_t offset = 0;
  // The two-digit-year form must name its zone; the four-digit form may leave it out and then
  // counts as UTC.
  if (!read_zone(s, pos, !utc_time, &offset)) return std::nullopt;
  // The month is tested before days_in_month uses it as an index. Second 60 is let through for
  // leap seconds and falls on the same instant as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The offset is east of UTC and so is subtracted: 12:00 at +0200 is 10:00 UTC.
  out.seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return out;
}

int timestamp_instant_compare(const TimeInstant& a, const TimeInstant& b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
  // Text order is numeric order for fractions: "25" sorts before "3" as .25 is below .3, and an
  // empty fraction comes first.
  return a.fraction.compare(b.fraction);  // digit strings without trailing zeros
}

// Always in UTC; time 0 gives "700101000000Z". The century is lost here and restored by
// timestamp_generalized.
std::string timestamp_stored_form(time_t when) {
  struct tm utc {};
  gmtime_r(&when, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &utc);
  return buf;
}

// Takes exactly twelve digits and a Z: "991231235959Z" becomes "19991231235959Z". Values that
// already have a four-digit year fail the length test and pass through as they are.
std::string timestamp_generalized(std::string_view stored) {
  if (stored.size() != 13 || (stored.back() != 'Z' && stored.back() != 'z')) {
    return std::string(stored);
  }
  for (size_t i = 0; i < 12; ++i) {
    if (!is_digit(stored[i])) return std::string(stored);
  }
  const int yy = (stored[0] - '0') * 10 + (stored[1] - '0');
  std::string out = yy >= 50 ? "19" : "20";
  out.append(stored.substr(0, 12));
  out += 'Z';
  return out;
}

}  // namespace quarvel
