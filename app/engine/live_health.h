// The rules of live recording health: what a look at the capture while it
// is written means for the racer. Pure functions over plain figures; the
// follower (live_follower.h) measures, the window shows the texts.
//
// The thresholds are those of the quality inspection: a target silent for
// more than 10 s of capture time is the gap concern the final report would
// raise, so the live warning and the report agree.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor::app {

// More than this many capture seconds without the target, or without any
// "states" record, is a warning (strictly greater, as the report's gap rule).
inline constexpr double HEALTH_SILENCE_LIMIT_SECONDS = 10.0;
// Riders counted as present: observed within this many capture seconds.
inline constexpr double HEALTH_RECENT_RIDER_SECONDS = 10.0;
// Free space must hold this many more seconds of capture at the current rate.
inline constexpr double HEALTH_DISK_RESERVE_SECONDS = 3600.0;

// The warnings, with stable numbers for the diagnostics log.
enum class HealthWarning : int { TargetUnseen = 0, FeedStalled = 1, MalformedLines = 2, LowDiskSpace = 3 };
inline constexpr int HEALTH_WARNING_COUNT = 4;

// One look at the capture being written.
struct HealthReading {
  double recorded_seconds = 0.0;    // capture time since the first line
  std::uint64_t capture_bytes = 0;  // the capture's size so far
  std::int64_t riders_recent = 0;   // riders observed in the last 10 s
  bool target_ever_seen = false;
  // Capture seconds since the target's latest observation (since the first
  // line while it has never been seen).
  double target_unseen_seconds = 0.0;
  // Capture seconds since the latest "states" record (since the first line
  // while there has been none).
  double feed_silent_seconds = 0.0;
  std::int64_t malformed_lines = 0;
  // Free bytes in the recordings folder; unknown when it cannot be read.
  std::optional<std::uint64_t> free_bytes;
  // The capture's growth in bytes per wall-clock second; 0 while not known.
  double bytes_per_second = 0.0;
};

// Which warnings hold, by HealthWarning number.
struct HealthFlags {
  std::array<bool, HEALTH_WARNING_COUNT> active{};
  bool operator[](HealthWarning w) const { return active[static_cast<int>(w)]; }
  bool any() const;
  bool operator==(const HealthFlags&) const = default;
};

// The warnings that hold for `reading`:
// - TargetUnseen: target_unseen_seconds > 10;
// - FeedStalled: feed_silent_seconds > 10;
// - MalformedLines: at least one malformed line (it stays: the final report
//   will carry the concern);
// - LowDiskSpace: the free space is known, the rate is known and above 0,
//   and free space < rate × 3600.
HealthFlags evaluate_health(const HealthReading& reading);

// A warning raised or cleared between two looks.
struct HealthChange {
  HealthWarning warning;
  bool raised;  // false: cleared
  bool operator==(const HealthChange&) const = default;
};
// The changes from `before` to `now`, in warning order.
std::vector<HealthChange> health_changes(const HealthFlags& before, const HealthFlags& now);

// The warning notice's text for a raised warning.
std::string health_notice_text(HealthWarning warning);

// The health line: recorded time, capture size, riders seen in the last
// 10 s, the target, then every active warning; `cleared_recently` (by
// HealthWarning number) adds "…igen" texts for warnings that have just
// cleared.
std::string health_line_text(const HealthReading& reading, const HealthFlags& flags,
                             const std::array<bool, HEALTH_WARNING_COUNT>& cleared_recently = {});

// "12:34" below an hour, "1:02:03" from an hour on (whole seconds).
std::string recorded_time_text(double seconds);
// "0,4 MB", "45,6 MB", "1,23 GB" (decimal units, Swedish decimal comma).
std::string size_text(std::uint64_t bytes);

// The window's summary of a finished capture from its quality report:
// duration, target observations, longest target gap, then the verdict's
// lines (capture::quality_verdict, the analysis page's words too).
std::string live_summary_text(const nlohmann::ordered_json& report);

}  // namespace vantor::app
