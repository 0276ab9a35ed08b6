/*
 * Turns a finished race analysis into one self-contained HTML page in Swedish, with inline CSS and
 * SVG charts and no scripts. Loading comes first: load_page_data takes the run, the race windows
 * and the quality intervals from the analysis summary, reads the rest from JSON payloads in the
 * SQLite file, and lays rider values out in arrays indexed by time bucket, with NaN where nothing
 * was seen. render_analysis_page then hands that data to a PageWriter, whose section methods
 * append to one shared string in page order. The charts share a Frame that maps milliseconds to x,
 * while each chart builds its own mapping for y. An analysis whose status is not "complete" is
 * refused at load, so rendering does not check for it.
 */
#include "service/analysis_page.h"

#include "common/errors.h"
#include "recording/access.h"
#include "recording/analysis_store.h"
#include "recording/sqlite.h"
#include "service/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Marks a bucket without a value. It compares unequal even to itself, so code must test for it
// with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The member `key` of `row`, null when absent.
const Json& at(const Json& row, const char* key) {
  // Static because the function returns a reference, which must outlive the call. Returning null
  // lets callers write at(row, key).is_number() and treat an absent key and an explicit null
  // alike. row.value() differs: it covers an absent key but throws on a null.
  static const Json null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// Parses the payload column of each row, in id order. The table name is pasted into the SQL text,
// so pass a literal from the code, as load_page_data does.
std::vector<Json> rows_of(recording::Connection& db, const std::string& table) {
  std::vector<Json> out;
  recording::Statement rows = db.prepare("SELECT payload FROM " + table + " ORDER BY id");
  while (rows.step()) out.push_back(Json::parse(rows.column_text(0)));
  return out;
}

// The sort is stable, so rows with equal keys keep the id order that rows_of gave them. A row
// without the key counts as 0, while a key holding null throws inside the comparison.
void sort_by(std::vector<Json>& rows, const char* key) {
  std::stable_sort(rows.begin(), rows.end(), [key](const Json& a, const Json& b) {
    return a.value(key, 0.0) < b.value(key, 0.0);
  });
}

// A JSON null in a stored series becomes NaN here, which later breaks the drawn line instead of
// pulling it down to zero.
float as_float(const Json& v) { return v.is_number() ? v.get<float>() : kNaN; }

// Copies one stored stretch of a series into its place on the recording's bucket grid: with first
// = 3, values[0] lands in bucket 3. The first array sizes `out` to the full grid with NaN, and
// later stretches for the same rider write into that same grid, overwriting where they overlap.
// Without an array `out` stays as it was, so an empty vector means the series has no data.
void fill(std::vector<float>& out, const Json& values, std::int64_t first, std::int64_t buckets) {
  if (!values.is_array()) return;
  if (out.empty()) out.assign(static_cast<std::size_t>(buckets), kNaN);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t k = first + static_cast<std::int64_t>(i);
    // Values that fall before bucket 0 or past the end of the grid are dropped, since the stored
    // offset need not fit the grid.
    if (k >= 0 && k < buckets) out[static_cast<std::size_t>(k)] = as_float(values[i]);
  }
}

// Formats with a fixed number of decimals, for coordinates as well as for figures in the text.
// snprintf cuts an overlong number to the buffer instead of writing past it.
std::string num(double value, int decimals = 1) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string s = buffer;
  // Small negative values round to a negative zero: -0.04 with one decimal prints as "-0.0" and
  // becomes "0.0". The three spellings cover zero, one and two decimals, so a call with more
  // decimals needs another one here.
  if (s == "-0" || s == "-0.0" || s == "-0.00") s.erase(0, 1);
  return s;
}

// Minutes as "m min" below an hour, else "h:mm".
std::string clock_text(double ms) {
  // Rounding to whole seconds comes before the split into fields, so that a carry reaches all of
  // them: 3599600 ms becomes 3600 s and prints "1:00:00", not "59:60". Below an hour the form is
  // minutes and seconds, so 65000 ms prints "1:05".
  const long total = std::lround(ms / 1000.0);
  char buffer[32];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", total / 60, total % 60);
  }
  return buffer;
}

// The result is already HTML-escaped and goes straight into markup, so callers must not escape it
// again. A rider with no participant row, or whose name is not a string, is shown by id instead.
std::string rider_name(const PageData& d, std::int64_t id) {
  auto it = d.participants.find(id);
  if (it != d.participants.end() && it->second.contains("name") && at(it->second, "name").is_string()) {
    return html_escape(at(it->second, "name").get<std::string>());
  }
  return "Åkare " + std::to_string(id);
}

// Maps a stored type code to fixed text. An unknown code gets the general label, so a new type
// still renders, and since the stored string itself is not returned the result needs no escaping.
const char* quality_label(const std::string& type) {
  if (type == "feed_gap") return "Avbrott i dataflödet";
  if (type == "rider_unseen") return "Åkaren syns inte";
  if (type == "clock_disorder") return "Tillstånd i fel tidsordning";
  if (type == "distance_backwards") return "Distansen backar";
  if (type == "capture_warning") return "Varning från insamlingen";
  if (type == "reconnect") return "Återanslutning";
  if (type == "decode_error") return "Avkodningsfel";
  if (type == "unreadable_record") return "Oläsbar post";
  if (type == "capture_end") return "Inspelningens slut";
  if (type == "no_states") return "Inga åkartillstånd";
  if (type == "single_rider") return "Bara en åkare";
  if (type == "no_target_states") return "Inga tillstånd för målåkaren";
  if (type == "single_state") return "Bara ett tillstånd";
  if (type == "no_target") return "Ingen målåkare angiven";
  return "Övrigt";
}

// Shared by the chart tooltips and the event table, so both use the same words for an event.
const char* event_label(const std::string& type) {
  if (type == "split") return "Gruppen delades";
  if (type == "merge") return "Grupper gick ihop";
  if (type == "dropped") return "Tappade gruppen";
  if (type == "bridged") return "Kom ikapp gruppen";
  if (type == "finish") return "Mål";
  return "Händelse";
}

// An unknown reason gives an empty string, which leaves the remark cell blank.
const char* reason_label(const std::string& reason) {
  if (reason == "observations_too_far_apart") return "observationerna ligger för långt isär – ingen tid";
  if (reason == "not_finished_before_end_of_recording") return "inte i mål när inspelningen slutade";
  if (reason == "first_observation_beyond_finish") return "först sedd efter mållinjen – ingen tid";
  if (reason == "recording_ended_before_finish") return "inspelningen slutade före mål";
  if (reason == "not_seen_at_last_common_observation") return "inte sedd vid sista gemensamma observationen";
  return "";
}

// Anything but the two known outcomes, an empty string included, reads as not applicable.
const char* check_label(const std::string& outcome) {
  if (outcome == "passed") return "godkänd";
  if (outcome == "failed") return "underkänd";
  return "ej tillämplig";
}

