// The recording library's time functions.
//
// A UtcTime is an absolute instant (system clock, microsecond resolution);
// it has no zone of its own, so "a time without zone" only arises when text
// is parsed (parse_utc reads such text as local time).
//
// All functions may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantor::recording {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current time, truncated to the microsecond.
UtcTime utc_now();

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, milliseconds truncated (not rounded).
std::string isoformat_utc(UtcTime time);

// Reads an ISO 8601 date and time. Every "Z" in the text stands for
// "+00:00"; the text is then read with the grammar of Python's
// datetime.fromisoformat (3.11): dates YYYY-MM-DD, YYYYMMDD, YYYY-Www[-d],
// YYYYWww[d]; any one character between date and time; times HH[:MM[:SS]]
// or HHMMSS with an optional fraction after "." or "," (digits beyond the
// sixth are dropped); an optional offset +HH[:MM[:SS[.ffffff]]] (or without
// colons). A text without offset is local time. The result is the UTC
// instant. Text that does not read as such, or whose instant falls outside
// years 1..9999 in UTC, throws common::ValidationError
// "Invalid isoformat string: '<text>'" (the text quoted and escaped as
// Python's repr() does, e.g. a NUL as \x00).
//
// Cheap on the common form (no allocation, no locale, no regex): it is
// called once per capture line.
UtcTime parse_utc(std::string_view text);

// The exclusive end of the sample bucket holding `time` at `sample_hz`
// buckets per second: interval = 1 / sample_hz seconds, s = POSIX seconds of
// `time` (a double), end = (floor(s / interval) + 1) * interval, rounded to
// the microsecond (half to even). A time on a boundary belongs to the bucket
// that begins there. Throws common::ValidationError "sample_hz must be
// positive" when sample_hz <= 0 (or is NaN).
UtcTime bucket_end(UtcTime time, double sample_hz);

}  // namespace vantor::recording
