// Facts of the capture file format that more than one reader needs.
#pragma once

#include "common/json_doc.h"

#include <cstdint>
#include <optional>

namespace vantor::capture {

// The layout name of "states" records that the import accepts.
inline constexpr const char* CAPTURE_FORMAT = "experimental-sauce-states-v1";

// A converted `monotonicNs`.
struct MonotonicNs {
  bool fits = true;         // the integer fits 64 bits (value is valid)
  std::int64_t value = 0;   // nanoseconds
  // The capture clock, nanoseconds / 10^9. For a value that fits 64 bits it
  // is the double ns / 1e9 exactly; beyond, it keeps the wider range of a
  // long double, so a clock of a few hundred digits is still a finite number.
  long double seconds = 0.0L;
};

// Converts a `monotonicNs` value: a JSON integer, or a string holding a
// decimal integer (optional sign, optional surrounding ASCII white space);
// a JSON real is cut toward zero. Returns nullopt when the value does not
// convert (absent members are the caller's concern). Integers beyond 64 bits
// convert with fits = false and only `seconds` set.
std::optional<MonotonicNs> convert_monotonic_ns(const common::JsonRef& value);

}  // namespace vantor::capture
