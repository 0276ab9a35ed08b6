/*
 * Turns system-clock instants into text: UTC by integer arithmetic on the count since the epoch,
 * and compact local time through the C library.
 */
#include "common/utc_time.h"

#include <ctime>
#include <cstdio>

namespace vantor::common {

std::string format_utc(SystemTime time, int fraction_digits, const char* suffix) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
  // microsecond gives secs 0 and frac -1, which become second -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  // The civil calendar of C++20 (not gmtime, which some C runtimes refuse
  // for times before 1970).
  auto day_count = secs / 86400;
  auto second_of_day = secs % 86400;
  // The same borrow for days: second -1 becomes second 86399 of day -1, which prints as
  // 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    day_count -= 1;
  }
  const year_month_day date{sys_days(days(day_count))};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                        static_cast<int>(second_of_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction_digits == 3) {
    // Integer division drops the rest: 999999 microseconds print as .999.
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1000));
    out += buf;
  } else if (fraction_digits == 6) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  out += suffix;
  return out;
}

std::string local_stamp(SystemTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace vantor::common
