// The local account service's analysis of an uploaded package: proves the
// package whole, turns it into a recording database with the collector
// import, reads that recording through the read-only access and sums up the
// race of the target rider. The race analysis proper (recording/
// race_analysis.h) then runs on that recording, and the page is drawn from
// its store (analysis_page.h).
//
// Blocking; any thread may call these functions, one analysis per recording
// path at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantor::service {

// Minutes of target time that one row of the summary's course table covers.
inline constexpr int kSegmentMinutes = 5;
// Riders whose last state lies more than this before or after the target's
// are not compared with it.
inline constexpr std::int64_t kGapWindowMs = 15000;
// Riders listed ahead of and behind the target.
inline constexpr std::size_t kNeighbours = 5;

// One rider near the target: `gap_m` is positive for a rider ahead.
struct Neighbour {
  std::int64_t rider_id = 0;
  std::string name;          // empty when the capture held no profile
  double gap_m = 0;
  std::optional<double> gap_s;  // distance over the target's speed; none when it stood still
};

// Where the target stood at one moment among the riders seen around then.
struct Standing {
  std::optional<int> position;  // 1 + riders ahead; none without distances
  std::size_t compared = 0;     // riders compared (target included)
  std::vector<Neighbour> ahead;   // nearest first
  std::vector<Neighbour> behind;  // nearest first
};

// One stretch of kSegmentMinutes of the target's world time.
struct Segment {
  int index = 0;  // 0, 1, 2 …: minutes index * kSegmentMinutes to the next
  std::optional<double> average_power_w;
  std::optional<double> average_speed_kph;
  Standing standing;  // at the segment's last target state
};

struct RaceSummary {
  // The package as stored and the capture inside it.
  std::string package_sha256;
  std::uint64_t package_bytes = 0;
  std::string capture_sha256;
  std::uint64_t capture_bytes = 0;
  std::string recording_sha256;

  // The recording session.
  std::string label;
  std::string started_at;
  std::string ended_at;
  std::string session_status;

  // The field: riders with at least one state, and those with a profile.
  std::size_t field_size = 0;
  std::size_t profiles = 0;
  std::uint64_t state_records = 0;
  std::uint64_t player_states = 0;

  // The target rider.
  std::int64_t target_id = 0;
  std::string target_name;
  std::uint64_t target_states = 0;
  std::optional<double> duration_s;  // first to last target world time
  std::optional<double> distance_m;  // first to last target distance
  std::optional<double> average_power_w;
  std::optional<double> max_power_w;
  std::optional<double> average_speed_kph;
  std::optional<double> max_speed_kph;

  Standing finish;  // at the target's last state
  std::vector<Segment> segments;
};

// Analyses the package file `package` (a zstd copy of a capture) whose
// SHA-256 on arrival was `package_sha256`. Writes the recording database to
// `recording_path`, which must not exist.
//
// Checks, in order: the file starts a zstd frame that carries a content
// checksum ("Package is not a checksummed zstd frame"); its SHA-256 is
// `package_sha256` ("Stored package differs from the upload"); it
// decompresses whole with every checksum verified (ZstdError with the zstd
// library's text otherwise); the collector import accepts it (its own
// messages); the recording opens through the read-only access. Throws
// common::ValidationError for the checks named, and the errors of the
// import and the access unchanged.
RaceSummary analyse_package(const std::filesystem::path& package, const std::string& package_sha256,
                            const std::filesystem::path& recording_path);

// `text` with &, <, >, " and ' replaced by character references.
std::string html_escape(std::string_view text);

}  // namespace vantor::service