// A chart's frame: plot area and the time axis.
struct Frame {
  // Sizes are in viewBox units, not pixels, since the CSS scales each chart to the page width. The
  // margins hold the axis labels, and the defaults leave a plot area of 792 by 248.
  double width = 920, height = 300;
  double left = 64, right = 64, top = 16, bottom = 36;
  // Must stay above zero because x() divides by it. Charts with a time axis set it to the length
  // of the recording.
  double total_ms = 1;
  double plot_w() const { return width - left - right; }
  double plot_h() const { return height - top - bottom; }
  // Times outside the recording are pinned to the nearer edge of the plot. With the default
  // margins, half of total_ms lands at 64 + 0.5 * 792 = 460.
  double x(double t_ms) const { return left + std::clamp(t_ms / total_ms, 0.0, 1.0) * plot_w(); }
};

// Leaves the svg element open, so the caller has to append the closing tag after its content. The
// clip path is named id + "-clip", and charts that clip refer to it by that name, so an id must be
// unique on the page. The label goes in unescaped and should be plain literal text.
std::string svg_open(const Frame& f, const std::string& id, const std::string& label) {
  return "<svg id=\"" + id + "\" class=\"chart\" viewBox=\"0 0 " + num(f.width, 0) + " " + num(f.height, 0) +
         "\" role=\"img\" aria-label=\"" + label + "\" xmlns=\"http://www.w3.org/2000/svg\">\n"
         "<defs><clipPath id=\"" + id + "-clip\"><rect x=\"" + num(f.left) + "\" y=\"" + num(f.top) +
         "\" width=\"" + num(f.plot_w()) + "\" height=\"" + num(f.plot_h()) + "\"/></clipPath></defs>\n"
         "<rect class=\"plot\" x=\"" + num(f.left) + "\" y=\"" + num(f.top) + "\" width=\"" + num(f.plot_w()) +
         "\" height=\"" + num(f.plot_h()) + "\"/>\n";
}

// Vertical grid lines and labels of the time axis.
std::string time_axis(const Frame& f) {
  const double minutes = f.total_ms / 60000.0;
  double step = 1;
  // Takes the first step that splits the recording into at most ten parts: 45 minutes gives 45,
  // 22.5 and then 9 parts, so a line every 5 minutes. Past 20 hours the step stays at 120 and the
  // number of lines grows.
  for (double s : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0}) {
    step = s;
    if (minutes / s <= 10) break;
  }
  std::string out;
  // The small slack keeps a last line that falls on the end of the recording from being lost to
  // rounding.
  for (double m = 0; m <= minutes + 1e-9; m += step) {
    const double x = f.x(m * 60000.0);
    out += "<line class=\"grid\" x1=\"" + num(x) + "\" y1=\"" + num(f.top) + "\" x2=\"" + num(x) + "\" y2=\"" +
           num(f.top + f.plot_h()) + "\"/>";
    out += "<text class=\"tick\" x=\"" + num(x) + "\" y=\"" + num(f.height - f.bottom + 16) +
           "\" text-anchor=\"middle\">" + clock_text(m * 60000.0) + "</text>\n";
  }
  out += "<text class=\"axis\" x=\"" + num(f.left + f.plot_w()) + "\" y=\"" + num(f.height - 4) +
         "\" text-anchor=\"end\">tid (h:mm:ss / m:ss)</text>\n";
  return out;
}

// Horizontal grid lines with labels for values lo..hi mapped by `y`.
template <typename Y>
std::string value_axis(const Frame& f, double lo, double hi, const Y& y, bool right_side, const std::string& unit,
                       const std::string& css = "tick") {
  const double span = hi - lo;
  double step = 1;
  // Picks the first step giving at most six intervals. For 0 to 800 a step of 100 gives eight and
  // 200 gives four, so the labels are 0, 200, 400, 600 and 800.
  for (double s : {1.0, 2.0, 5.0, 10.0, 20.0, 25.0, 50.0, 100.0, 200.0, 250.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0}) {
    step = s;
    if (span / s <= 6) break;
  }
  std::string out;
  // Starts at the first multiple of the step at or above `lo`, so a range that begins below zero
  // still gets a label at 0: from -50 with step 20 the labels begin at -40.
  for (double v = std::ceil(lo / step) * step; v <= hi + 1e-9; v += step) {
    const double yy = y(v);
    // Only a left axis draws grid lines. The power chart has a second scale on the right, whose
    // steps need not line up with the left one and would give a second set of lines.
    if (!right_side) {
      out += "<line class=\"grid\" x1=\"" + num(f.left) + "\" y1=\"" + num(yy) + "\" x2=\"" + num(f.left + f.plot_w()) +
             "\" y2=\"" + num(yy) + "\"/>";
    }
    const double x = right_side ? f.left + f.plot_w() + 6 : f.left - 6;
    out += "<text class=\"" + css + "\" x=\"" + num(x) + "\" y=\"" + num(yy + 4) + "\" text-anchor=\"" +
           (right_side ? "start" : "end") + "\">" + num(v, 0) + "</text>\n";
  }
  const double x = right_side ? f.width - 4 : 12;
  out += "<text class=\"axis " + css + "\" transform=\"translate(" + num(x) + " " + num(f.top + f.plot_h() / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + unit + "</text>\n";
  return out;
}

// A path through the values (thinned to kMaxPoints; `mean` averages each
// window, otherwise its first seen value counts), broken where unseen.
template <typename Y>
std::string path_of(const Frame& f, const std::vector<float>& values, std::int64_t bucket_ms, const Y& y,
                    bool mean, std::size_t* points = nullptr) {
  // Returns before `points` is written, so callers must set their counter to zero themselves.
  if (values.empty()) return "";
  // Rounds the division up, so the path has at most kMaxPoints points. One value more than twice
  // kMaxPoints gives windows of three, where rounding down would give two and too many points.
  const std::size_t step = std::max<std::size_t>(1, (values.size() + kMaxPoints - 1) / kMaxPoints);
  std::string d;
  bool open = false;
  std::size_t count = 0;
  for (std::size_t k = 0; k < values.size(); k += step) {
    double sum = 0;
    int n = 0;
    for (std::size_t j = k; j < std::min(values.size(), k + step); ++j) {
      if (std::isnan(values[j])) continue;
      sum += values[j];
      ++n;
      // Without averaging the window stops at its first seen value, so n is 1 and the division
      // below returns that value unchanged.
      if (!mean) break;
    }
    // A window with nothing seen ends the current stretch, and the next value starts a new one. A
    // gap shorter than a window leaves no break if the window holds some seen value.
    if (n == 0) {
      open = false;
      continue;
    }
    const double v = sum / n;
    // In SVG path data, further coordinate pairs after an "M" are read as line-tos, so a space is
    // enough to continue the line and another "M" lifts the pen.
    d += open ? " " : "M";
    // The point sits at the start of its window, not at the middle, also when the value is a mean.
    d += num(f.x(static_cast<double>(k) * static_cast<double>(bucket_ms)));
    d += " ";
    d += num(y(v));
    open = true;
    ++count;
  }
  if (points) *points = count;
  return d;
}

// Smallest and largest seen value. It starts inverted, with lo above hi, so it counts as empty
// until a number is added, and NaN is skipped. Check empty() before using hi, which is minus
// infinity until then.
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(float v) {
    if (std::isnan(v)) return;
    lo = std::min(lo, static_cast<double>(v));
    hi = std::max(hi, static_cast<double>(v));
  }
  bool empty() const { return lo > hi; }
};

