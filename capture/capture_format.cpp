#include "capture/capture_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vantor::capture {

namespace {

double ns_to_seconds(std::int64_t ns) {
  // Exact for |ns| <= 2^53, where a double holds the integer exactly; beyond
  // that the division runs in extended precision before the one rounding.
  if (ns >= -(std::int64_t{1} << 53) && ns <= (std::int64_t{1} << 53)) {
    return static_cast<double>(ns) / 1e9;
  }
  return static_cast<double>(static_cast<long double>(ns) / 1e9L);
}

// The value of a decimal integer text beyond 64 bits, in seconds; infinite
// beyond the range of a long double. strtold, not from_chars: MinGW's
// from_chars reads a long double only within double range. The text is
// digits with an optional '-', so the locale's decimal point plays no part.
long double wide_seconds(std::string_view digits) {
  // Beyond the long double's range strtold gives the signed infinity.
  const std::string text(digits);
  return std::strtold(text.c_str(), nullptr) / 1e9L;
}

std::optional<MonotonicNs> from_digits(std::string_view text) {
  // text: optional sign then at least one digit, nothing else.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  // from_chars takes no '+'.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  MonotonicNs out;
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    out.fits = false;
    out.seconds = wide_seconds(digits);
    return out;
  }
  out.value = v;
  out.seconds = ns_to_seconds(v);
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<MonotonicNs> convert_monotonic_ns(const common::JsonRef& value) {
  using common::JsonKind;
  switch (value.kind()) {
    case JsonKind::Int64: {
      MonotonicNs out;
      out.value = value.get_int64();
      out.seconds = ns_to_seconds(out.value);
      return out;
    }
    case JsonKind::UInt64: {
      MonotonicNs out;
      out.fits = false;
      out.seconds = static_cast<long double>(value.get_uint64()) / 1e9L;
      return out;
    }
    case JsonKind::BigInt:
      return from_digits(value.raw_number());
    case JsonKind::Double: {
      double d = value.get_double();
      if (!std::isfinite(d)) return std::nullopt;
      double t = std::trunc(d);
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        MonotonicNs out;
        out.value = static_cast<std::int64_t>(t);
        out.seconds = ns_to_seconds(out.value);
        return out;
      }
      MonotonicNs out;
      out.fits = false;
      out.seconds = static_cast<long double>(t) / 1e9L;
      return out;
    }
    case JsonKind::String: {
      std::string_view s = value.get_string();
      while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
      while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
      return from_digits(s);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace vantor::capture
