// Running sum, count and maximum of one value, for averages and maxima taken
// in one pass over records (the export's lap totals, the service's summaries).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vantor::common {

struct RunningTally {
  double sum = 0;
  std::uint64_t count = 0;
  double max = 0;

  void add(double v) noexcept {
    max = count == 0 ? v : std::max(max, v);
    sum += v;
    ++count;
  }
  // The mean of the values added; nothing when none were.
  std::optional<double> average() const noexcept {
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
  }
  // The largest value added; nothing when none were.
  std::optional<double> maximum() const noexcept {
    if (count == 0) return std::nullopt;
    return max;
  }
};

}  // namespace vantor::common