double nice_top(double v, double minimum) {
  v = std::max(v, minimum);
  for (double s : {10.0, 20.0, 25.0, 50.0, 100.0, 200.0, 250.0, 500.0, 1000.0, 2000.0, 5000.0}) {
    if (v / s <= 8) return std::ceil(v / s) * s;
  }
  return std::ceil(v / 10000.0) * 10000.0;
}

// An event without the flag counts as one between other riders.
bool involves_target(const Json& e) { return e.value("involves_target", false); }


// Builds the page for one render. It keeps references to the data and the package facts, so both
// must outlive it.
class PageWriter {
 public:
  PageWriter(const PageData& d, const PackageFacts& p) : d_(d), p_(p) {
    // N buckets span N - 1 steps from first to last: 3601 buckets of 1000 ms make 3600000 ms,
    // exactly one hour. The lower bounds keep the length positive for an empty or one-bucket
    // recording, because Frame::x divides by it.
    total_ms_ = std::max<double>(1.0, static_cast<double>(std::max<std::int64_t>(d.buckets - 1, 1)) *
                                          static_cast<double>(d.bucket_ms));
    // target_ stays null both when no target is set and when the target has no series, so each
    // section tests it before use. The pointer leads into d.series, which must not change while
    // the writer lives.
    if (d.target_id) {
      auto it = d.series.find(*d.target_id);
      if (it != d.series.end()) target_ = &it->second;
    }
  }

  std::string render() {
    const std::string target_name = d_.target_id ? rider_name(d_, *d_.target_id) : std::string("Målåkaren");
    h_ += "<!DOCTYPE html>\n<html lang=\"sv\">\n<head>\n<meta charset=\"utf-8\">\n";
    h_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    h_ += "<title>Loppanalys – " + target_name + "</title>\n";
    h_ += "<style>" + style() + "</style>\n</head>\n<body>\n";
    h_ += "<h1>Loppanalys</h1>\n";
    summary(target_name);
    story();
    power();
    curve();
    gaps();
    finish();
    quality();
    checks();
    package();
    h_ += "</body>\n</html>\n";
    // The buffer is moved out, so render() can be called only once per writer.
    return std::move(h_);
  }

 private:
  // The selectors must match the class names that the section methods write. Line colours are
  // repeated as inline styles in the legends, so changing one here means changing it there too.
  static std::string style() {
    return "body{font-family:system-ui,'DejaVu Sans',sans-serif;margin:1.5em auto;max-width:62em;color:#1d2433;"
           "padding:0 1em}h1{margin-bottom:.2em}h2{margin-top:1.6em;border-bottom:2px solid #e3e7ef;padding-bottom:.2em}"
           "p.lead{color:#4a5468;margin-top:0}table{border-collapse:collapse;margin:.8em 0;font-size:.92em}"
           "td,th{border-bottom:1px solid #e3e7ef;padding:.28em .7em;text-align:left}th{background:#f3f5f9}"
           "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}tr.target td{background:#fff1e0;font-weight:600}"
           ".id{color:#7a8396;font-size:.85em}code{font-size:.82em}.muted{color:#6b7385}"
           "svg.chart{width:100%;height:auto;display:block;background:#fff}"
           "svg .plot{fill:#fbfcfe;stroke:#c9d0dc}svg .grid{stroke:#e6e9f0;stroke-width:1}"
           "svg text{font-size:12px;fill:#4a5468;font-family:system-ui,'DejaVu Sans',sans-serif}"
           "svg .axis{font-size:12px;fill:#1d2433}svg .rider{fill:none;stroke:#8c97ab;stroke-width:.8;stroke-opacity:.55}"
           "svg .target{fill:none;stroke:#e4572e;stroke-width:2.6}svg .group{fill:#6c8ebf;fill-opacity:.16}"
           "svg .group.own{fill:#e4572e;fill-opacity:.16}svg .event{stroke:#1d2433;stroke-width:1.2;stroke-dasharray:4 3}"
           "svg .event-mark{fill:#1d2433}svg .other-event{stroke:#8c97ab;stroke-width:1}"
           "svg .power{fill:none;stroke:#c0392b;stroke-width:1.4}svg .speed{fill:none;stroke:#2e6fbe;stroke-width:1.4}"
           "svg text.power{fill:#c0392b}svg text.speed{fill:#2e6fbe}"
           "svg .median{fill:none;stroke:#2e6fbe;stroke-width:2;stroke-dasharray:6 4}svg circle.target{fill:#e4572e}"
           "svg circle.median{fill:#2e6fbe;stroke:none}svg .ahead{fill:none;stroke:#2a9d5b;stroke-width:1.5}"
           "svg .behind{fill:none;stroke:#8e44ad;stroke-width:1.5}svg .zero{stroke:#1d2433;stroke-width:1}"
           "svg .q-strong{fill:#d62828}svg .q-target{fill:#f77f00}svg .q-note{fill:#6a4c93}svg .q-other{fill:#8c97ab;fill-opacity:.5}"
           "svg .q-ok{fill:#d8f0df}.legend span{display:inline-block;margin-right:1.2em;font-size:.9em}"
           ".legend i{display:inline-block;width:1.6em;height:.35em;vertical-align:middle;margin-right:.35em}"
           "@media print{body{max-width:none;margin:0}h2{break-after:avoid}svg.chart,table{break-inside:avoid}}";
  }

  // Tests contains() first because operator[] on a const JSON object requires the key to exist. A
  // missing or non-numeric time shows as a dash.
  std::string t_of(const Json& row, const char* key) const {
    return row.contains(key) && row[key].is_number() ? clock_text(row[key].get<double>()) : std::string("–");
  }

