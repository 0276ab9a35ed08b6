// The headline of a finished race analysis: what a racer reads first, in
// Swedish, one item a line, the same on the command line (inspect_analysis)
// as on the top of the analysis page: the placement as the data allows it,
// the time behind the winner and the group ahead, and the race-window
// figures of the target rider.
//
// Reading is read-only and immutable (as inspect_analysis); any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vantor::recording::analysis {

struct HeadlineItem {
  std::string label;  // e.g. "Placering"
  std::string value;  // e.g. "44–46 av 150"
};

// The headline of the store at `path` (its folder or its analysis.sqlite3):
// the recording, the target, "Placering", "Efter vinnaren", "Efter gruppen
// före", "Medeleffekt i loppet", normalized and maximum power, "Bästa 5 s",
// "Bästa 1 min", "Bästa 5 min", "Bästa 20 min", heart rate, the race window
// and the analysis's own checks. Items the store cannot give are left out
// (a store of an earlier algorithm without race figures gives fewer).
// Throws what inspect_analysis throws.
std::vector<HeadlineItem> analysis_headline(const std::filesystem::path& path);

// "Label: value" lines, each ended by a line feed.
std::string headline_text(const std::vector<HeadlineItem>& items);

// The placement as the data allows it: "44 av 150", "44–46 av 150", or
// "minst 44 av 150" when the rider could also be last; empty without the
// members rank_min, rank_max and field.
std::string placement_text(const nlohmann::ordered_json& placement);

// Seconds as m:ss, or h:mm:ss from an hour (rounded to whole seconds,
// negative as 0:00).
std::string clock_text_s(double seconds);

// A number the Swedish way: decimal comma, a no-break space between the
// thousands of numbers of five digits or more, a minus sign (U+2212) and
// never "-0"; "–" for NaN or an infinity.
std::string swedish_number(double value, int decimals);

// The best power over `seconds` of a power curve ([{duration_s, power_w,
// w_per_kg}]) as "600 W · 8,00 W/kg" (no-break spaces), "–" without one.
std::string best_power_text(const nlohmann::ordered_json& curve, int seconds);

}  // namespace vantor::recording::analysis
