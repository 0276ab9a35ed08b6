/*
 * Turns a stored analysis into a short list of Swedish label and value pairs, and that list into
 * plain text. The summary from inspect_analysis gives the recording's label, start time and
 * algorithm version, while a read-only connection to the same store gives the participant and
 * validation payloads. Optional values pass through number_at, so an absent figure usually drops
 * its item instead of showing a false zero. The order in which items are appended is the order the
 * reader sees. A store without a target rider gets a shortened list that ends early.
 */
#include "recording/analysis_headline.h"

#include "recording/access.h"
#include "recording/analysis_store.h"
#include "recording/race_analysis.h"
#include "recording/sqlite.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace vantor::recording::analysis {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A no-break space, used both between digit groups and before units, so that a line wrap cannot
// split a figure from its unit.
constexpr const char* kNbsp = "\u00a0";

// Gives nullopt for a non-object row, an absent key, and a null, text or boolean value, so callers
// need a single test before they format.
std::optional<double> number_at(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string watts(double w) { return swedish_number(w, 0) + kNbsp + "W"; }

}  // namespace

// Formats with a decimal comma and grouped thousands: -12345.67 with one decimal becomes "−12
// 345,7". NaN and infinity give a dash.
std::string swedish_number(double value, int decimals) {
  if (std::isnan(value) || std::isinf(value)) return "–";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string s = buffer;
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  // The sign is judged after rounding: -0.04 with one decimal prints as "-0.0", holds only zeros
  // and a point, and so comes out as "0,0".
  if (s.find_first_not_of("0.") == std::string::npos) negative = false;  // never "-0"
  const auto dot = s.find('.');
  const std::string whole = s.substr(0, dot), fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A separator goes in where a multiple of three digits remains: in "12345" that is at i = 2.
    // Four-digit numbers stay ungrouped, so 1234 is "1234".
    if (i > 0 && (whole.size() - i) % 3 == 0 && whole.size() > 4) grouped += kNbsp;
    grouped += whole[i];
  }
  return (negative ? "−" : "") + grouped + (fraction.empty() ? "" : "," + fraction);
}

std::string clock_text_s(double seconds) {
  // Rounding to whole seconds comes before the split into units, so 59.6 becomes "1:00" and never
  // "0:60". Negative input counts as zero.
  const long total = std::lround(std::max(0.0, seconds));
  char buffer[32];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", total / 60, total % 60);
  }
  return buffer;
}

// Ranks 3 to 3 of 40 give "3 av 40", 38 to 40 give "minst 38 av 40", and 3 to 5 give "3–5 av 40".
// Equal ranks are tested first, so a certain last place reads "40 av 40". An empty result tells
// the caller to leave the item out.
std::string placement_text(const Json& placement) {
  const auto lo = number_at(placement, "rank_min"), hi = number_at(placement, "rank_max");
  const auto field = number_at(placement, "field");
  if (!lo || !hi || !field) return "";
  const auto n = [](double v) { return std::to_string(static_cast<long long>(v)); };
  if (*lo == *hi) return n(*lo) + " av " + n(*field);
  if (*hi >= *field) return "minst " + n(*lo) + " av " + n(*field);
  return n(*lo) + "–" + n(*hi) + " av " + n(*field);
}

// The first point with exactly this duration decides; nothing is interpolated from its neighbours.
// A point without power gives a dash, and one without a weight-relative value gives watts alone.
std::string best_power_text(const Json& curve, int seconds) {
  if (!curve.is_array()) return "–";
  for (const Json& p : curve) {
    if (!p.is_object() || p.value("duration_s", 0) != seconds) continue;
    const auto w = number_at(p, "power_w");
    if (!w) return "–";
    const auto k = number_at(p, "w_per_kg");
    return watts(*w) + (k ? " · " + swedish_number(*k, 2) + kNbsp + "W/kg" : std::string());
  }
  return "–";
}