  void summary(const std::string& target_name) {
    std::size_t riders = d_.participants.size();
    h_ += "<p class=\"lead\">Målåkare: <strong id=\"target\">" + target_name + "</strong>";
    if (d_.target_id) h_ += " <span class=\"id\">" + std::to_string(*d_.target_id) + "</span>";
    h_ += " · " + std::to_string(riders) + " åkare sedda · inspelad tid " + clock_text(total_ms_);
    // The placing appears only if the target has a row among the finishes. Its rank is set against
    // the number of those rows, which can differ from the number of riders seen.
    for (const Json& f : d_.finishes) {
      if (d_.target_id && f.value("rider_id", std::int64_t{0}) == *d_.target_id) {
        h_ += " · placering <strong id=\"position\">" + std::to_string(f.value("rank", 0)) + "</strong> av " +
              std::to_string(d_.finishes.size());
      }
    }
    h_ += "</p>\n";
    // The target's figures from its participant row.
    const Json* target = nullptr;
    if (d_.target_id) {
      auto it = d_.participants.find(*d_.target_id);
      if (it != d_.participants.end()) target = &it->second;
    }
    // Reads through at(), so no target, an absent key and a null value all end as the same dash.
    auto figure = [&](const char* key, const char* unit, int decimals) {
      if (!target || !at(*target, key).is_number()) return std::string("–");
      return num(at(*target, key).get<double>(), decimals) + " " + unit;
    };
    h_ += "<table id=\"figures\"><tr><th>Fältstorlek</th><td id=\"field-size\">" + std::to_string(riders) +
          " åkare</td></tr>\n<tr><th>Målåkarens medeleffekt</th><td id=\"average-power\">" +
          figure("average_power_w", "W", 0) + "</td></tr>\n<tr><th>Målåkarens medelfart</th><td id=\"average-speed\">" +
          figure("average_speed_kph", "km/h", 1) + "</td></tr>\n<tr><th>Vikt</th><td>" + figure("weight_kg", "kg", 1) +
          "</td></tr>\n<tr><th>Sedd under</th><td>" +
          (target && at(*target, "observed_share").is_number()
               ? num(at(*target, "observed_share").get<double>() * 100.0, 0) + " % av inspelningen"
               : std::string("–")) +
          "</td></tr>\n</table>\n";
  }

  // The race story: every rider's distance behind the leader.
  void story() {
    h_ += "<h2>Loppet</h2>\n<p class=\"muted\">Avstånd efter täten över tid. Målåkaren i orange, övriga åkare i grått; "
          "skuggade fält är grupper (målåkarens grupp i orange), streckade linjer är målåkarens grupphändelser.</p>\n";
    Frame f;
    f.height = 360;
    f.total_ms = total_ms_;
    Range target_range;
    // Only the target sets the scale. A rider far behind then runs off the plot instead of
    // squeezing the target's line flat.
    if (target_) {
      for (float v : target_->behind_leader_m) target_range.add(v);
    }
    // Leaves room below the target's line: a greatest distance of 200 m gives 200 * 1.4 + 60 =
    // 340, which nice_top rounds to 350. Without target values the scale is 200 m.
    double top = target_range.empty() ? 200.0 : target_range.hi * 1.4 + 60.0;
    top = nice_top(top, 100.0);
    // The leader is at the top and distance grows downwards, as SVG's y does. Clamping a little
    // outside the plot, not at its edge, lets the clip path hide lines that leave the scale, where
    // they would otherwise run visibly along the border.
    auto y = [&](double v) { return f.top + std::clamp(v / top, -0.02, 1.02) * f.plot_h(); };
    h_ += svg_open(f, "chart-story", "Avstånd efter täten");
    h_ += time_axis(f);
    h_ += value_axis(f, 0, top, y, false, "m efter täten");
    h_ += "<g clip-path=\"url(#chart-story-clip)\">\n";
    // Groups of two or more, between one snapshot and the next.
    for (std::size_t i = 0; i < d_.group_snapshots.size(); ++i) {
      const Json& s = d_.group_snapshots[i];
      const double x0 = f.x(s.value("t_ms", 0.0));
      // Each band lasts until the next snapshot begins, so the snapshots must be in time order;
      // the last one runs to the end of the recording.
      const double x1 = i + 1 < d_.group_snapshots.size() ? f.x(d_.group_snapshots[i + 1].value("t_ms", 0.0))
                                                           : f.x(total_ms_);
      const Json& groups = at(s, "groups");
      if (!groups.is_array() || groups.empty()) continue;
      // Group distances are positions along the course and the chart shows distance behind the
      // front. The first group is taken as the front of the race: if it is at 12000 m, a group at
      // 11950 m is drawn 50 m down.
      const double leader = groups[0].value("front_distance_m", 0.0);
      for (const Json& g : groups) {
        if (g.value("size", 0) < 2) continue;
        const double front = leader - g.value("front_distance_m", 0.0);
        // Without a back distance the group counts as having no depth and gets the minimum height
        // below.
        const double back = leader - g.value("back_distance_m", g.value("front_distance_m", 0.0));
        if (front > top) continue;
        bool own = false;
        if (d_.target_id) {
          // A missing rider list is null and iterates as empty, leaving the band in the neutral
          // colour.
          for (const Json& r : at(g, "riders")) own |= r.get<std::int64_t>() == *d_.target_id;
        }
        // Two units of padding above and below keep a tight group visible, and the minimum width
        // does the same for snapshots close together in time.
        h_ += "<rect class=\"group" + std::string(own ? " own" : "") + "\" x=\"" + num(x0) + "\" y=\"" +
              num(y(front) - 2) + "\" width=\"" + num(std::max(0.5, x1 - x0)) + "\" height=\"" +
              num(std::max(4.0, y(back) - y(front) + 4)) + "\"/>";
      }
      h_ += "\n";
    }
    std::size_t lines = 0;
    for (const auto& [id, s] : d_.series) {
      // The target is skipped here and drawn after the loop, because SVG paints in document order
      // and its line should lie on top.
      if (d_.target_id && id == *d_.target_id) continue;
      const std::string d = path_of(f, s.behind_leader_m, d_.bucket_ms, y, false);
      if (d.empty()) continue;
      h_ += "<path class=\"rider\" d=\"" + d + "\"><title>" + rider_name(d_, id) + "</title></path>\n";
      ++lines;
    }
    if (target_) {
      std::size_t points = 0;
      const std::string d = path_of(f, target_->behind_leader_m, d_.bucket_ms, y, false, &points);
      h_ += "<path class=\"target\" data-points=\"" + std::to_string(points) + "\" d=\"" + d + "\"/>\n";
    }
    h_ += "</g>\n";
    // Events: the target's marked and named, the others as ticks.
    std::size_t ticks = 0;
    for (const Json& e : d_.events) {
      const double x = f.x(e.value("t_ms", 0.0));
      if (involves_target(e)) {
        h_ += event_marker(f, e, x);
      } else if (ticks < 400) {
        ++ticks;
        h_ += "<line class=\"other-event\" x1=\"" + num(x) + "\" y1=\"" + num(f.top + f.plot_h() - 6) + "\" x2=\"" +
              num(x) + "\" y2=\"" + num(f.top + f.plot_h()) + "\"/>";
      }
    }
    h_ += "\n</svg>\n";
    h_ += "<p class=\"legend\"><span><i style=\"background:#e4572e\"></i>målåkaren</span><span><i style=\"background:#8c97ab\"></i>"
          "övriga åkare (" + std::to_string(lines) + ")</span><span><i style=\"background:#f7c6b5\"></i>målåkarens grupp</span>"
          "<span><i style=\"background:#d3deef\"></i>andra grupper</span></p>\n";
    event_table();
  }

