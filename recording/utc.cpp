#include "recording/utc.h"

#include "common/errors.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace vantor::recording {

using common::ValidationError;

namespace {

// The reader below follows the grammar of Python's datetime.fromisoformat
// step by step, including the places where that grammar reads up to the
// terminating NUL of its buffer: the text is copied into a NUL-padded buffer
// so that every read stays inside it.

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;
constexpr int kDaysBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysInMonth[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap(int year) {
  unsigned y = static_cast<unsigned>(year);
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int days_in_month(int year, int month) {
  return month == 2 && is_leap(year) ? 29 : kDaysInMonth[month];
}

// Day number with 0001-01-01 as 1 (proleptic Gregorian); year >= 1.
std::int64_t ymd_to_ord(int year, int month, int day) {
  std::int64_t y = year - 1;
  std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  days += kDaysBeforeMonth[month] + (month > 2 && is_leap(year) ? 1 : 0);
  return days + day;
}

void ord_to_ymd(std::int64_t ordinal, int& year, int& month, int& day) {
  // Days from 0001-01-01 as a civil date (Howard Hinnant's algorithm, with
  // 0001-01-01 = 719163 days before 1970-01-01).
  std::int64_t z = ordinal - 719163 + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

const char* parse_digits(const char* p, int& value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p++)) - '0';
    if (digit > 9) return nullptr;
    value = value * 10 + static_cast<int>(digit);
  }
  return p;
}

// Where the date ends and the one-character separator stands.
std::ptrdiff_t find_separator(const char* s, std::size_t len) {
  if (len == 7) return 7;
  if (s[4] == '-') {
    if (s[5] == 'W') {
      if (len < 8) return -1;
      if (len > 8 && s[8] == '-') {
        if (len == 9) return -1;
        if (len > 10 && is_digit(s[10])) return 8;
        return 10;
      }
      return 8;
    }
    return 10;
  }
  if (s[4] == 'W') {
    std::size_t idx = 7;
    for (; idx < len; ++idx) {
      if (!is_digit(s[idx])) break;
    }
    if (idx < 9) return static_cast<std::ptrdiff_t>(idx);
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

// ISO week date to calendar date; false when out of range.
bool iso_to_ymd(int iso_year, int iso_week, int iso_day, int& year, int& month, int& day) {
  if (iso_year < kMinYear || iso_year > kMaxYear) return false;
  std::int64_t first_day = ymd_to_ord(iso_year, 1, 1);
  int first_weekday = static_cast<int>((first_day + 6) % 7);
  if (iso_week <= 0 || iso_week >= 53) {
    bool ok = iso_week == 53 && (first_weekday == 3 || (first_weekday == 2 && is_leap(iso_year)));
    if (!ok) return false;
  }
  if (iso_day <= 0 || iso_day >= 8) return false;
  std::int64_t week1_monday = first_day - first_weekday + (first_weekday > 3 ? 7 : 0);
  ord_to_ymd(week1_monday + (iso_week - 1) * 7 + iso_day - 1, year, month, day);
  return true;
}

bool parse_date(const char* s, std::size_t len, int& year, int& month, int& day) {
  const char* p = parse_digits(s, year, 4);
  if (!p) return false;
  bool uses_separator = *p == '-';
  if (uses_separator) ++p;
  if (*p == 'W') {
    ++p;
    int week = 0;
    int weekday = 0;
    p = parse_digits(p, week, 2);
    if (!p) return false;
    if (static_cast<std::size_t>(p - s) < len) {
      if (uses_separator && *p++ != '-') return false;
      p = parse_digits(p, weekday, 1);
      if (!p) return false;
    } else {
      weekday = 1;
    }
    return iso_to_ymd(year, week, weekday, year, month, day);
  }
  p = parse_digits(p, month, 2);
  if (!p) return false;
  if (uses_separator && *p++ != '-') return false;
  return parse_digits(p, day, 2) != nullptr;
}

// HH[:MM[:SS[.ffffff]]] (or without colons). Returns <0 on failure, 1 when
// text follows that is not the end of the buffer, else 0.
int parse_hh_mm_ss_ff(const char* p, const char* p_end, int& hour, int& minute, int& second,
                      int& microsecond) {
  hour = minute = second = microsecond = 0;
  int* values[3] = {&hour, &minute, &second};
  bool has_separator = true;
  for (int i = 0; i < 3; ++i) {
    p = parse_digits(p, *values[i], 2);
    if (!p) return -3;
    char c = *p++;
    if (i == 0) has_separator = c == ':';
    if (p >= p_end) return c != '\0';
    if (has_separator && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (!has_separator) {
      --p;
    } else {
      return -4;
    }
  }
  std::size_t remaining = static_cast<std::size_t>(p_end - p);
  std::size_t to_parse = remaining >= 6 ? 6 : remaining;
  p = parse_digits(p, microsecond, to_parse);
  if (!p) return -3;
  static constexpr int kCorrection[] = {100000, 10000, 1000, 100, 10};
  if (to_parse < 6) microsecond *= kCorrection[to_parse - 1];
  while (is_digit(*p)) ++p;
  return *p != '\0';
}

struct ParsedTime {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool has_offset = false;
  int offset_seconds = 0;
  int offset_microseconds = 0;
};

// Returns false when the time (and offset) text does not parse.
bool parse_time(const char* s, std::size_t len, ParsedTime& t) {
  const char* p_end = s + len;
  const char* tz = s;
  do {
    if (*tz == 'Z' || *tz == '+' || *tz == '-') break;
  } while (++tz < p_end);
  int rv = parse_hh_mm_ss_ff(s, tz, t.hour, t.minute, t.second, t.microsecond);
  if (rv < 0) return false;
  if (tz == p_end) return rv != 1;
  if (*tz == 'Z') {
    t.has_offset = true;
    return tz[1] == '\0';
  }
  int sign = *tz == '-' ? -1 : 1;
  ++tz;
  int h = 0, m = 0, sec = 0, us = 0;
  rv = parse_hh_mm_ss_ff(tz, p_end, h, m, sec, us);
  if (rv != 0) return false;
  t.has_offset = true;
  t.offset_seconds = sign * (h * 3600 + m * 60 + sec);
  t.offset_microseconds = sign * us;
  return true;
}

// A lone surrogate in generalised UTF-8 (ED A0..BF xx), as a JSON escape
// such as \ud800 leaves it.
bool is_surrogate_at(const char* s, std::size_t len, std::size_t i) {
  return i + 2 < len && static_cast<unsigned char>(s[i]) == 0xED &&
         (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

constexpr std::int64_t kEpochSeconds = 719163LL * 86400;  // 0001-01-01 to 1970-01-01

std::int64_t utc_to_seconds(int year, int month, int day, int hour, int minute, int second) {
  return ((ymd_to_ord(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
}

// Local wall-clock seconds (since 0001-01-01) of POSIX-based seconds `u`;
// nullopt when the local date is out of range.
std::optional<std::int64_t> local_seconds(std::int64_t u) {
  std::time_t t = static_cast<std::time_t>(u - kEpochSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  return utc_to_seconds(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The POSIX-based instant of a local wall-clock time, fold 0 (the earlier of
// two in a repeated hour, the later guess in a skipped one).
std::optional<std::int64_t> local_to_seconds(std::int64_t t) {
  constexpr std::int64_t kMaxFold = 86400;
  auto lt = local_seconds(t);
  if (!lt) return std::nullopt;
  std::int64_t a = *lt - t;
  std::int64_t u1 = t - a;
  auto t1 = local_seconds(u1);
  if (!t1) return std::nullopt;
  std::int64_t b;
  if (*t1 == t) {
    std::int64_t u2 = u1 - kMaxFold;
    auto l2 = local_seconds(u2);
    if (!l2) return std::nullopt;
    b = *l2 - u2;
    if (a == b) return u1;
  } else {
    b = *t1 - u1;
  }
  std::int64_t u2 = t - b;
  auto t2 = local_seconds(u2);
  if (!t2) return std::nullopt;
  if (*t2 == t) return u2;
  if (*t1 == t) return u1;
  return u1 > u2 ? u1 : u2;
}

// The UTC offset of local time at POSIX seconds `posix`.
std::optional<std::int64_t> local_offset(std::int64_t posix) {
  std::time_t t = static_cast<std::time_t>(posix);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
#ifdef _WIN32
  // Windows' struct tm has no tm_gmtoff: the local wall clock minus UTC.
  const std::int64_t utc = posix + kEpochSeconds;
  return utc_to_seconds(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) - utc;
#else
  return static_cast<std::int64_t>(tm.tm_gmtoff);
#endif
}

// The text as Python's repr() writes a str: quoted, with backslash escapes
// for control characters and lone surrogates.
std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (is_surrogate_at(text.data(), text.size(), i)) {
      const unsigned cp = 0xD000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

[[noreturn]] void invalid(std::string_view text) {
  throw ValidationError("Invalid isoformat string: " + quoted(text));
}

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// A small buffer that only reaches the heap for long texts.
class PaddedBuffer {
 public:
  static constexpr std::size_t kPadding = 16;
  explicit PaddedBuffer(std::size_t capacity) {
    if (capacity + kPadding > sizeof(local_)) {
      heap_.assign(capacity + kPadding, '\0');
      data_ = heap_.data();
    } else {
      std::memset(local_, 0, sizeof(local_));
      data_ = local_;
    }
  }
  char* data() { return data_; }

 private:
  char local_[96];
  std::string heap_;
  char* data_;
};

}  // namespace

UtcTime utc_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string isoformat_utc(UtcTime time) {
  // Own arithmetic on microseconds: the system clock's nanosecond time points
  // cannot hold years before 1678 or after 2261.
  const std::int64_t us = time.time_since_epoch().count();
  std::int64_t days = us / kMicrosPerDay;
  std::int64_t rest = us % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  int year = 0, month = 0, day = 0;
  ord_to_ymd(days + 719163, year, month, day);
  const std::int64_t seconds = rest / kMicrosPerSecond;
  const std::int64_t millis = rest % kMicrosPerSecond / 1000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                        static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                        static_cast<int>(seconds % 60), static_cast<int>(millis));
  return std::string(buf, static_cast<std::size_t>(n));
}

UtcTime parse_utc(std::string_view text) {
  // Every "Z" stands for "+00:00".
  std::size_t zs = 0;
  bool ascii = true;
  for (char c : text) {
    zs += c == 'Z';
    ascii &= static_cast<unsigned char>(c) < 0x80;
  }
  PaddedBuffer buffer(text.size() + zs * 5);
  char* s = buffer.data();
  std::size_t len = 0;
  for (char c : text) {
    if (c == 'Z') {
      std::memcpy(s + len, "+00:00", 6);
      len += 6;
    } else {
      s[len++] = c;
    }
  }

  if (!ascii) {
    // Count characters, and let a lone surrogate stand as the separator at
    // character 7, 8 or 10 (it reads as "T"); anywhere else it cannot be
    // encoded and the text is refused.
    std::size_t chars = 0;
    std::size_t offsets[11] = {};
    for (std::size_t i = 0; i < len; i += utf8_length(static_cast<unsigned char>(s[i]))) {
      if (chars < 11) offsets[chars] = i;
      ++chars;
    }
    if (chars < 7) invalid(text);
    for (std::size_t pos : {std::size_t{7}, std::size_t{8}, std::size_t{10}}) {
      if (pos > chars) break;
      if (pos < chars && is_surrogate_at(s, len, offsets[pos])) {
        std::size_t at = offsets[pos];
        s[at] = 'T';
        std::memmove(s + at + 1, s + at + 3, len - at - 3);
        len -= 2;
        std::memset(s + len, 0, 2);
        break;
      }
    }
    for (std::size_t i = 0; i < len; ++i) {
      if (is_surrogate_at(s, len, i)) invalid(text);
    }
  } else if (len < 7) {
    invalid(text);
  }

  std::ptrdiff_t separator = find_separator(s, len);
  if (separator < 0) invalid(text);
  int year = 0, month = 0, day = 0;
  if (!parse_date(s, static_cast<std::size_t>(separator), year, month, day)) invalid(text);
  ParsedTime t;
  if (len > static_cast<std::size_t>(separator)) {
    // The separator is one character, which may take several bytes.
    std::size_t start = static_cast<std::size_t>(separator);
    unsigned char lead = static_cast<unsigned char>(s[start]);
    start += lead < 0x80 ? 1 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF0) == 0xF0 ? 4 : 2;
    if (start > len || !parse_time(s + start, len - start, t)) invalid(text);
  }
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    invalid(text);
  }

  // Seconds counted from day 1 = 0001-01-01 (so 0001-01-01 itself starts at 86400).
  std::int64_t wall = utc_to_seconds(year, month, day, t.hour, t.minute, t.second);
  std::int64_t offset_us = 0;
  if (t.has_offset) {
    if (t.offset_seconds != 0) {
      offset_us =
          static_cast<std::int64_t>(t.offset_seconds) * kMicrosPerSecond + t.offset_microseconds;
      if (offset_us <= -kMicrosPerDay || offset_us >= kMicrosPerDay) invalid(text);
    }
  } else {
    auto seconds = local_to_seconds(wall);
    if (!seconds) invalid(text);
    auto gmtoff = local_offset(*seconds - kEpochSeconds);
    if (!gmtoff) invalid(text);
    offset_us = *gmtoff * kMicrosPerSecond;
  }
  std::int64_t utc_us = wall * kMicrosPerSecond + t.microsecond - offset_us;
  constexpr std::int64_t kFirst = 86400 * kMicrosPerSecond;
  const std::int64_t last = (ymd_to_ord(kMaxYear, 12, 31) + 1) * kMicrosPerDay - 1;
  if (utc_us < kFirst || utc_us > last) invalid(text);
  return UtcTime(std::chrono::microseconds(utc_us - kEpochSeconds * kMicrosPerSecond));
}

UtcTime bucket_end(UtcTime time, double sample_hz) {
  if (!(sample_hz > 0)) throw ValidationError("sample_hz must be positive");
  const double interval = 1.0 / sample_hz;
  const std::int64_t us = time.time_since_epoch().count();
  // POSIX seconds as the correctly rounded quotient (exact below 2^53 us).
  double seconds;
  if (us >= -(std::int64_t{1} << 53) && us <= (std::int64_t{1} << 53)) {
    seconds = static_cast<double>(us) / 1e6;
  } else {
    seconds = static_cast<double>(static_cast<long double>(us) / 1e6L);
  }
  const double end = (std::floor(seconds / interval) + 1.0) * interval;
  if (!std::isfinite(end)) throw ValidationError("Bucket end is out of range");
  // Whole seconds and microseconds, the fraction rounded half to even.
  double whole;
  volatile double fraction = std::modf(end, &whole);
  double micros = fraction * 1e6;
  double rounded = std::round(micros);
  if (std::fabs(micros - rounded) == 0.5) rounded = 2.0 * std::round(micros / 2.0);
  if (rounded >= 1e6) {
    rounded -= 1e6;
    whole += 1.0;
  } else if (rounded < 0) {
    rounded += 1e6;
    whole -= 1.0;
  }
  constexpr double kFirstSecond = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kLastSecond = 253402300799.0;   // 9999-12-31T23:59:59Z
  if (!(whole >= kFirstSecond && whole <= kLastSecond)) {
    throw ValidationError("Bucket end is out of range");
  }
  return UtcTime(std::chrono::microseconds(static_cast<std::int64_t>(whole) * kMicrosPerSecond +
                                           static_cast<std::int64_t>(rounded)));
}

}  // namespace vantor::recording
