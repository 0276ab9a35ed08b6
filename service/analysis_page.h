// The analysis page of one race: static Swedish HTML with inline SVG charts,
// drawn from a finished analysis result store (never recomputed). From the
// top: a card with what a racer looks for first (the recording, the field,
// the placement as the data allows it, the time behind the winner and the
// group ahead, the race-window power, W/kg, best efforts and heart rate),
// the race story (the target's group changes, all of them), the target's
// own charts, the groups at the end, the group changes far from the target
// (summarised by phase, with the complete list one click away), the
// complete finish table, the quality verdict of the capture and the
// analysis's own checks. Every rider also gets a page of their own beside
// the target (render_rider_page).
//
// The pages need no script, load nothing (no file, font or image from
// anywhere), read from phone width (every chart is drawn a second time for
// narrow screens, tables scroll inside their own box) to paper, write
// numbers the Swedish way (decimal comma, a space between thousands) and
// stay small: every line is thinned to at most kMaxPoints points (fewer on
// the narrow charts and the rider pages).
//
// Reading and rendering are blocking and use no shared state; any thread.
#pragma once

#include "capture/quality_text.h"
#include "recording/analysis_headline.h"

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
// Points of one line on the narrow charts and on the rider pages.
inline constexpr std::size_t kNarrowPoints = 160;
inline constexpr std::size_t kRiderPoints = 240;

// One rider's series over the timeline (NaN where unseen).
struct RiderSeries {
  std::vector<float> behind_leader_m;
  std::vector<float> speed_kph;
  std::vector<float> power_w;
  std::vector<float> heart_rate;     // empty when the states carry none
  std::vector<float> gap_ahead_m;    // target only
  std::vector<float> gap_behind_m;   // target only
};

// How far behind the leader the race chart reaches (metres). While the
// field fits, every rider's whole line does (the furthest point of any
// line). On a field spread further, the chart is the target's: it reaches
// kStoryNearM below the furthest point of the target's own line, and at
// least to the back of the target's group in every snapshot (`snapshots`
// as the store's group_snapshots), so that the target, its group and the
// riders near it fill the chart; riders further off lie outside it. Without
// a target line, every rider's. 0 without any line.
inline constexpr double kStoryNearM = 250;
double story_depth_m(const std::map<std::int64_t, RiderSeries>& series, std::optional<std::int64_t> target_id,
                     const std::vector<nlohmann::ordered_json>& snapshots);

// The riders (the target never) whose line lies beyond `depth_m` behind the
// leader somewhere (`partly`), and of them those never within it
// (`wholly`).
struct RidersOutside {
  std::size_t partly = 0;
  std::size_t wholly = 0;
};
RidersOutside riders_outside(const std::map<std::int64_t, RiderSeries>& series, std::optional<std::int64_t> target_id,
                             double depth_m);

// What the page shows, read from the store.
struct PageData {
  nlohmann::ordered_json run;
  std::int64_t bucket_ms = 1000;
  std::int64_t buckets = 0;
  std::optional<std::int64_t> target_id;
  nlohmann::ordered_json recording = nlohmann::ordered_json::object();  // the "recording" race window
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
  // The capture's quality report (the inspection the recorder's window and
  // the package's manifest judge by); null when not known, and the page then
  // says so rather than judging the capture itself.
  nlohmann::ordered_json inspection;
};

// The quality report of the capture inside the package file `package` (a
// zstd copy of a capture), read in one streaming pass. Throws the errors of
// the decompression and of the inspection (a capture that is not UTF-8).
nlohmann::ordered_json inspect_package(const std::filesystem::path& package);

// The verdict of a quality report in Swedish, in the words of the recorder's
// window: "Inga anmärkningar." or "⚠ " and the concern, a line each.
using capture::quality_verdict;

// The headline's forms (placement_text, clock_text_s, swedish_number,
// best_power_text), shared with the command line.
using recording::analysis::best_power_text;
using recording::analysis::clock_text_s;
using recording::analysis::placement_text;
using recording::analysis::swedish_number;

// The page (UTF-8). Every text taken from the capture is escaped. The
// finish table links every rider to "riders/<rider id>.html".
std::string render_analysis_page(const PageData& data, const PackageFacts& package);

// The page of one rider beside the target (UTF-8): its figures next to the
// target's, power, speed and heart rate over the race, the power curves and
// the distance between the two. Throws common::ValidationError "Unknown
// rider" for a rider that is not in the store.
std::string render_rider_page(const PageData& data, std::int64_t rider_id);

// Writes render_rider_page of every rider as "<rider id>.html" into
// `folder` (created when missing; existing pages are replaced); returns the
// bytes written.
std::uint64_t write_rider_pages(const PageData& data, const std::filesystem::path& folder);

}  // namespace vantor::service