  // Draws a dashed line through the full plot height, with a triangle ten units wide at the top
  // and the details as a tooltip. The caller passes x already mapped with the same frame, which
  // lets the race and power charts share this method.
  std::string event_marker(const Frame& f, const Json& e, double x) const {
    const std::string type = e.value("type", "");
    std::string title = std::string(event_label(type)) + " vid " + t_of(e, "t_ms");
    if (e.contains("gap_m") && at(e, "gap_m").is_number()) title += ", lucka " + num(at(e, "gap_m").get<double>()) + " m";
    return "<line class=\"event\" x1=\"" + num(x) + "\" y1=\"" + num(f.top) + "\" x2=\"" + num(x) + "\" y2=\"" +
           num(f.top + f.plot_h()) + "\"><title>" + title + "</title></line><path class=\"event-mark\" d=\"M" +
           num(x - 5) + " " + num(f.top) + " " + num(x + 5) + " " + num(f.top) + " " + num(x) + " " +
           num(f.top + 8) + "Z\"/>\n";
  }

  void event_table() {
    // Rows are collected before any markup is written, so that an empty result can give a sentence
    // instead of a table with only a header.
    std::string rows;
    std::size_t n = 0;
    for (const Json& e : d_.events) {
      if (!involves_target(e)) continue;
      // The count covers the target's events alone, since others are skipped before it, and the
      // table ends after 60 rows.
      if (++n > 60) break;
      // The riders who moved: the first few by name, the rest counted.
      std::string who;
      const Json& riders = at(e, "riders");
      std::size_t named = 0;
      for (const Json& r : riders) {
        // With seven riders, six are named and the rest appears as "och 1 till".
        if (named == 6) {
          who += " och " + std::to_string(riders.size() - named) + " till";
          break;
        }
        if (!who.empty()) who += ", ";
        who += rider_name(d_, r.get<std::int64_t>());
        ++named;
      }
      rows += "<tr><td class=\"n\">" + t_of(e, "t_ms") + "</td><td>" + event_label(e.value("type", "")) + "</td><td>" +
              who + "</td><td class=\"n\">" +
              (e.contains("gap_m") && at(e, "gap_m").is_number() ? num(at(e, "gap_m").get<double>()) + " m" : std::string("–")) +
              "</td><td class=\"n\">" +
              (e.contains("gap_s") && at(e, "gap_s").is_number() ? num(at(e, "gap_s").get<double>()) + " s" : std::string("–")) +
              "</td></tr>\n";
    }
    if (rows.empty()) {
      h_ += "<p class=\"muted\" id=\"events-none\">Inga grupphändelser för målåkaren.</p>\n";
      return;
    }
    h_ += "<table id=\"events\"><tr><th class=\"n\">Tid</th><th>Händelse</th><th>Åkare</th><th class=\"n\">Lucka</th>"
          "<th class=\"n\">Lucka i tid</th></tr>\n" + rows + "</table>\n";
  }

  void power() {
    h_ += "<h2>Målåkarens effekt och fart</h2>\n";
    if (!target_) {
      h_ += "<p class=\"muted\">Målåkaren observerades inte.</p>\n";
      return;
    }
    Frame f;
    f.total_ms = total_ms_;
    Range p, s;
    for (float v : target_->power_w) p.add(v);
    for (float v : target_->speed_kph) s.add(v);
    // Each quantity gets its own top, with a floor of 100 W and 10 km/h, so an empty or very low
    // series still has a usable axis. A peak of 640 W gives a top of 700.
    const double ptop = nice_top(p.empty() ? 100 : p.hi, 100);
    const double stop = nice_top(s.empty() ? 10 : s.hi, 10);
    // SVG's y grows downwards, so the share is subtracted from 1 to put zero at the bottom.
    auto yp = [&](double v) { return f.top + (1 - std::clamp(v / ptop, 0.0, 1.0)) * f.plot_h(); };
    auto ys = [&](double v) { return f.top + (1 - std::clamp(v / stop, 0.0, 1.0)) * f.plot_h(); };
    h_ += svg_open(f, "chart-power", "Effekt och fart");
    h_ += time_axis(f);
    h_ += value_axis(f, 0, ptop, yp, false, "W", "tick power");
    h_ += value_axis(f, 0, stop, ys, true, "km/h", "tick speed");
    std::size_t points = 0;
    // Both lines use window means here, unlike the distance lines in the race chart. Speed is
    // written first so that power lies on top of it.
    h_ += "<path class=\"speed\" d=\"" + path_of(f, target_->speed_kph, d_.bucket_ms, ys, true) + "\"/>\n";
    // The point count is known only once path_of has run, but its attribute stands before the path
    // data. A marker holds the place and is swapped for the number afterwards.
    h_ += "<path class=\"power\" data-points=\"PLACEHOLDER\" d=\"" +
          path_of(f, target_->power_w, d_.bucket_ms, yp, true, &points) + "\"/>\n";
    // rfind finds the marker just written, and 11 is its length, so the text and the number must
    // change together. This local also hides the at() helper for the rest of the method.
    const auto at = h_.rfind("PLACEHOLDER");
    h_.replace(at, 11, std::to_string(points));
    for (const Json& e : d_.events) {
      // The finish is left out because the legend describes the dashed lines as group changes.
      if (involves_target(e) && e.value("type", "") != "finish") h_ += event_marker(f, e, f.x(e.value("t_ms", 0.0)));
    }
    h_ += "</svg>\n<p class=\"legend\"><span><i style=\"background:#c0392b\"></i>effekt (W)</span>"
          "<span><i style=\"background:#2e6fbe\"></i>fart (km/h)</span><span>streckat: gruppbyte</span></p>\n";
  }

