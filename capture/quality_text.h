// The quality report's concerns in words: the English text the report and
// the package's manifest carry, and the Swedish a racer reads. The inspection
// raises its concerns with these texts, and the recorder's window and the
// analysis page both word the verdict with quality_verdict, so the three
// say the same thing for the same capture.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantor::capture {

// The concerns, in the order the inspection raises them.
enum class Concern : int {
  UncleanEnd = 0,
  MalformedLines = 1,
  NoTarget = 2,
  TargetGap = 3,
  ConnectionAttempts = 4,
  LateTarget = 5,
  LiveHealthWarnings = 6,
  DecodeErrors = 7,
};
inline constexpr int CONCERN_COUNT = 8;

// The report's own (English) text of a concern, as stored in quality.json
// and the manifest.
const char* concern_report_text(Concern concern);
// The Swedish text of a concern.
const char* concern_swedish_text(Concern concern);
// The Swedish text for one of the report's concern texts; a text that is not
// one of them is returned as it is.
std::string concern_text(const std::string& report_text);

// The verdict's single line when the report lists no concern.
inline constexpr const char* NO_CONCERNS_TEXT = "Inga anmärkningar.";
// What each concern's line begins with.
inline constexpr const char* CONCERN_MARK = "⚠ ";

// The verdict of a quality report as shown to a racer.
struct QualityVerdict {
  // No concern listed (the report's "no_flagged_capture_problems").
  bool clean = true;
  // One line per concern, "⚠ " and its Swedish text, in the report's order;
  // or the single line "Inga anmärkningar.". Plain text (not escaped).
  std::vector<std::string> lines;
};
// The verdict of `report` (a quality report; anything else has no concerns).
// A concern that is not a string is shown as its JSON text.
QualityVerdict quality_verdict(const nlohmann::ordered_json& report);

}  // namespace vantor::capture
