// UTC time texts.
#pragma once

#include <chrono>
#include <string>

namespace vantor::common {

using SystemTime = std::chrono::system_clock::time_point;

// YYYY-MM-DDTHH:MM:SS followed by `fraction_digits` (0, 3 or 6) digits of the
// second, truncated, and then `suffix` ("Z" or "+00:00").
std::string format_utc(SystemTime time, int fraction_digits, const char* suffix);

// YYYY-MM-DDTHH:MM:SS.mmmZ, milliseconds truncated.
inline std::string utc_millis_z(SystemTime time) { return format_utc(time, 3, "Z"); }

// The local clock as YYYYmmdd-HHMMSS (file and folder names).
std::string local_stamp(SystemTime time);

}  // namespace vantor::common