  void curve() {
    h_ += "<h2>Effektkurva</h2>\n";
    const Json* target = nullptr;
    if (d_.target_id) {
      // The curve comes from the participant row and not from the bucket series, so this section
      // works even when target_ is null.
      auto it = d_.participants.find(*d_.target_id);
      if (it != d_.participants.end()) target = &it->second;
    }
    if (!target || !at((*target), "power_curve").is_array()) {
      h_ += "<p class=\"muted\">Ingen effekt för målåkaren.</p>\n";
      return;
    }
    const Json& own = at((*target), "power_curve");
    // Falls back to an empty array, so the scale, the line and the table below need no separate
    // case for a missing group.
    const Json group = target->contains("group_power_curve") ? at((*target), "group_power_curve") : Json::array();
    h_ += "<p class=\"muted\">Bästa medeleffekt över varje tid för målåkaren och medianen av åkarna i dess sista grupp (" +
          std::to_string(target->contains("final_group_riders") ? at((*target), "final_group_riders").size() : 0) +
          " åkare).</p>\n";
    Frame f;
    f.height = 280;
    f.bottom = 40;
    double top = 100;
    // The scale covers both curves plus ten percent of headroom: a best value of 800 W gives 880,
    // which nice_top rounds to 1000.
    for (const Json* c : {&own, &group}) {
      for (const Json& p : *c) {
        if (at(p, "power_w").is_number()) top = std::max(top, at(p, "power_w").get<double>());
      }
    }
    top = nice_top(top * 1.1, 100);
    const std::size_t n = own.size();
    // Durations are spaced evenly by position, not to a time scale, and each point sits in the
    // middle of its slot: with four durations the first is at 64 + 0.5 / 4 * 792 = 163. With an
    // empty curve the loops never call this, so n = 0 is not divided by.
    auto x = [&](std::size_t i) { return f.left + (static_cast<double>(i) + 0.5) / static_cast<double>(n) * f.plot_w(); };
    auto y = [&](double v) { return f.top + (1 - std::clamp(v / top, 0.0, 1.0)) * f.plot_h(); };
    h_ += svg_open(f, "chart-curve", "Effektkurva");
    h_ += value_axis(f, 0, top, y, false, "W");
    for (std::size_t i = 0; i < n; ++i) {
      h_ += "<text class=\"tick\" x=\"" + num(x(i)) + "\" y=\"" + num(f.height - f.bottom + 16) +
            "\" text-anchor=\"middle\">" + duration_text(own[i].value("duration_s", 0)) + "</text>";
    }
    h_ += "\n";
    // Points are placed by index, so both curves must list the same durations in the same order. A
    // missing value breaks the line, and entries past the target's own curve are not drawn.
    auto line = [&](const Json& c, const char* css) {
      std::string d, dots;
      bool open = false;
      for (std::size_t i = 0; i < c.size() && i < n; ++i) {
        if (!at(c[i], "power_w").is_number()) {
          open = false;
          continue;
        }
        const double v = at(c[i], "power_w").get<double>();
        d += (open ? " " : "M") + num(x(i)) + " " + num(y(v));
        open = true;
        dots += "<circle class=\"" + std::string(css) + "\" cx=\"" + num(x(i)) + "\" cy=\"" + num(y(v)) + "\" r=\"3.5\"><title>" +
                duration_text(c[i].value("duration_s", 0)) + ": " + num(v, 0) + " W</title></circle>";
      }
      if (!d.empty()) h_ += "<path class=\"" + std::string(css) + "\" d=\"" + d + "\"/>" + dots + "\n";
    };
    // The median goes first so that the target's line and dots cover it where they meet.
    line(group, "median");
    line(own, "target");
    h_ += "</svg>\n<p class=\"legend\"><span><i style=\"background:#e4572e\"></i>målåkaren</span>"
          "<span><i style=\"background:#2e6fbe\"></i>median i sista gruppen</span></p>\n";
    h_ += "<table id=\"curve\"><tr><th>Tid</th><th class=\"n\">Målåkaren W</th><th class=\"n\">W/kg</th>"
          "<th class=\"n\">Gruppens median W</th><th class=\"n\">W/kg</th></tr>\n";
    // A dash stands for an absent or null figure; contains() must come before the const
    // operator[].
    auto cell = [](const Json& p, const char* key, int decimals) {
      return p.contains(key) && p[key].is_number() ? num(p[key].get<double>(), decimals) : std::string("–");
    };
    for (std::size_t i = 0; i < n; ++i) {
      // A group curve shorter than the target's gives an empty object here, and so dashes in its
      // two columns.
      const Json g = i < group.size() ? group[i] : Json::object();
      h_ += "<tr><td>" + duration_text(own[i].value("duration_s", 0)) + "</td><td class=\"n\">" + cell(own[i], "power_w", 0) +
            "</td><td class=\"n\">" + cell(own[i], "w_per_kg", 2) + "</td><td class=\"n\">" + cell(g, "power_w", 0) +
            "</td><td class=\"n\">" + cell(g, "w_per_kg", 2) + "</td></tr>\n";
    }
    h_ += "</table>\n";
  }

  // From 60 seconds up the integer division keeps whole minutes: 300 gives "5 min", and a
  // remainder is not shown.
  static std::string duration_text(int seconds) {
    return seconds < 60 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
  }

  void gaps() {
    h_ += "<h2>Luckor till åkarna närmast före och efter</h2>\n";
    // An empty gap_ahead_m means that no stored stretch for the target held gap values.
    if (!target_ || target_->gap_ahead_m.empty()) {
      h_ += "<p class=\"muted\">Inga luckor att visa.</p>\n";
      return;
    }
    Frame f;
    f.total_ms = total_ms_;
    // Copies, because the values behind are negated below while the page data is const.
    std::vector<float> ahead(target_->gap_ahead_m), behind(target_->gap_behind_m);
    Range r;
    for (float v : ahead) r.add(v);
    for (float v : behind) r.add(v);
    // Limits the scale to 300 m, so one distant rider does not flatten the small gaps. Larger gaps
    // are clamped to the edge of the plot.
    const double top = nice_top(r.empty() ? 10 : std::min(r.hi, 300.0), 10);
    // Zero is in the middle, with gaps ahead above it and gaps behind below: v = top maps to the
    // upper edge and v = -top to the lower one.
    auto y = [&](double v) { return f.top + (0.5 - std::clamp(v / top, -1.0, 1.0) / 2) * f.plot_h(); };
    // Must come after the range is taken, which needs both sets as positive distances to give one
    // symmetric scale. Negating NaN leaves it NaN, so breaks in the line survive.
    for (float& v : behind) v = -v;
    h_ += svg_open(f, "chart-gaps", "Luckor före och efter");
    h_ += time_axis(f);
    h_ += value_axis(f, -top, top, y, false, "m (före + / efter −)");
    h_ += "<line class=\"zero\" x1=\"" + num(f.left) + "\" y1=\"" + num(y(0)) + "\" x2=\"" + num(f.left + f.plot_w()) +
          "\" y2=\"" + num(y(0)) + "\"/>\n<g clip-path=\"url(#chart-gaps-clip)\">\n";
    std::size_t points = 0;
    h_ += "<path class=\"ahead\" data-points=\"PLACEHOLDER\" d=\"" + path_of(f, ahead, d_.bucket_ms, y, true, &points) + "\"/>\n";
    // Fills in the count once the path is built, as in the power chart. That chart has already
    // replaced its own marker, so this is the one found.
    h_.replace(h_.rfind("PLACEHOLDER"), 11, std::to_string(points));
    h_ += "<path class=\"behind\" d=\"" + path_of(f, behind, d_.bucket_ms, y, true) + "\"/>\n</g>\n</svg>\n";
    h_ += "<p class=\"legend\"><span><i style=\"background:#2a9d5b\"></i>till åkaren närmast före</span>"
          "<span><i style=\"background:#8e44ad\"></i>till åkaren närmast efter</span></p>\n";
  }

