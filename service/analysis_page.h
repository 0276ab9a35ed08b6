// The analysis page of one race: static Swedish HTML with inline SVG charts,
// drawn from a finished analysis result store (never recomputed): the race
// story, the target's power and speed, its power-duration curve beside its
// final group, the gaps to the riders just ahead and behind, the finish (or
// last-observation) order and the data-quality strip.
//
// The page needs no script, loads nothing (no file, font or image from
// anywhere), prints on paper, and stays small: every line is thinned to at
// most kMaxPoints points, so a 4-hour race of 200 riders stays under 3 MB.
//
// Reading and rendering are blocking and use no shared state; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::service {

// Points of one line at most (story lines, power, speed, gaps).
inline constexpr std::size_t kMaxPoints = 480;
// Quality intervals listed in the table at most (all are drawn).
inline constexpr std::size_t kMaxQualityRows = 40;

// One rider's series over the timeline (NaN where unseen).
struct RiderSeries {
  std::vector<float> behind_leader_m;
  std::vector<float> speed_kph;
  std::vector<float> power_w;
  std::vector<float> gap_ahead_m;    // target only
  std::vector<float> gap_behind_m;   // target only
};

// What the page shows, read from the store.
struct PageData {
  nlohmann::ordered_json run;
  std::int64_t bucket_ms = 1000;
  std::int64_t buckets = 0;
  std::optional<std::int64_t> target_id;
  std::map<std::int64_t, nlohmann::ordered_json> participants;  // by rider id
  std::map<std::int64_t, RiderSeries> series;                   // by rider id
  std::vector<nlohmann::ordered_json> group_snapshots;          // by minute
  std::vector<nlohmann::ordered_json> events;                   // by index
  std::vector<nlohmann::ordered_json> finishes;                 // by rank
  std::vector<nlohmann::ordered_json> quality_intervals;        // by index
  std::vector<nlohmann::ordered_json> race_windows;
  std::vector<nlohmann::ordered_json> validation;
};

// Reads the store in `folder` read-only (immutable; takes no locks). Throws
// common::ValidationError "Analysis is not complete" when its run did not
// finish "complete", and the store's own errors (inspect_analysis).
PageData load_page_data(const std::filesystem::path& folder);

// Facts about the uploaded package shown at the foot of the page.
struct PackageFacts {
  std::string package_sha256;
  std::uint64_t package_bytes = 0;
  std::string capture_sha256;
  std::uint64_t capture_bytes = 0;
};

// The page (UTF-8). Every text taken from the capture is escaped.
std::string render_analysis_page(const PageData& data, const PackageFacts& package);

}  // namespace vantor::service