std::vector<HeadlineItem> analysis_headline(const fs::path& path) {
  const Json summary = inspect_analysis(path);
  std::vector<HeadlineItem> out;
  Json recording = Json::object();
  for (const Json& w : summary["race_windows"]) {
    // If several windows have this type, the last one is used.
    if (w.value("type", "") == "recording") recording = w;
  }
  const std::string label = recording.value("label", "");
  if (!label.empty()) out.push_back({"Inspelning", label});
  if (recording.contains("started_at") && recording["started_at"].is_string()) {
    const std::string t = recording["started_at"].get<std::string>();
    // Cuts date and minutes out by position: "2024-05-01T18:30:12Z" becomes "2024-05-01 18:30
    // UTC". Text of another shape is shown as stored.
    out.push_back({"Inspelad", t.size() >= 16 && t[10] == 'T' ? t.substr(0, 10) + " " + t.substr(11, 5) + " UTC" : t});
  }

  const fs::path file = fs::is_directory(path) ? path / ANALYSIS_FILE_NAME : path;
  // The URI sets immutable=1, under which SQLite takes no locks and does not look for changes, so
  // the store must not be written while this connection is open.
  Connection db(read_only_uri(fs::absolute(file)), OpenMode::kReadOnlyUri);
  // Stays null until a target is found; the is_object test below relies on that.
  Json target;
  std::int64_t field = 0;
  {
    Statement rows = db.prepare("SELECT payload FROM participants ORDER BY id");
    while (rows.step()) {
      // Counts every participant, the target included.
      ++field;
      Json p = Json::parse(rows.column_text(0));
      if (p.value("is_target", false)) target = std::move(p);
    }
  }
  // Returning here also leaves out the validation and version items.
  if (!target.is_object()) {
    out.push_back({"Målåkare", "inte sedd i inspelningen"});
    out.push_back({"Fältstorlek", std::to_string(field) + " åkare"});
    return out;
  }
  const std::string name = target.contains("name") && target["name"].is_string() ? target["name"].get<std::string>() : "";
  out.push_back({"Målåkare", (name.empty() ? "Åkare" : name) + " (" + std::to_string(target.value("rider_id", 0LL)) + ")"});
  out.push_back({"Fältstorlek", std::to_string(field) + " åkare"});
  const Json placement = target.value("placement", Json::object());
  const std::string place = placement_text(placement);
  if (!place.empty()) out.push_back({"Placering", place});
  // The width of the rank interval: ranks 3 to 5 leave 2 riders whose order against the target is
  // open.
  if (const auto lo = number_at(placement, "rank_min"), hi = number_at(placement, "rank_max"); lo && hi && *hi > *lo) {
    out.push_back({"Kunde inte placeras säkert", std::to_string(static_cast<long long>(*hi - *lo)) + " åkare"});
  }
  if (const auto gap = number_at(placement, "gap_to_first_s")) out.push_back({"Efter vinnaren", clock_text_s(*gap)});
  if (const auto gap = number_at(target, "gap_to_group_ahead_s")) out.push_back({"Efter gruppen före", clock_text_s(*gap)});
  const Json race = target.value("race", Json::object());
  if (const auto w = number_at(race, "average_power_w")) {
    std::string value = watts(*w);
    if (const auto k = number_at(race, "average_w_per_kg")) value += " · " + swedish_number(*k, 2) + kNbsp + "W/kg";
    out.push_back({"Medeleffekt i loppet", value});
  }
  if (const auto w = number_at(race, "normalized_power_w")) out.push_back({"Normaliserad effekt", watts(*w)});
  if (const auto w = number_at(race, "max_power_w")) out.push_back({"Maxeffekt", watts(*w)});
  if (race.contains("power_curve")) {
    const std::pair<int, const char*> best[] = {{5, "Bästa 5 s"}, {60, "Bästa 1 min"}, {300, "Bästa 5 min"}, {1200, "Bästa 20 min"}};
    // All four durations get an item once a curve exists, with a dash for those it lacks.
    for (const auto& [seconds, label_text] : best) out.push_back({label_text, best_power_text(race["power_curve"], seconds)});
  }
  if (const auto hr = number_at(race, "average_heart_rate")) {
    std::string value = swedish_number(*hr, 0) + " slag/min";
    if (const auto max = number_at(race, "max_heart_rate")) value += " (max " + swedish_number(*max, 0) + ")";
    out.push_back({"Puls", value});
  }
  if (const auto speed = number_at(race, "average_speed_kph")) {
    out.push_back({"Medelfart", swedish_number(*speed, 1) + kNbsp + "km/h"});
  }
  if (const auto start = number_at(race, "start_t_ms")) {
    std::string value = clock_text_s(*start / 1000.0) + "–" + clock_text_s(number_at(race, "end_t_ms").value_or(0) / 1000.0);
    // Only the presence of this field matters; its value is not shown.
    if (number_at(race, "excluded_before_t_ms")) value += " (startfållan och uppvärmningen före ingår inte)";
    out.push_back({"Loppet", value});
  }
  {
    std::int64_t passed = 0;
    std::vector<std::string> failed;
    Statement rows = db.prepare("SELECT payload FROM validation ORDER BY id");
    while (rows.step()) {
      const Json c = Json::parse(rows.column_text(0));
      const std::string outcome = c.value("outcome", "");
      // Outcomes other than these two are counted in neither figure.
      if (outcome == "passed") ++passed;
      if (outcome == "failed") failed.push_back(c.value("check", ""));
    }
    std::string value = std::to_string(passed) + " godkända";
    if (!failed.empty()) {
      value += ", " + std::to_string(failed.size()) + " underkända:";
      for (const std::string& f : failed) value += " " + f;
    }
    out.push_back({"Analysens kontroller", value});
  }
  // A store of an earlier algorithm keeps its results; its finish order is
  // checked again against its own trajectories.
  const std::string version = summary["run"].value("algorithm_version", "");
  if (version != ALGORITHM_VERSION) {
    const StoredCheck check = check_stored_finish_order(path);
    out.push_back({"Analysens version", version + " (äldre än " + std::string(ALGORITHM_VERSION) + ")"});
    // When the check does not apply, only the version item is shown.
    if (check.outcome != "not_applicable") {
      out.push_back({"Målordningen mot åkarnas färd",
                     check.outcome == "passed" ? "stämmer"
                                               : "stämmer inte (" + std::to_string(check.contradictions) + " par)"});
    }
  }
  return out;
}

// Every item ends with a newline, the last one too; an empty list gives an empty string.
std::string headline_text(const std::vector<HeadlineItem>& items) {
  std::string out;
  for (const HeadlineItem& i : items) out += i.label + ": " + i.value + "\n";
  return out;
}

}  // namespace vantor::recording::analysis