  void finish() {
    // The first row decides for the whole table whether it shows real finishes or an order at a
    // common observation. With no rows the second form is used.
    const bool line = !d_.finishes.empty() && d_.finishes.front().value("basis", "") == "finish_line";
    h_ += line ? "<h2>Målgång</h2>\n"
               : "<h2>Ordning vid sista gemensamma observationen</h2>\n<p class=\"muted\">Inspelningen visar ingen "
                 "målgång: ordningen är den vid sista observationen där målåkaren sågs" +
                     std::string(d_.finishes.empty() || !d_.finishes.front().contains("reference_t_ms") ||
                                         !at(d_.finishes.front(), "reference_t_ms").is_number()
                                     ? ""
                                     : " (" + t_of(d_.finishes.front(), "reference_t_ms") + ")") +
                     ".</p>\n";
    h_ += "<table id=\"finish\"><tr><th class=\"n\">Plats</th><th>Åkare</th><th class=\"n\">" +
          std::string(line ? "Tid" : "Distans") + "</th><th class=\"n\">Efter</th><th class=\"n\">Medeleffekt</th>"
          "<th class=\"n\">W/kg</th><th>Anmärkning</th></tr>\n";
    for (const Json& r : d_.finishes) {
      const std::int64_t id = r.value("rider_id", std::int64_t{0});
      const bool is_target = d_.target_id && id == *d_.target_id;
      std::string first, gap;
      // The same two columns hold time and seconds for a finish, but distance and metres
      // otherwise: 12500 m shows as "12.50 km".
      if (line) {
        first = at(r, "time_ms").is_number() ? clock_text(at(r, "time_ms").get<double>()) : "–";
        gap = at(r, "gap_s").is_number() ? "+" + num(at(r, "gap_s").get<double>(), 1) + " s" : "–";
      } else {
        first = at(r, "distance_m").is_number() ? num(at(r, "distance_m").get<double>() / 1000.0, 2) + " km" : "–";
        gap = at(r, "gap_m").is_number() ? num(at(r, "gap_m").get<double>(), 0) + " m" : "–";
      }
      std::string note = at(r, "reason").is_string() ? reason_label(at(r, "reason").get<std::string>()) : "";
      // An interpolated time replaces any remark taken from the reason.
      if (at(r, "method").is_string() && at(r, "method") == "interpolated") note = "tid interpolerad";
      h_ += std::string("<tr") + (is_target ? " class=\"target\"" : "") + "><td class=\"n\">" +
            std::to_string(r.value("rank", 0)) + "</td><td>" + rider_name(d_, id) + "</td><td class=\"n\">" + first +
            "</td><td class=\"n\">" + gap + "</td><td class=\"n\">" +
            (at(r, "average_power_w").is_number() ? num(at(r, "average_power_w").get<double>(), 0) + " W" : std::string("–")) +
            "</td><td class=\"n\">" + (at(r, "w_per_kg").is_number() ? num(at(r, "w_per_kg").get<double>(), 2) : std::string("–")) +
            "</td><td class=\"muted\">" + note + "</td></tr>\n";
    }
    h_ += "</table>\n";
  }

  void quality() {
    h_ += "<h2>Datakvalitet</h2>\n";
    Frame f;
    f.height = 120;
    f.top = 8;
    f.bottom = 34;
    f.left = 110;
    f.right = 20;
    f.total_ms = total_ms_;
    // Four units are kept free above and below the three rows: the plot is 120 - 8 - 34 = 78 high,
    // so each row gets 70 / 3, about 23.3.
    const double row_h = (f.plot_h() - 8) / 3;
    h_ += svg_open(f, "strip-quality", "Datakvalitet");
    h_ += time_axis(f);
    // The order must match the row numbers chosen in the loop below: 0 for the feed, 1 for the
    // target and 2 for other riders.
    const char* labels[] = {"Dataflödet", "Målåkaren", "Övriga åkare"};
    for (int i = 0; i < 3; ++i) {
      h_ += "<text class=\"tick\" x=\"" + num(f.left - 6) + "\" y=\"" + num(f.top + 4 + row_h * (i + 0.5) + 4) +
            "\" text-anchor=\"end\">" + labels[i] + "</text>";
    }
    h_ += "\n";
    std::size_t marks = 0, others = 0;
    for (const Json& q : d_.quality_intervals) {
      const std::string type = q.value("type", "");
      const bool rider = q.contains("rider_id") && at(q, "rider_id").is_number();
      const bool target = rider && d_.target_id && at(q, "rider_id").get<std::int64_t>() == *d_.target_id;
      const int row = !rider ? 0 : target ? 1 : 2;
      // Counting goes on past the drawing limit, because the closing sentence gives the full
      // number. Marks for the feed and the target are not limited.
      if (row == 2 && ++others > 1500) continue;
      const double x0 = f.x(q.value("start_t_ms", 0.0)), x1 = f.x(q.value("end_t_ms", 0.0));
      // Intervals too narrow to see are drawn two units wide around their start. In a one-hour
      // recording the plot is 790 wide, so that means anything shorter than about nine seconds. A
      // missing end reads as 0 and is treated the same way unless the start is 0 too, which is
      // also a point.
      const bool point = x1 - x0 < 2;
      // On the feed row the width picks the colour, so a brief note looks different from a longer
      // break.
      const char* css = row == 2 ? "q-other" : row == 1 ? "q-target" : point ? "q-note" : "q-strong";
      h_ += "<rect class=\"" + std::string(css) + "\" x=\"" + num(point ? x0 - 1 : x0) + "\" y=\"" +
            num(f.top + 4 + row_h * row + 2) + "\" width=\"" + num(point ? 2.0 : x1 - x0) + "\" height=\"" +
            num(row_h - 4) + "\"><title>" + quality_label(type) + " " + t_of(q, "start_t_ms") + "–" +
            t_of(q, "end_t_ms") + "</title></rect>";
      ++marks;
    }
    h_ += "\n</svg>\n";
    h_ += "<p class=\"legend\" id=\"quality-count\" data-marks=\"" + std::to_string(marks) + "\"><span><i style=\"background:#d62828\">"
          "</i>avbrott</span><span><i style=\"background:#6a4c93\"></i>anmärkning från insamlingen</span>"
          "<span><i style=\"background:#f77f00\"></i>målåkaren osedd</span><span><i style=\"background:#b9c0cc\"></i>"
          "annan åkare osedd</span></p>\n";
    if (d_.quality_intervals.empty()) {
      h_ += "<p id=\"quality-none\">Inga avbrott eller anmärkningar.</p>\n";
      return;
    }
    h_ += "<table id=\"quality\"><tr><th>Typ</th><th>Åkare</th><th class=\"n\">Från</th><th class=\"n\">Till</th>"
          "<th>Detalj</th></tr>\n";
    std::size_t listed = 0;
    for (const Json& q : d_.quality_intervals) {
      const bool rider = q.contains("rider_id") && at(q, "rider_id").is_number();
      // Keeps the feed's own entries and the target's. Other riders are summed up in the sentence
      // after the table.
      if (rider && (!d_.target_id || at(q, "rider_id").get<std::int64_t>() != *d_.target_id)) continue;
      if (++listed > kMaxQualityRows) break;
      h_ += "<tr><td>" + std::string(quality_label(q.value("type", ""))) + "</td><td>" +
            (rider ? rider_name(d_, at(q, "rider_id").get<std::int64_t>()) : std::string("–")) + "</td><td class=\"n\">" +
            t_of(q, "start_t_ms") + "</td><td class=\"n\">" + t_of(q, "end_t_ms") + "</td><td class=\"muted\">" +
            html_escape(q.value("detail", "")) + "</td></tr>\n";
    }
    h_ += "</table>\n";
    // Uses the count from the chart loop, so it includes the intervals that were not drawn.
    if (others > 0) {
      h_ += "<p class=\"muted\">Dessutom " + std::to_string(others) + " sträckor där andra åkare inte syntes.</p>\n";
    }
  }

