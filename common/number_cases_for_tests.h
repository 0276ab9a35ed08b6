// One table of JSON numbers that every document must keep exactly when it is
// read and written again (settings, quality report, analysis configuration).
// For tests only.
#pragma once

namespace vantor::common::testing {

struct NumberCase {
  const char* text;      // as it stands in the input
  const char* written;   // as the writer writes it back
  bool positive_finite;  // a positive, finite number (a valid configuration value)
};

inline constexpr NumberCase kExactNumberCases[] = {
    {"12345678901234567890123", "12345678901234567890123", true},  // beyond 64 bits
    {"-12345678901234567890123", "-12345678901234567890123", false},
    {"18446744073709551616", "18446744073709551616", true},  // 2^64
    {"18446744073709551615", "18446744073709551615", true},  // largest unsigned 64-bit
    {"-9223372036854775809", "-9223372036854775809", false},  // below the signed 64-bit range
    {"9007199254740993", "9007199254740993", true},           // 2^53 + 1, no double holds it
    {"1e400", "1e400", false},                                // beyond double range
    {"-1.5E+400", "-1.5E+400", false},
    {"61.5", "61.5", true},
    {"0.25", "0.25", true},
};

}  // namespace vantor::common::testing