  void checks() {
    h_ += "<h2>Analysens kontroller</h2>\n<table id=\"checks\"><tr><th>Kontroll</th><th>Utfall</th><th>Detalj</th></tr>\n";
    for (const Json& c : d_.validation) {
      // The name and the detail come from stored data and are escaped, while check_label returns
      // fixed text.
      h_ += "<tr><td><code>" + html_escape(c.value("check", "")) + "</code></td><td>" + check_label(c.value("outcome", "")) +
            "</td><td class=\"muted\">" + html_escape(c.value("detail", "")) + "</td></tr>\n";
    }
    h_ += "</table>\n";
  }

  void package() {
    h_ += "<h2>Paketet och analysen</h2>\n<table id=\"package\">\n";
    h_ += "<tr><th>Paketets SHA-256</th><td><code id=\"package-sha256\">" + p_.package_sha256 + "</code> (" +
          std::to_string(p_.package_bytes) + " byte)</td></tr>\n";
    // The word "verifierad" is fixed text: no hash is computed here, so the facts must describe a
    // recording checked beforehand.
    h_ += "<tr><th>Inspelningens SHA-256</th><td><code id=\"capture-sha256\">" + p_.capture_sha256 + "</code> (" +
          std::to_string(p_.capture_bytes) + " byte, verifierad)</td></tr>\n";
    h_ += "<tr><th>Analys</th><td><code id=\"analysis-id\">" + html_escape(d_.run.value("analysis_id", "")) +
          "</code> (" + html_escape(d_.run.value("algorithm_version", "")) + ")</td></tr>\n";
    h_ += "</table>\n";
  }

  const PageData& d_;
  const PackageFacts& p_;
  const RiderSeries* target_ = nullptr;
  double total_ms_ = 1;
  // The page so far. Sections only append, apart from the swapped point counts, so the order of
  // the calls in render() is the order on the page.
  std::string h_;
};

}  // namespace

PageData load_page_data(const fs::path& folder) {
  PageData d;
  const Json summary = recording::analysis::inspect_analysis(folder);
  d.run = at(summary, "run");
  // Stops before the database is opened, so a partial analysis does not become a page. Callers
  // have to expect the exception.
  if (d.run.value("status", "") != "complete") throw common::ValidationError("Analysis is not complete");
  d.race_windows = at(summary, "race_windows").get<std::vector<Json>>();
  // The window of type "recording" defines the bucket grid, and this must run before the
  // trajectories are read, since fill() uses d.buckets as its size and bound. Without such a
  // window the values set by PageData itself remain.
  for (const Json& w : d.race_windows) {
    if (w.value("type", "") == "recording") {
      // At least 1 ms, so that a stored zero cannot collapse the time axis.
      d.bucket_ms = std::max<std::int64_t>(1, w.value("bucket_ms", std::int64_t{1000}));
      d.buckets = w.value("buckets", std::int64_t{0});
    }
  }
  recording::Connection db(recording::read_only_uri(fs::absolute(folder / recording::analysis::ANALYSIS_FILE_NAME)),
                           recording::OpenMode::kReadOnlyUri);
  for (Json& p : rows_of(db, "participants")) {
    // The id is read before the row is moved into the map. If several rows carry the target flag,
    // the last one wins.
    const std::int64_t id = p.value("rider_id", std::int64_t{0});
    if (p.value("is_target", false)) d.target_id = id;
    d.participants[id] = std::move(p);
  }
  {
    // Reads one row at a time instead of going through rows_of, so the parsed JSON of only one
    // trajectory is in memory at once.
    recording::Statement rows = db.prepare("SELECT payload FROM trajectories ORDER BY id");
    while (rows.step()) {
      const Json t = Json::parse(rows.column_text(0));
      const std::int64_t id = t.value("rider_id", std::int64_t{0});
      const std::int64_t first = t.value("first_bucket", std::int64_t{0});
      // Creates the rider's entry or returns the existing one, so several rows for one rider join
      // into a single series.
      RiderSeries& s = d.series[id];
      fill(s.behind_leader_m, at(t, "behind_leader_m"), first, d.buckets);
      fill(s.speed_kph, at(t, "speed_kph"), first, d.buckets);
      fill(s.power_w, at(t, "power_w"), first, d.buckets);
      // Rows without gap fields leave both vectors untouched. gaps() relies on this to tell that
      // there is nothing to draw.
      if (t.contains("gap_ahead_m")) {
        fill(s.gap_ahead_m, at(t, "gap_ahead_m"), first, d.buckets);
        fill(s.gap_behind_m, at(t, "gap_behind_m"), first, d.buckets);
      }
    }
  }
  d.group_snapshots = rows_of(db, "group_snapshots");
  // The race chart ends each band where the next snapshot starts, so it depends on this order.
  sort_by(d.group_snapshots, "bucket");
  d.events = rows_of(db, "events");
  sort_by(d.events, "index");
  d.finishes = rows_of(db, "finishes");
  // Puts the lowest rank first. finish() reads the basis and the reference time from that first
  // row.
  sort_by(d.finishes, "rank");
  d.quality_intervals = at(summary, "quality_intervals").get<std::vector<Json>>();
  sort_by(d.quality_intervals, "index");
  d.validation = rows_of(db, "validation");
  sort_by(d.validation, "index");
  return d;
}

// The writer lives only for this call, so its references to both arguments stay valid throughout.
std::string render_analysis_page(const PageData& data, const PackageFacts& package) {
  return PageWriter(data, package).render();
}

}  // namespace vantor::service
