/*
 * Turns the store of a completed race analysis into standalone HTML pages with inline SVG charts:
 * one for the race and one per participant. The loader checks the run's status, reads the store
 * into plain page data and lays each rider's values on a shared grid of time buckets; the two
 * writers then append sections to a string in page order. Unknown values travel as NaN in series
 * and as empty optionals elsewhere, and end as line breaks or dashes. Time charts map a frame's x
 * and a scale's y, and each chart is drawn in a wide and a narrow form that the stylesheet
 * switches between. The writers keep references and pointers into the page data, so it must
 * outlive them unchanged.
 */
#include "service/analysis_page.h"

#include "capture/inspect.h"
#include "capture/zstd_stream.h"
#include "common/errors.h"
#include "common/files.h"
#include "recording/access.h"
#include "recording/analysis_store.h"
#include "recording/sqlite.h"
#include "service/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Marks a bucket without a value. NaN compares unequal even to itself, so the code below tests it
// with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A no-break space, so that a number and its unit stay on the same line in narrow cells.
constexpr const char* kNbsp = "\u00a0";

// The member `key` of `row`, null when absent.
const Json& at(const Json& row, const char* key) {
  // Static because the function returns a reference: an absent member must refer to something that
  // outlives the call. Lookups can therefore be chained, a null result simply giving null again. A
  // found member refers into the row itself and lives only as long as the row does.
  static const Json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}
// Keeps "missing" apart from zero: null, text and absent members all give an empty optional, while
// a stored 0 comes back as 0. Integers are accepted and converted.
std::optional<double> number_at(const Json& row, const char* key) {
  const Json& v = at(row, key);
  return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
}

// The front of the race at a group snapshot, as the riders' lines measure
// from it: the stored front (none where it is open); a store written before
// the front was stored measures from its leading group.
std::optional<double> snapshot_front(const Json& snapshot) {
  // The presence of the key decides, not its value. A stored null is an open front and returns
  // nothing, without falling through to the leading group below.
  if (snapshot.is_object() && snapshot.contains("leader_distance_m")) return number_at(snapshot, "leader_distance_m");
  const Json& groups = at(snapshot, "groups");
  if (!groups.is_array() || groups.empty()) return std::nullopt;
  return number_at(groups[0], "front_distance_m");
}

// Loads a whole table into memory, one parsed JSON payload per row. Text that is not valid JSON
// makes the parse throw, which ends the load.
std::vector<Json> rows_of(recording::Connection& db, const std::string& table) {
  std::vector<Json> out;
  // SQL cannot bind a table name as a parameter, so it is joined into the text; the callers pass
  // fixed names. Sorting by id gives ties in sort_by a settled order.
  recording::Statement rows = db.prepare("SELECT payload FROM " + table + " ORDER BY id");
  while (rows.step()) out.push_back(Json::parse(rows.column_text(0)));
  return out;
}

// Stable, so rows with equal keys keep the order they were read in. A row without the key counts
// as 0; a key that is present but not a number makes value() throw, as does a row that is not an
// object.
void sort_by(std::vector<Json>& rows, const char* key) {
  std::stable_sort(rows.begin(), rows.end(), [key](const Json& a, const Json& b) {
    return a.value(key, 0.0) < b.value(key, 0.0);
  });
}

// Null entries in a stored array become NaN here and so show up as holes in the series rather than
// as zeros.
float as_float(const Json& v) { return v.is_number() ? v.get<float>() : kNaN; }

// Copies a run of stored values to its place on the race's bucket grid. With first 3 and two
// values, buckets 3 and 4 are written and the rest stay NaN. Several runs for one rider can be
// laid into the same vector; where they overlap, the later one wins, its holes included.
void fill(std::vector<float>& out, const Json& values, std::int64_t first, std::int64_t buckets) {
  // Leaves the vector empty when there is no array. Later code reads an empty vector as "this
  // series does not exist", unlike a full-length one of NaN.
  if (!values.is_array()) return;
  if (out.empty()) out.assign(static_cast<std::size_t>(buckets), kNaN);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t k = first + static_cast<std::int64_t>(i);
    // Values before the start or past the end of the grid are dropped, which also keeps the index
    // inside the vector.
    if (k >= 0 && k < buckets) out[static_cast<std::size_t>(k)] = as_float(values[i]);
  }
}

// SVG coordinates (never localised).
std::string coord(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  std::string s = buffer;
  // A small negative such as -0.04 rounds to "-0.0"; the sign is removed so equal positions are
  // written alike.
  if (s == "-0.0") s = "0.0";
  // Drops a useless ".0", so 12.0 is written "12" and 12.5 stays as it is. With thousands of
  // coordinates per chart this shortens the page. The length test comes first because the
  // subtraction is unsigned.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

std::string num(double value, int decimals = 1) { return swedish_number(value, decimals); }

std::string clock_ms(double ms) { return clock_text_s(ms / 1000.0); }

// A time behind: "0:12" (or "1:02:03"), "–" when unknown.
std::string behind_text(const std::optional<double>& seconds) {
  if (!seconds) return "–";
  // A negative time behind is shown as zero instead of with a minus sign.
  return clock_text_s(std::max(0.0, *seconds));
}

// A short time behind: "0,9 s" below a minute, else as behind_text.
std::string seconds_text(const std::optional<double>& seconds) {
  // The limit is 59.95 rather than 60 because one decimal would round anything from there up to
  // "60,0 s"; such values take the clock form. Unknown values are passed on too, to get the dash.
  if (!seconds || *seconds >= 59.95) return behind_text(seconds);
  return swedish_number(std::max(0.0, *seconds), 1) + "\u00a0s";
}

// Swedish text for the type of a quality interval. A type without a line here still gets a row,
// under the general label at the end, so new types do not break the page.
const char* quality_label(const std::string& type) {
  if (type == "feed_gap") return "Uppehåll i dataflödet";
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

// Names an event for the tables and for the tooltips of the chart marks. The types from
// "lost_riders_ahead" down are told from the target's side, while split, merge, dropped and
// bridged are the ones far_events collects for the field.
const char* event_label(const std::string& type) {
  if (type == "split") return "Gruppen delades";
  if (type == "merge") return "Grupper gick ihop";
  if (type == "dropped") return "Tappade gruppen";
  if (type == "bridged") return "Kom ikapp gruppen";
  if (type == "finish") return "Mål";
  if (type == "lost_riders_ahead") return "Tappade åkare framför";
  if (type == "caught_riders_ahead") return "Kom ikapp åkare framför";
  if (type == "riders_fell_behind") return "Åkare släppte bakom";
  if (type == "riders_caught_up") return "Åkare kom ikapp bakifrån";
  return "Händelse";
}

// The names must match the stored check names exactly. One without a match is shown under the
// general word at the end, so two unknown checks would look alike in the table.
const char* check_label(const std::string& check) {
  if (check == "input_two_or_more_riders") return "Minst två åkare i inspelningen";
  if (check == "input_target_observed") return "Målåkaren syns i inspelningen";
  if (check == "input_states_in_time_order") return "Tillstånden kom i tidsordning";
  if (check == "input_distances_forward") return "Distanserna går bara framåt";
  if (check == "groups_disjoint") return "Varje sedd åkare i precis en grupp";
  if (check == "group_ranks_ordered") return "Grupperna i ordning längs vägen";
  if (check == "distances_never_decreasing") return "Distanserna minskar aldrig";
  if (check == "finish_order_consistent") return "Målordningen stämmer med åkarnas färd";
  return "Kontroll";
}

// Whatever is neither "passed" nor "failed" reads as not applicable, an absent outcome included.
const char* outcome_label(const std::string& outcome) {
  if (outcome == "passed") return "godkänd";
  if (outcome == "failed") return "underkänd";
  return "ej tillämplig";
}

// The category comes from stored data and is escaped here, so the result is finished HTML and must
// not be escaped again.
std::string information_label(const std::string& category) {
  if (category == "unknown_payload") return "Okända meddelanden";
  return "Diagnostik (" + html_escape(category) + ")";
}

// Whole minutes by integer division: 45 gives "45 s" and 1200 gives "20 min". It suits durations
// that are under a minute or a multiple of 60.
std::string duration_text(int seconds) {
  return seconds < 60 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
}

// The part of a check's detail that counts: its leading number.
std::optional<long long> leading_count(const std::string& detail) {
  // Counts the digits at the start, so "3 of 40" gives 3. The cast to unsigned char is needed
  // because isdigit is undefined for negative char values, which bytes of UTF-8 text can be.
  std::size_t n = 0;
  while (n < detail.size() && std::isdigit(static_cast<unsigned char>(detail[n]))) ++n;
  // Text that starts with anything but a digit has no count, which the table shows as a dash
  // rather than 0.
  if (n == 0) return std::nullopt;
  // The substring holds digits only, so the conversion can fail only by overflow, and std::stoll
  // then throws.
  return std::stoll(detail.substr(0, n));
}

// ---- charts ----------------------------------------------------------------

struct Frame {
  // Sizes are in the SVG's own viewBox units, not pixels; the stylesheet stretches the drawing to
  // the width of the page.
  double width = 920, height = 300;
  // The margins hold the axis labels and captions, and the top one also the event marks of the
  // story chart. The plot is what remains: 792 by 244 with these defaults.
  double left = 64, right = 64, top = 16, bottom = 40;
  // The race time at the right edge. It must be above zero because x() divides by it; the writers
  // keep it at 1 or more.
  double total_ms = 1;
  // The most points a line may have in this frame; path_of thins longer series to fit.
  std::size_t max_points = kMaxPoints;
  double font = 12;
  double plot_w() const { return width - left - right; }
  double plot_h() const { return height - top - bottom; }
  // Times outside the race are held at the plot's edges. With the default margins, halfway through
  // the race lands at 64 + 0.5 * 792 = 460.
  double x(double t_ms) const { return left + std::clamp(t_ms / total_ms, 0.0, 1.0) * plot_w(); }
};

Frame wide_frame(double total_ms, double height = 300) {
  Frame f;
  f.total_ms = total_ms;
  f.height = height;
  return f;
}
// The form for small screens. It has its own narrower coordinate system, so text does not shrink
// as a scaled-down wide chart would; the plot is 420 - 50 - 46 = 324 units across and gets fewer
// points.
Frame narrow_frame(double total_ms, double height = 300) {
  Frame f;
  f.width = 420;
  f.left = 50;
  f.right = 46;
  f.height = height;
  f.total_ms = total_ms;
  f.max_points = kNarrowPoints;
  f.font = 13;
  return f;
}

// A linear value axis: lo at the bottom (or the top when `down`).
struct Scale {
  // The limits must differ, since y() divides by their distance. scale_of guarantees that, and
  // code that changes lo afterwards has to keep it.
  double lo = 0, hi = 1;
  double step = 1;  // between grid lines
  bool down = false;
  // Values are not held inside the plot, so callers must filter or clip first. On a 0 to 100 axis
  // in the default frame, 25 lies at 16 + 0.75 * 244 = 199, or at 16 + 0.25 * 244 = 77 when the
  // axis points down.
  double y(const Frame& f, double v) const {
    const double share = (v - lo) / (hi - lo);
    return down ? f.top + share * f.plot_h() : f.top + (1 - share) * f.plot_h();
  }
};

// Rounds the ideal step up to 1, 2, 2.5, 5 or 10 times a power of ten. A span of 430 in 5 ticks
// gives 86, so the magnitude is 10 and the first multiple that reaches it is 100.
double nice_step(double span, int ticks) {
  const double raw = span / std::max(1, ticks);
  // The small floor keeps the logarithm finite when the span is zero.
  const double magnitude = std::pow(10.0, std::floor(std::log10(std::max(raw, 1e-9))));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (raw <= m * magnitude) return m * magnitude;
  }
  // The factor 10 normally covers the value already; this catches rounding in the logarithm that
  // leaves it just outside.
  return 10 * magnitude;
}

// The data's range widened to whole steps; never empty.
Scale scale_of(double lo, double hi, bool down = false, double minimum_span = 10, int ticks = 5) {
  // Written as a negation so that NaN limits are caught as well as reversed ones, which is what an
  // empty Range delivers.
  if (!(lo <= hi)) lo = 0, hi = minimum_span;
  // Nearly constant data is given a minimum span, so that small noise is not blown up to the full
  // height of the chart.
  if (hi - lo < minimum_span) hi = lo + minimum_span;
  const double step = nice_step(hi - lo, ticks);
  Scale s;
  // Both ends are rounded outwards to whole steps, so no value is cut off and the grid lines meet
  // the edges: 0 to 430 with step 100 becomes 0 to 500.
  s.lo = std::floor(lo / step) * step;
  s.hi = std::ceil(hi / step) * step;
  // Only reachable when a caller passes a minimum span of zero or less and the data is flat; y()
  // would otherwise divide by zero.
  if (s.hi <= s.lo) s.hi = s.lo + step;
  s.step = step;
  s.down = down;
  return s;
}

// Collects the smallest and largest value seen. It starts inside out, with lo at plus infinity and
// hi at minus infinity, so the first real value sets both ends and an untouched range can be told
// apart from one that holds 0.
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    // Buckets without data must not count, so a series of nothing but NaN leaves the range empty.
    if (std::isnan(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  void add(const std::vector<float>& values) {
    for (float v : values) add(static_cast<double>(v));
  }
  // Also true after adding only NaN. Callers must test this before using lo and hi, which are
  // infinite until a value arrives.
  bool empty() const { return lo > hi; }
};

// Writes the opening tag and the plot background; the caller adds the content and the closing tag.
// The background comes first because SVG paints in document order and would otherwise cover grid
// and lines. The label goes into an attribute unescaped, so it has to be fixed text or escaped
// already.
std::string svg_open(const Frame& f, const std::string& id, const std::string& label, bool narrow) {
  return "<svg id=\"" + id + "\" class=\"chart " + (narrow ? "narrow" : "wide") + "\" viewBox=\"0 0 " +
         coord(f.width) + " " + coord(f.height) + "\" role=\"img\" aria-label=\"" + label +
         "\" xmlns=\"http://www.w3.org/2000/svg\" style=\"font-size:" + coord(f.font) + "px\">\n"
         "<rect class=\"plot\" x=\"" + coord(f.left) + "\" y=\"" + coord(f.top) + "\" width=\"" + coord(f.plot_w()) +
         "\" height=\"" + coord(f.plot_h()) + "\"/>\n";
}

// Chooses the shortest step that divides the race into at most 4 parts in a narrow frame or 8 in a
// wide one. A 50-minute race in the wide form gives 10 parts at 5 minutes, too many, and 5 at 10
// minutes, so lines fall at 0, 10 and on to 50.
std::string time_axis(const Frame& f) {
  const double minutes = f.total_ms / 60000.0;
  const int ticks = f.width < 600 ? 4 : 8;
  double step = 1;
  for (double s : {1.0, 2.0, 5.0, 10.0, 15.0, 20.0, 30.0, 60.0, 120.0}) {
    // Assigned before the test, so that a race too long for any listed step keeps the largest one
    // and just gets more lines.
    step = s;
    if (minutes / s <= ticks) break;
  }
  std::string out;
  // The small allowance keeps the last line when the division to minutes lands a hair below a
  // whole step.
  for (double m = 0; m <= minutes + 1e-9; m += step) {
    const double x = f.x(m * 60000.0);
    out += "<line class=\"grid\" x1=\"" + coord(x) + "\" y1=\"" + coord(f.top) + "\" x2=\"" + coord(x) + "\" y2=\"" +
           coord(f.top + f.plot_h()) + "\"/>";
    out += "<text class=\"tick\" x=\"" + coord(x) + "\" y=\"" + coord(f.height - f.bottom + 16) +
           "\" text-anchor=\"middle\">" + clock_ms(m * 60000.0) + "</text>\n";
  }
  out += "<text class=\"axis\" x=\"" + coord(f.left + f.plot_w()) + "\" y=\"" + coord(f.height - 4) +
         "\" text-anchor=\"end\">tid i loppet</text>\n";
  return out;
}

std::string value_axis(const Frame& f, const Scale& s, bool right_side, const std::string& unit,
                       const std::string& css = "tick") {
  // Every second grid line on a symmetric axis, so that 0 is one of them.
  const double step = s.lo < 0 && s.hi > 0 && (s.hi - s.lo) / s.step > 6 ? 2 * s.step : s.step;
  std::string out;
  // Starts at the first multiple of the step at or above the lower limit. An axis from -50 to 50
  // whose step was doubled to 20 is labelled -40, -20, 0, 20 and 40. The two tolerances keep the
  // end lines when the floating-point sums are slightly off.
  for (double v = std::ceil(s.lo / step - 1e-9) * step; v <= s.hi + step * 1e-6; v += step) {
    const double yy = s.y(f, v);
    // Grid lines belong to the left axis alone. A chart with two axes would otherwise get a second
    // set at heights that do not agree with the first.
    if (!right_side) {
      out += "<line class=\"grid\" x1=\"" + coord(f.left) + "\" y1=\"" + coord(yy) + "\" x2=\"" +
             coord(f.left + f.plot_w()) + "\" y2=\"" + coord(yy) + "\"/>";
    }
    const double x = right_side ? f.left + f.plot_w() + 5 : f.left - 5;
    // Repeated addition can leave a tiny remainder where zero should be, which could be printed as
    // a negative zero.
    const double shown = std::fabs(v) < step * 1e-6 ? 0.0 : v;
    out += "<text class=\"" + css + "\" x=\"" + coord(x) + "\" y=\"" + coord(yy + 4) + "\" text-anchor=\"" +
           (right_side ? "start" : "end") + "\">" + num(shown, step < 1 ? 1 : 0) + "</text>\n";
  }
  const double x = right_side ? f.width - 4 : 12;
  // The unit is turned to read along the axis, centred on the plot's height. It carries the same
  // class as the tick labels, so a chart with two axes can colour each like its line.
  out += "<text class=\"axis " + css + "\" transform=\"translate(" + coord(x) + " " + coord(f.top + f.plot_h() / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + unit + "</text>\n";
  return out;
}

// A path through the values (thinned to the frame's points; `mean`
// averages each window, otherwise its first seen value counts), broken
// where unseen.
std::string path_of(const Frame& f, const std::vector<float>& values, std::int64_t bucket_ms, const Scale& s,
                    bool mean, std::size_t* points = nullptr, std::size_t max_points = 0) {
  // The point count is left untouched in this case, but path_element writes nothing for an empty
  // path, so a stale count is not shown.
  if (values.empty()) return "";
  // Zero stands for "use the frame's own limit".
  const std::size_t limit = max_points ? max_points : f.max_points;
  // Division rounded up, so the result stays within the limit: 3600 values with a limit of 1000
  // give windows of 4 buckets and at most 900 points. A series that already fits keeps every
  // bucket.
  const std::size_t step = std::max<std::size_t>(1, (values.size() + limit - 1) / limit);
  std::string d;
  bool open = false;
  std::size_t count = 0;
  for (std::size_t k = 0; k < values.size(); k += step) {
    double sum = 0;
    int n = 0;
    for (std::size_t j = k; j < std::min(values.size(), k + step); ++j) {
      // A value outside the axis is not drawn (the line breaks there).
      if (std::isnan(values[j]) || values[j] < s.lo || values[j] > s.hi) continue;
      sum += values[j];
      ++n;
      // Without averaging, the first value that can be drawn stands for its window, so the point
      // shown was really stored and n is 1 in the division below.
      if (!mean) break;
    }
    // The line breaks only when the whole window has nothing to draw. A hole shorter than a window
    // disappears when other values in it remain.
    if (n == 0) {
      open = false;
      continue;
    }
    // In SVG path data, coordinate pairs that follow a move are read as straight lines, so only
    // the first point after a break needs a letter.
    d += open ? " " : "M";
    // The point is placed at the start of its window, also when the value is the mean of the whole
    // window.
    d += coord(f.x(static_cast<double>(k) * static_cast<double>(bucket_ms)));
    d += " ";
    d += coord(s.y(f, sum / n));
    open = true;
    ++count;
  }
  if (points) *points = count;
  return d;
}

std::string path_element(const std::string& css, const std::string& d, std::size_t points,
                         const std::string& title = "") {
  // Avoids an element without a shape. The title and the class are inserted as they are, so a
  // rider's name must be escaped by the caller.
  if (d.empty()) return "";
  return "<path class=\"" + css + "\" data-points=\"" + std::to_string(points) + "\" d=\"" + d + "\">" +
         (title.empty() ? "" : "<title>" + title + "</title>") + "</path>\n";
}

// ---- data helpers ----------------------------------------------------------

const Json* participant(const PageData& d, std::int64_t id) {
  // The pointer refers into the page data and is null for an id without a participant row, which
  // can happen for riders named only in events or groups.
  auto it = d.participants.find(id);
  return it == d.participants.end() ? nullptr : &it->second;
}

// The name as stored, not escaped: use it for comparing and counting, and escape it before it goes
// into a page. An empty or missing name becomes "Åkare" and the id, so each rider can still be
// told apart.
std::string plain_name(const PageData& d, std::int64_t id) {
  const Json* p = participant(d, id);
  if (p && at(*p, "name").is_string() && !at(*p, "name").get<std::string>().empty()) {
    return at(*p, "name").get<std::string>();
  }
  return "Åkare " + std::to_string(id);
}

// The rider's name, escaped, with its Zwift id when another rider has the
// same name.
class Names {
 public:
  // Counts the names once up front, so a lookup can tell at once whether a name is shared. The
  // page data is held by reference and must stay alive.
  explicit Names(const PageData& d) : d_(d) {
    for (const auto& [id, p] : d.participants) ++count_[plain_name(d, id)];
  }
  // Returns finished HTML that must not be escaped again. When two participants are both called
  // Anna, each is followed by its own id; a name that occurs once stays bare.
  std::string operator()(std::int64_t id) const {
    const std::string name = plain_name(d_, id);
    auto it = count_.find(name);
    std::string out = html_escape(name);
    if (it != count_.end() && it->second > 1) out += " <span class=\"id\">(" + std::to_string(id) + ")</span>";
    return out;
  }
  bool repeated(std::int64_t id) const {
    auto it = count_.find(plain_name(d_, id));
    return it != count_.end() && it->second > 1;
  }

 private:
  const PageData& d_;
  // Keyed by the plain name, before escaping, so lookups must use plain_name as well.
  std::map<std::string, int> count_;
};

// A stored 0 is shown as 0 W, while an unknown value gets the dash.
std::string watts(const std::optional<double>& w) { return w ? num(*w, 0) + kNbsp + "W" : std::string("–"); }

std::string best_text(const Json& curve, int seconds) { return best_power_text(curve, seconds); }

std::string started_text(const Json& recording) {
  const Json& s = at(recording, "started_at");
  // An empty result makes the header leave the whole item out, separator included.
  if (!s.is_string()) return "";
  std::string t = s.get<std::string>();
  // 2026-10-20T17:00:00.000Z -> 2026-10-20 17:00 UTC
  if (t.size() >= 16 && t[10] == 'T') return html_escape(t.substr(0, 10) + " " + t.substr(11, 5) + " UTC");
  return html_escape(t);
}

// Tells what a rider's place rests on. An unknown or missing basis leaves the table cell empty.
std::string basis_text(const Json& f) {
  const std::string basis = f.value("basis", "");
  if (basis == "finish_line") {
    // An absent method is null and compares unequal to the text, so it gets the plain wording.
    return at(f, "method") == "interpolated" ? "passerade mållinjen (tid interpolerad)" : "passerade mållinjen";
  }
  if (basis == "in_view_at_end") return "i bild vid slutet";
  if (basis == "last_seen") {
    // Without a time of last sight there was no distance to rank the rider by, which is said in
    // words instead of showing 0:00.
    const auto t = number_at(f, "last_seen_t_ms");
    return t ? "senast sedd " + clock_ms(*t) : std::string("aldrig sedd med distans");
  }
  if (basis == "last_common_observation") return "vid sista gemensamma observationen";
  return "";
}

// Shows an interval when the data leaves the place open: rank_min 4 and rank_max 6 give "4–6".
// Equal limits, or a row that lacks either of them, fall back to the single stored rank.
std::string rank_text(const Json& f) {
  const auto lo = number_at(f, "rank_min"), hi = number_at(f, "rank_max");
  if (lo && hi && *lo != *hi) return std::to_string(static_cast<long long>(*lo)) + "–" +
                                     std::to_string(static_cast<long long>(*hi));
  return std::to_string(f.value("rank", 0));
}

// The whole stylesheet is embedded in each page, so a page needs no other file to look right.
// Class names are shared with the chart and table code: renaming one here means renaming it there.
// The legends repeat the line colours as inline styles and must be changed together with them.
// Below 640 px the narrow charts replace the wide ones; the print rules come last and restore the
// wide ones, since paper can fall under that width too.
std::string style() {
  return "*{box-sizing:border-box}body{font-family:system-ui,'DejaVu Sans',sans-serif;margin:0 auto;max-width:64em;"
         "color:#1d2433;padding:.8em;line-height:1.4}h1{margin:.1em 0 .1em;font-size:1.6em}"
         "h2{margin-top:1.6em;border-bottom:2px solid #e3e7ef;padding-bottom:.2em;font-size:1.25em}"
         ".card{border:1px solid #d5dbe6;border-radius:10px;padding:.8em 1em;background:#f8fafc}"
         ".meta{color:#4a5468;margin:.2em 0 .7em}.figures{display:grid;grid-template-columns:repeat(auto-fill,minmax(9em,1fr));"
         "gap:.6em}.figure{background:#fff;border:1px solid #e3e7ef;border-radius:8px;padding:.45em .6em}"
         ".figure .label{display:block;color:#5b6478;font-size:.82em}.figure .value{font-size:1.15em;font-weight:600}"
         ".figure.main .value{font-size:1.35em;color:#b5391a;white-space:nowrap}.note{color:#5b6478;font-size:.88em;margin:.5em 0 0}"
         ".scroll{overflow-x:auto;max-width:100%}table{border-collapse:collapse;margin:.6em 0;font-size:.9em}"
         "td,th{border-bottom:1px solid #e3e7ef;padding:.28em .55em;text-align:left;vertical-align:top}th{background:#f3f5f9}"
         "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}td.wrap{white-space:normal}tr.target td{background:#fff1e0;font-weight:600}"
         ".id{color:#7a8396;font-size:.85em}.muted{color:#6b7385}a{color:#1f5fa8}"
         "svg.chart{width:100%;height:auto;display:block;background:#fff}svg.narrow{display:none}"
         "@media (max-width:640px){svg.wide{display:none}svg.narrow{display:block}body{padding:.5em}"
         "table{font-size:.82em}td,th{padding:.25em .35em}.hide-narrow{display:none}}"
         "svg .plot{fill:#fbfcfe;stroke:#c9d0dc}svg .grid{stroke:#e6e9f0;stroke-width:1}"
         "svg text{fill:#4a5468;font-family:system-ui,'DejaVu Sans',sans-serif}"
         "svg .axis{fill:#1d2433}svg .rider{fill:none;stroke:#8c97ab;stroke-width:.8;stroke-opacity:.5}"
         "svg .target{fill:none;stroke:#e4572e;stroke-width:2.4}svg .rival{fill:none;stroke:#2e6fbe;stroke-width:1.8}"
         "svg .group{fill:#6c8ebf;fill-opacity:.14}svg .group.own{fill:#e4572e;fill-opacity:.16}"
         "svg .event-mark{fill:#1d2433}svg .power{fill:none;stroke:#c0392b;stroke-width:1.4}"
         "svg .speed{fill:none;stroke:#2e6fbe;stroke-width:1.4}svg .heart{fill:none;stroke:#8e44ad;stroke-width:1.4}"
         "svg text.power{fill:#c0392b}svg text.speed{fill:#2e6fbe}svg text.heart{fill:#8e44ad}"
         "svg .median{fill:none;stroke:#2e6fbe;stroke-width:2;stroke-dasharray:6 4}svg circle.target{fill:#e4572e}"
         "svg circle.median,svg circle.rival{fill:#2e6fbe;stroke:none}svg .ahead{fill:none;stroke:#2a9d5b;stroke-width:1.5}"
         "svg .behind{fill:none;stroke:#8e44ad;stroke-width:1.5}svg .zero{stroke:#1d2433;stroke-width:1}"
         "svg .q-strong{fill:#d62828}svg .q-target{fill:#f77f00}svg .q-note{fill:#6a4c93}svg .q-other{fill:#8c97ab;fill-opacity:.5}"
         ".legend span{display:inline-block;margin-right:1.2em;font-size:.88em}"
         ".legend i{display:inline-block;width:1.6em;height:.35em;vertical-align:middle;margin-right:.35em}"
         ".verdict{font-weight:600}.verdict.ok{color:#1e7b45}.verdict.concern{color:#b5391a}"
         "details summary{cursor:pointer;color:#1f5fa8;margin:.4em 0}"
         "@media print{body{max-width:none;margin:0}h2{break-after:avoid}svg.chart,table,.card{break-inside:avoid}"
         "svg.narrow{display:none}svg.wide{display:block}details>*{display:block}.scroll{overflow:visible}}";
}

// Leaves the body open for the sections; render() closes it. The title is inserted as it is, so
// text from data must be escaped by the caller.
std::string page_head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"sv\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         title + "</title>\n<style>" + style() + "</style>\n</head>\n<body>\n";
}

// Label and value are inserted as HTML, so values from data arrive escaped. The id must be unique
// within the page.
std::string figure(const std::string& id, const std::string& label, const std::string& value, bool main = false) {
  return "<div class=\"figure" + std::string(main ? " main" : "") + "\"><span class=\"label\">" + label +
         "</span><span class=\"value\" id=\"" + id + "\">" + value + "</span></div>\n";
}

// Both forms of a chart: `draw` gets the frame and whether it is the narrow one.
std::string both(const std::function<std::string(const Frame&, bool)>& draw, double total_ms, double height = 300,
                 double narrow_height = 320) {
  // The callback runs twice, and C++ does not fix which call comes first. Anything it stores
  // outside itself must therefore come out the same for both forms.
  return draw(wide_frame(total_ms, height), false) + draw(narrow_frame(total_ms, narrow_height), true);
}

// Both forms stand in the same document, where an id may occur only once.
std::string chart_id(const std::string& id, bool narrow) { return narrow ? id + "-narrow" : id; }

// The power curve of one or more riders (each {css, curve}).
std::string curve_chart(const Frame& f, const std::string& id, bool narrow,
                        const std::vector<std::pair<std::string, const Json*>>& curves) {
  // A first pass finds the longest curve and the highest power, so that all curves share one axis.
  // Curves that are null or not arrays are skipped here and in the drawing below.
  std::size_t n = 0;
  double hi = 0;
  for (const auto& [css, c] : curves) {
    if (!c || !c->is_array()) continue;
    n = std::max(n, c->size());
    for (const Json& p : *c) {
      if (const auto w = number_at(p, "power_w")) hi = std::max(hi, *w);
    }
  }
  if (n == 0) return "";
  // Starts at zero and spans at least 100 W, so a peak of 430 gives an axis from 0 to 500.
  const Scale s = scale_of(0, hi, false, 100);
  // Durations get equally wide slots, not distances in proportion to their length, and each point
  // sits in the middle of its slot. With four durations the first lies an eighth of the way across
  // the plot.
  auto x = [&](std::size_t i) { return f.left + (static_cast<double>(i) + 0.5) / static_cast<double>(n) * f.plot_w(); };
  std::string h = svg_open(f, chart_id(id, narrow), "Effektkurva", narrow);
  h += value_axis(f, s, false, "W");
  const Json* first = nullptr;
  for (const auto& [css, c] : curves) {
    // The first usable curve names the slots for all of them, so the curves must list the same
    // durations in the same order.
    if (c && c->is_array() && !first) first = c;
  }
  for (std::size_t i = 0; i < n && first && i < first->size(); ++i) {
    // A narrow chart has no room for all the labels and shows every second one; the points
    // themselves are all drawn.
    if (narrow && i % 2 == 1) continue;
    h += "<text class=\"tick\" x=\"" + coord(x(i)) + "\" y=\"" + coord(f.height - f.bottom + 16) +
         "\" text-anchor=\"middle\">" + duration_text((*first)[i].value("duration_s", 0)) + "</text>";
  }
  h += "\n";
  for (const auto& [css, c] : curves) {
    if (!c || !c->is_array()) continue;
    std::string d, dots;
    bool open = false;
    std::size_t points = 0;
    for (std::size_t i = 0; i < c->size(); ++i) {
      const auto w = number_at((*c)[i], "power_w");
      if (!w) {
        // A duration without power breaks the line instead of joining its neighbours across it.
        open = false;
        continue;
      }
      d += (open ? " " : "M") + coord(x(i)) + " " + coord(s.y(f, *w));
      open = true;
      ++points;
      // Collected apart from the line and written after it, so the dots lie on top. Each has a
      // tooltip with duration and power.
      dots += "<circle class=\"" + css + "\" cx=\"" + coord(x(i)) + "\" cy=\"" + coord(s.y(f, *w)) + "\" r=\"3.5\"><title>" +
              duration_text((*c)[i].value("duration_s", 0)) + ": " + watts(w) + "</title></circle>";
    }
    h += path_element(css, d, points) + dots + "\n";
  }
  return h + "</svg>\n";
}

// Writes the race page. The constructor looks up the target's parts once, and each section method
// appends to h_ from them and from the page data. Any of those parts can be missing, so the
// sections test for them and write a short message or a dash instead.
class PageWriter {
 public:
  PageWriter(const PageData& d, const PackageFacts& p) : d_(d), p_(p), names_(d) {
    // The race time from the first bucket to the start of the last: 3601 buckets of 1000 ms give
    // 3,600,000 ms. With no buckets or just one it becomes a single bucket's length, so the
    // division in Frame::x holds.
    total_ms_ = std::max<double>(1.0, static_cast<double>(std::max<std::int64_t>(d.buckets - 1, 1)) *
                                          static_cast<double>(d.bucket_ms));
    if (d.target_id) {
      auto it = d.series.find(*d.target_id);
      // The three target pointers are set independently: a rider can have a participant row
      // without a trajectory, or without a row among the finishes.
      if (it != d.series.end()) target_ = &it->second;
      target_row_ = participant(d, *d.target_id);
      for (const Json& f : d.finishes) {
        if (f.value("rider_id", std::int64_t{0}) == *d.target_id) target_finish_ = &f;
      }
    }
  }

  // Can be called once per writer, since the text is moved out at the end. The order of the calls
  // is the order of the sections on the page.
  std::string render() {
    const std::string target_name = d_.target_id ? names_(*d_.target_id) : std::string("Målåkaren");
    const std::string label = d_.recording.value("label", "");
    h_ += page_head("Loppanalys – " + (label.empty() ? target_name : html_escape(label)));
    top_card(target_name, label);
    story();
    target_charts();
    curve();
    gaps();
    groups();
    far_events();
    finish();
    quality();
    checks();
    package();
    h_ += "</body>\n</html>\n";
    return std::move(h_);
  }

 private:
  // A null pointer means there is no target row. With a row but no race figures it points to a
  // JSON null instead, which number_at and at() accept.
  const Json* target_race() const { return target_row_ ? &at(*target_row_, "race") : nullptr; }

  void top_card(const std::string& target_name, const std::string& label) {
    h_ += "<header class=\"card\" id=\"top-card\">\n<h1 id=\"recording-name\">" +
          (label.empty() ? std::string("Loppanalys") : html_escape(label)) + "</h1>\n";
    std::string meta = "<strong id=\"target\">" + target_name + "</strong>";
    if (d_.target_id) meta += " <span class=\"id\">Zwift-id " + std::to_string(*d_.target_id) + "</span>";
    const std::string started = started_text(d_.recording);
    if (!started.empty()) meta += " · <span id=\"recorded-at\">" + started + "</span>";
    if (const auto route = number_at(d_.recording, "route_id")) {
      meta += " · <span id=\"route\">rutt " + std::to_string(static_cast<long long>(*route)) + "</span>";
    } else if (const auto world = number_at(d_.recording, "world_id")) {
      meta += " · <span id=\"route\">värld " + std::to_string(static_cast<long long>(*world)) + "</span>";
    }
    h_ += "<p class=\"meta\">" + meta + "</p>\n<div class=\"figures\">\n";
    // Can be a null pointer or point to a JSON null, and the two need different tests further
    // down.
    const Json* placement = target_row_ ? &at(*target_row_, "placement") : nullptr;
    std::string place = placement ? placement_text(*placement) : "";
    if (place.empty() && target_finish_) {
      // A store of an earlier analysis: its rank as it was stored.
      place = std::to_string(target_finish_->value("rank", 0)) + " av " + std::to_string(d_.finishes.size());
    }
    h_ += figure("placement", "Placering", place.empty() ? "–" : place, true);
    h_ += figure("field-size", "Fältstorlek", std::to_string(d_.participants.size()) + " åkare");
    std::optional<double> winner_gap = placement ? number_at(*placement, "gap_to_first_s") : std::nullopt;
    h_ += figure("gap-winner", "Efter vinnaren", behind_text(winner_gap), true);
    h_ += figure("gap-group", "Efter gruppen före",
                 behind_text(target_row_ ? number_at(*target_row_, "gap_to_group_ahead_s") : std::nullopt));
    const Json* race = target_race();
    // Looks up one race figure and gives an empty optional when the race is missing, so each
    // figure below ends in a value or a dash without tests of its own.
    auto r = [&](const char* key) { return race ? number_at(*race, key) : std::nullopt; };
    h_ += figure("race-power", "Medeleffekt i loppet", watts(r("average_power_w")), true);
    h_ += figure("race-wkg", "W/kg i loppet", r("average_w_per_kg") ? num(*r("average_w_per_kg"), 2) : "–");
    h_ += figure("race-np", "Normaliserad effekt", watts(r("normalized_power_w")));
    h_ += figure("race-max", "Maxeffekt", watts(r("max_power_w")));
    h_ += figure("race-kj", "Arbete", r("kilojoules") ? num(*r("kilojoules"), 0) + kNbsp + "kJ" : "–");
    // The temporary does not matter here: at() returns its static null for anything that is not an
    // object, so the reference stays valid.
    const Json& curve = race ? at(*race, "power_curve") : at(Json(), "x");
    h_ += figure("best-5s", "Bästa 5 s", best_text(curve, 5));
    h_ += figure("best-1min", "Bästa 1 min", best_text(curve, 60));
    h_ += figure("best-5min", "Bästa 5 min", best_text(curve, 300));
    h_ += figure("best-20min", "Bästa 20 min", best_text(curve, 1200));
    std::string heart = "–";
    // The maximum is shown only as an addition to the average, never alone.
    if (r("average_heart_rate")) {
      heart = num(*r("average_heart_rate"), 0) + " slag/min";
      if (r("max_heart_rate")) heart += " (max " + num(*r("max_heart_rate"), 0) + ")";
    }
    h_ += figure("heart-rate", "Puls", heart);
    h_ += figure("race-speed", "Medelfart", r("average_speed_kph") ? num(*r("average_speed_kph"), 1) + kNbsp + "km/h" : "–");
    // Unlike the other figures, cadence is left out altogether when it is unknown.
    if (r("average_cadence")) h_ += figure("cadence", "Kadens", num(*r("average_cadence"), 0) + " varv/min");
    h_ += "</div>\n";
    // What the figures cover, and what the placement rests on.
    std::string note;
    if (race && r("start_t_ms")) {
      note += "Loppet räknas " + clock_ms(*r("start_t_ms")) + "–" + clock_ms(r("end_t_ms").value_or(0));
      if (r("excluded_before_t_ms")) {
        note += "; tiden i startfållan och uppvärmningen före " + clock_ms(*r("excluded_before_t_ms")) +
                " ingår inte i effekt, fart och puls";
      }
      note += ". ";
    }
    // The object test is needed because value() throws on a JSON null, which is what a row without
    // a placement yields.
    if (placement && placement->is_object()) {
      const auto lo = number_at(*placement, "rank_min"), hi = number_at(*placement, "rank_max");
      const std::string basis = placement->value("basis", "");
      if (basis == "finish_line") {
        note += "Placeringen är ordningen över mållinjen. ";
      } else {
        note += "Placeringen är ordningen efter loppdistans vid inspelningens slut. ";
      }
      // The width of the interval is the number of riders whose order to the target is open:
      // places 4 to 6 leave 2 riders undecided.
      if (lo && hi && *hi > *lo) {
        note += std::to_string(static_cast<long long>(*hi - *lo)) +
                " åkare kunde inte placeras säkert före eller efter målåkaren: de syntes senast tidigare och "
                "kan ha hunnit förbi. ";
      }
    }
    if (!note.empty()) h_ += "<p class=\"note\" id=\"race-window-note\">" + note + "</p>\n";
    // Compared for equality with the version this program writes, so a missing version also counts
    // as older. One earlier version gets its own text because only its event times differ in
    // meaning, not its placement.
    const std::string version = d_.run.value("algorithm_version", "");
    if (version == "offline-v2") {
      // Its placement rests on the trajectories; its story was timed late.
      h_ += "<p class=\"note verdict concern\" id=\"older-analysis\">Analysen gjordes med en äldre version (" +
            html_escape(version) + ") som tidsatte målåkarens grupphändelser först när grupperingen hade ändrats, minst "
            "10 s efter att de skedde; analysera inspelningen igen för tiderna då de skedde.</p>\n";
    } else if (version != recording::analysis::ALGORITHM_VERSION) {
      h_ += "<p class=\"note verdict concern\" id=\"older-analysis\">Analysen gjordes med en äldre version (" +
            html_escape(version) + ") vars placering inte bygger på åkarnas färd; analysera inspelningen igen för en "
            "placering som datan stöder.</p>\n";
    }
    h_ += "</header>\n";
  }

  // The target's events (and those near it), every one of them.
  void story() {
    h_ += "<h2>Loppets förlopp</h2>\n";
    const std::vector<const Json*> listed = story_events();
    std::string sentences;
    for (const Json* e : listed) {
      sentences += "<li>" + clock_ms(e->value("t_ms", 0.0)) + ": " + story_sentence(*e) + "</li>\n";
    }
    // The closing line prefers the participant's placement, which can be an interval, and uses the
    // rank in the finish row when there is none.
    if (target_finish_) {
      const Json* placement = target_row_ ? &at(*target_row_, "placement") : nullptr;
      std::string end = "Slut: placering " +
                        (placement && placement->is_object() ? placement_text(*placement) : rank_text(*target_finish_));
      if (placement && number_at(*placement, "gap_to_first_s")) {
        end += ", " + behind_text(number_at(*placement, "gap_to_first_s")) + " efter vinnaren";
      }
      sentences += "<li>" + end + ".</li>\n";
    }
    if (!sentences.empty()) h_ += "<ol class=\"story\" id=\"story-text\">\n" + sentences + "</ol>\n";
    // Drawn before the test for events, so a race in which the target's group did not change still
    // shows the chart.
    story_chart();
    if (listed.empty()) {
      h_ += "<p class=\"muted\" id=\"events-none\">Målåkarens grupp ändrades inte under loppet.</p>\n";
      return;
    }
    h_ += "<p class=\"muted\">Alla " + std::to_string(listed.size()) +
          " ändringar av målåkarens grupp. En ändring räknas först när den hållit i 10 s; tiden är när den skedde "
          "(när luckan började öppnas, eller när åkarna kom ihop). Luckan är till den närmaste av åkarna, i tid och "
          "i meter, när ändringen hade hållit.</p>\n";
    h_ += "<div class=\"scroll\"><table id=\"events\"><tr><th class=\"n\">Tid</th><th>Händelse</th><th>Åkare</th>"
          "<th class=\"n\">Gruppen sedan</th><th class=\"n\">Lucka</th><th class=\"n hide-narrow\">Lucka (m)</th></tr>\n";
    // The second argument selects the six-column row that matches the header above.
    for (const Json* e : listed) h_ += event_row(*e, true);
    h_ += "</table></div>\n";
  }

  // The target's own group changes; a store of an earlier analysis has
  // none, and its events with the target stand in for them.
  std::vector<const Json*> story_events() const {
    std::vector<const Json*> out;
    // Set when any event carries a scope. The scopes are then trusted to be complete: if none of
    // them says "story" the list stays empty, and the fallback is not used.
    bool scoped = false;
    for (const Json& e : d_.events) {
      scoped |= e.contains("scope");
      if (e.value("scope", "") == "story") out.push_back(&e);
    }
    if (!scoped) {
      for (const Json& e : d_.events) {
        // The finish is left out because the story ends with its own line about the placement.
        if (e.value("involves_target", false) && e.value("type", "") != "finish") out.push_back(&e);
      }
    }
    return out;
  }

  // Joins escaped names and cuts long lists: nine riders with the default limit give six names and
  // "och 3 till". A JSON null has no elements when iterated, so a missing list gives an empty
  // text.
  std::string who(const Json& riders, std::size_t named_at_most = 6) const {
    std::string out;
    std::size_t named = 0;
    for (const Json& r : riders) {
      if (named == named_at_most) {
        out += " och " + std::to_string(riders.size() - named) + " till";
        break;
      }
      if (!out.empty()) out += ", ";
      out += names_(r.get<std::int64_t>());
      ++named;
    }
    return out;
  }

  // Words an event from the target's point of view, as HTML and without a full stop. The four
  // types that are already seen from the target's side are handled first; the rest depend on which
  // side of the change the target was on.
  std::string story_sentence(const Json& e) const {
    const std::string type = e.value("type", "");
    const std::size_t count = at(e, "riders").size();
    // A single rider is named, while several are given only as a number.
    const std::string riders = count == 1 ? who(at(e, "riders"), 1) : std::to_string(count) + " åkare";
    const std::string size = number_at(e, "group_size")
                                 ? "; din grupp: " + std::to_string(static_cast<long long>(*number_at(e, "group_size"))) + " åkare"
                                 : "";
    if (type == "lost_riders_ahead") return "du tappade " + riders + " framför" + gap_words(e) + size;
    // When riders come together there is no gap left, so the two catching-up sentences leave it
    // out.
    if (type == "caught_riders_ahead") return "du kom ikapp " + riders + size;
    if (type == "riders_fell_behind") return riders + " släppte din grupp bakom dig" + gap_words(e) + size;
    if (type == "riders_caught_up") return riders + " kom ikapp din grupp bakifrån" + size;
    // In these events "riders" are those who moved and "group" the others. Whether the target is
    // among the movers decides between "you lost the group" and "they left your group".
    const bool own_part = contains(at(e, "riders"), d_.target_id);
    const std::size_t movers = at(e, "riders").size(), others = at(e, "group").size();
    const std::string gap = gap_words(e);
    if (type == "finish") return "målgång";
    // A split in which the target was among those left behind means the same to the reader as
    // being dropped, so both share one wording.
    if (type == "dropped" || (type == "split" && own_part)) {
      return own_part ? "du tappade gruppen framför (" + std::to_string(others) + " åkare)" + gap
                      : std::to_string(movers) + " åkare släppte din grupp" + gap;
    }
    if (type == "split") return "gruppen delades; " + std::to_string(movers) + " åkare blev efter" + gap;
    if (type == "bridged" || (type == "merge" && own_part)) {
      return own_part ? "du kom ikapp gruppen framför (" + std::to_string(others) + " åkare)"
                      : std::to_string(movers) + " åkare kom ikapp din grupp";
    }
    // Reached by a merge the target did not make itself, and by any type not handled above.
    return std::to_string(movers) + " åkare kom ikapp din grupp";
  }

  // False without an id, so pages without a target need no test of their own. Elements that are
  // not numbers are passed over, since converting them would throw.
  static bool contains(const Json& list, std::optional<std::int64_t> id) {
    if (!id || !list.is_array()) return false;
    for (const Json& r : list) {
      if (r.is_number() && r.get<std::int64_t>() == *id) return true;
    }
    return false;
  }

  static std::string gap_words(const Json& e) {
    const auto s = number_at(e, "gap_s");
    const auto m = number_at(e, "gap_m");
    if (!s && !m) return "";
    std::string out = " – lucka ";
    if (s) out += num(*s, 1) + kNbsp + "s";
    // Metres stand in brackets after the seconds, as in "2,4 s (25 m)", but without brackets when
    // no time is known.
    if (m) out += std::string(s ? " (" : "") + num(*m, 0) + kNbsp + "m" + (s ? ")" : "");
    return out;
  }

  // Builds the row for both event tables, which differ in columns: the story form adds the group's
  // size. Headers and rows must be changed together. The target is highlighted only in the field's
  // table, because the story's rows all concern it.
  std::string event_row(const Json& e, bool story = false) const {
    const bool target = !story && e.value("involves_target", false);
    // A gap is what opened; where riders closed up there is none left to tell.
    const std::string type = e.value("type", "");
    // The four types in which a gap opens. For the others both gap columns show a dash, even if
    // the event stores a number.
    const bool opened = type == "split" || type == "dropped" || type == "lost_riders_ahead" || type == "riders_fell_behind";
    const std::string size = story ? "<td class=\"n\">" + (number_at(e, "group_size")
                                                              ? num(*number_at(e, "group_size"), 0) + " åkare"
                                                              : std::string("–")) + "</td>"
                                   : std::string();
    return std::string("<tr") + (target ? " class=\"target\"" : "") + "><td class=\"n\">" +
           clock_ms(e.value("t_ms", 0.0)) + "</td><td>" + event_label(e.value("type", "")) + "</td><td>" +
           who(at(e, "riders")) + (at(e, "group").is_array() && !at(e, "group").empty()
                                       ? " <span class=\"muted\">från/till " + who(at(e, "group"), 3) + "</span>"
                                       : std::string()) +
           "</td>" + size + "<td class=\"n\">" + (opened && number_at(e, "gap_s") ? num(*number_at(e, "gap_s"), 1) + kNbsp + "s" : "–") +
           "</td><td class=\"n hide-narrow\">" +
           (opened && number_at(e, "gap_m") ? num(*number_at(e, "gap_m"), 0) + kNbsp + "m" : "–") +
           "</td></tr>\n";
  }

  // Draws how far behind the front each rider was, with the front at the top. The order of drawing
  // is the order of layers: group bands, other riders, the target's line and last the event marks.
  void story_chart() {
    // Zero means that no rider has a known distance; the axis then falls back to 100 m.
    const double depth = story_depth_m(d_.series, d_.target_id, d_.group_snapshots);
    // Finer steps than elsewhere: the axis ends close to the reach chosen.
    const Scale s = scale_of(0, depth > 0 ? depth : 100, true, 100, 8);
    // Asked with the axis's rounded end and not with the chosen depth, so the counts agree with
    // the lines that really leave the chart.
    const RidersOutside outside = riders_outside(d_.series, d_.target_id, s.hi);
    const std::string beyond = " än " + num(s.hi, 0) + kNbsp + "m";
    std::size_t lines = 0;
    h_ += both(
        [&](const Frame& f, bool narrow) {
          std::string h = svg_open(f, chart_id("chart-story", narrow), "Avstånd efter täten", narrow);
          h += time_axis(f);
          h += value_axis(f, s, false, "m efter täten");
          // Groups of two or more, between one snapshot and the next.
          for (std::size_t i = 0; i < d_.group_snapshots.size() && !narrow; ++i) {
            const Json& g0 = d_.group_snapshots[i];
            const double x0 = f.x(g0.value("t_ms", 0.0));
            // Each band lasts until the next snapshot, and the last one to the end of the race.
            // This relies on the snapshots being sorted by time.
            const double x1 = i + 1 < d_.group_snapshots.size() ? f.x(d_.group_snapshots[i + 1].value("t_ms", 0.0))
                                                                 : f.x(total_ms_);
            const Json& groups = at(g0, "groups");
            const std::optional<double> front_m = snapshot_front(g0);
            // Without a known front there is nothing to measure from, so this stretch gets no
            // bands.
            if (!groups.is_array() || groups.empty() || !front_m) continue;
            const double leader = *front_m;
            for (const Json& g : groups) {
              if (g.value("size", 0) < 2) continue;
              // Stored distances run forward along the course and the chart shows distance behind:
              // with the front at 12,000 m, a group at 11,950 m is drawn at 50.
              const double front = leader - g.value("front_distance_m", 0.0);
              // A group reaching past the chart is drawn down to its edge.
              const double back = std::min(s.hi, leader - g.value("back_distance_m", g.value("front_distance_m", 0.0)));
              // A group that begins below the chart's edge is skipped; otherwise its clipped back
              // would lie above its front and give a negative height.
              if (front > s.hi) continue;
              const bool own = contains(at(g, "riders"), d_.target_id);
              // The minimum width and height keep a tight group, or one seen in a short interval,
              // visible as a thin band.
              h += "<rect class=\"group" + std::string(own ? " own" : "") + "\" x=\"" + coord(x0) + "\" y=\"" +
                   coord(s.y(f, front)) + "\" width=\"" + coord(std::max(0.5, x1 - x0)) + "\" height=\"" +
                   coord(std::max(1.0, s.y(f, back) - s.y(f, front))) + "\"/>";
            }
            h += "\n";
          }
          std::size_t drawn = 0;
          for (const auto& [id, series] : d_.series) {
            // The target is drawn after the loop, so that its line lies on top of the others.
            if (d_.target_id && id == *d_.target_id) continue;
            std::size_t points = 0;
            // Drawn without averaging: the points are stored distances, so a jump is not smoothed
            // into places where the rider was not.
            const std::string d = path_of(f, series.behind_leader_m, d_.bucket_ms, s, false, &points);
            if (d.empty()) continue;
            h += path_element("rider", d, points, narrow ? "" : html_escape(plain_name(d_, id)));
            ++drawn;
          }
          // Both forms give the same number, since a path is empty only when none of its values
          // fits the axis, however the series is thinned.
          lines = drawn;
          if (target_) {
            std::size_t points = 0;
            const std::string d = path_of(f, target_->behind_leader_m, d_.bucket_ms, s, false, &points);
            h += path_element("target", d, points);
          }
          // The target's own group changes: a mark above the plot.
          for (const Json* ep : story_events()) {
            const Json& e = *ep;
            const double x = f.x(e.value("t_ms", 0.0));
            // A small triangle, 8 units wide, pointing down at the plot from the margin above it;
            // the default top margin of 16 leaves room for it.
            h += "<path class=\"event-mark\" d=\"M" + coord(x - 4) + " " + coord(f.top - 9) + " " + coord(x + 4) + " " +
                 coord(f.top - 9) + " " + coord(x) + " " + coord(f.top - 1) + "Z\"><title>" +
                 event_label(e.value("type", "")) + " " + clock_ms(e.value("t_ms", 0.0)) + "</title></path>";
          }
          // Tells the reader that lines leaving the chart at the bottom are cut off by the axis
          // and have not ended.
          if (outside.partly > 0) {
            // Said on the chart itself, at its lower edge.
            h += "<text class=\"tick outside-note\" x=\"" + coord(f.left + 6) + "\" y=\"" + coord(f.top + f.plot_h() - 6) +
                 "\">↓ " + std::to_string(outside.partly) + " åkare längre efter" + (narrow ? "" : beyond) +
                 " ligger utanför</text>";
          }
          return h + "\n</svg>\n";
        },
        total_ms_, 360, 380);
    // Must come after the chart, since the number of lines is set while it is drawn.
    h_ += "<p class=\"legend\"><span><i style=\"background:#e4572e\"></i>målåkaren</span><span><i style=\"background:#8c97ab\">"
          "</i>övriga åkare (" + std::to_string(lines) + ")</span><span><i style=\"background:#f7c6b5\"></i>målåkarens grupp</span>"
          "<span>▼ målåkarens grupphändelser</span></p>\n";
    if (outside.partly > 0) {
      // The first count includes the second, so the difference is the riders who were outside for
      // only part of the race: 12 partly and 5 wholly leave 7.
      const std::size_t sometimes = outside.partly - outside.wholly;
      h_ += "<p class=\"note\" id=\"story-range\">Diagrammet når ned till " + num(s.hi, 0) + kNbsp +
            "m efter täten: målåkaren, dess grupp och åkarna inom " + num(kStoryNearM, 0) + kNbsp + "m bakom den. ";
      if (outside.wholly > 0) {
        h_ += std::to_string(outside.wholly) + " åkare var längre efter hela loppet och syns inte i det. ";
      }
      if (sometimes > 0) {
        h_ += std::to_string(sometimes) + " åkare var längre efter en del av loppet; den delen av deras linjer ligger "
              "utanför. ";
      }
      h_ += "Tabellerna nedan har alla åkare.</p>\n";
    }
  }

  void target_charts() {
    h_ += "<h2>Målåkarens effekt, fart och puls</h2>\n";
    if (!target_) {
      h_ += "<p class=\"muted\">Målåkaren observerades inte.</p>\n";
      return;
    }
    Range p, v;
    p.add(target_->power_w);
    v.add(target_->speed_kph);
    // Both axes start at zero, so heights can be compared directly. A series without data still
    // gets an axis, and its line is simply missing.
    const Scale ps = scale_of(0, p.empty() ? 100 : p.hi, false, 100);
    const Scale vs = scale_of(0, v.empty() ? 10 : v.hi, false, 10);
    h_ += both(
        [&](const Frame& f, bool narrow) {
          std::string h = svg_open(f, chart_id("chart-power", narrow), "Effekt och fart", narrow);
          h += time_axis(f);
          h += value_axis(f, ps, false, "W", "tick power");
          // Speed has its scale on the right, in the colour of its line and without grid lines of
          // its own.
          h += value_axis(f, vs, true, "km/h", "tick speed");
          std::size_t points = 0;
          std::string d = path_of(f, target_->speed_kph, d_.bucket_ms, vs, true, &points);
          h += path_element("speed", d, points);
          // Power is drawn after speed and so lies on top where they cross. The shared counter is
          // set anew by each path.
          d = path_of(f, target_->power_w, d_.bucket_ms, ps, true, &points);
          h += path_element("power", d, points);
          return h + "</svg>\n";
        },
        total_ms_);
    h_ += "<p class=\"legend\"><span><i style=\"background:#c0392b\"></i>effekt (W)</span>"
          "<span><i style=\"background:#2e6fbe\"></i>fart (km/h)</span></p>\n";
    Range hr;
    hr.add(target_->heart_rate);
    // Riders without heart rate get no chart and no message about it.
    if (!hr.empty()) {
      // Does not start at zero, because heart rate moves in a band far above it. The axis begins
      // at or just below 10 beats under the lowest value.
      const Scale hs = scale_of(std::max(0.0, hr.lo - 10), hr.hi, false, 20);
      h_ += both(
          [&](const Frame& f, bool narrow) {
            std::string h = svg_open(f, chart_id("chart-heart", narrow), "Puls", narrow);
            h += time_axis(f);
            h += value_axis(f, hs, false, "slag/min", "tick heart");
            std::size_t points = 0;
            const std::string d = path_of(f, target_->heart_rate, d_.bucket_ms, hs, true, &points);
            return h + path_element("heart", d, points) + "</svg>\n";
          },
          total_ms_, 220, 260);
    }
  }

  void curve() {
    h_ += "<h2>Effektkurva i loppet</h2>\n";
    const Json* race = target_race();
    const Json* own = race ? &at(*race, "power_curve") : nullptr;
    // A row without a curve for the race itself falls back to the curve stored for the rider as a
    // whole.
    if (!own || !own->is_array()) own = target_row_ ? &at(*target_row_, "power_curve") : nullptr;
    if (!own || !own->is_array()) {
      h_ += "<p class=\"muted\">Ingen effekt för målåkaren.</p>\n";
      return;
    }
    // The target row can be used without a test here: a curve was found, and it can come only from
    // that row.
    const Json& group = at(*target_row_, "group_power_curve");
    h_ += "<p class=\"muted\">Bästa medeleffekt över varje tid i loppet för målåkaren, och medianen av åkarna i dess "
          "sista grupp (" + std::to_string(at(*target_row_, "final_group_riders").size()) + " åkare), var och en i sitt lopp.</p>\n";
    h_ += both([&](const Frame& f, bool narrow) {
      // The median is listed first, so the target's line is drawn over it. The time span of 1
      // passed below is a filler, since this chart has no time axis.
      return curve_chart(f, "chart-curve", narrow, {{"median", &group}, {"target", own}});
    }, 1, 280, 300);
    h_ += "<p class=\"legend\"><span><i style=\"background:#e4572e\"></i>målåkaren</span>"
          "<span><i style=\"background:#2e6fbe\"></i>median i sista gruppen</span></p>\n";
    h_ += "<div class=\"scroll\"><table id=\"curve\"><tr><th>Tid</th><th class=\"n\">Målåkaren</th><th class=\"n\">W/kg</th>"
          "<th class=\"n\">Gruppens median</th><th class=\"n\">W/kg</th></tr>\n";
    for (std::size_t i = 0; i < own->size(); ++i) {
      // The two curves are matched by position. Where the group's curve is missing or shorter, an
      // empty object takes its place and gives dashes.
      const Json g = group.is_array() && i < group.size() ? group[i] : Json::object();
      const Json& o = (*own)[i];
      h_ += "<tr><td>" + duration_text(o.value("duration_s", 0)) + "</td><td class=\"n\">" + watts(number_at(o, "power_w")) +
            "</td><td class=\"n\">" + (number_at(o, "w_per_kg") ? num(*number_at(o, "w_per_kg"), 2) : "–") +
            "</td><td class=\"n\">" + watts(number_at(g, "power_w")) + "</td><td class=\"n\">" +
            (number_at(g, "w_per_kg") ? num(*number_at(g, "w_per_kg"), 2) : "–") + "</td></tr>\n";
    }
    h_ += "</table></div>\n";
  }

  void gaps() {
    h_ += "<h2>Avstånd till åkarna närmast före och efter</h2>\n";
    // An empty vector means that the store has no gap values for the target, so the section ends
    // with a message.
    if (!target_ || target_->gap_ahead_m.empty()) {
      h_ += "<p class=\"muted\">Inga avstånd att visa.</p>\n";
      return;
    }
    std::vector<float> behind(target_->gap_behind_m);
    // Turned negative so that riders behind are drawn below the zero line; NaN stays NaN and
    // remains a hole.
    for (float& v : behind) v = -v;
    Range r;
    r.add(target_->gap_ahead_m);
    r.add(behind);
    // The larger distance on either side sets the reach of both, so equal gaps look equally large
    // above and below.
    const double top = r.empty() ? 10 : std::max(std::fabs(r.lo), std::fabs(r.hi));
    Scale s = scale_of(0, top, false, 10);  // symmetric, with 0 on a grid line
    // Mirrored after the scale has been rounded: a largest gap of 43 m gives 0 to 50 and then -50
    // to 50, with zero in the middle.
    s.lo = -s.hi;
    h_ += both(
        [&](const Frame& f, bool narrow) {
          std::string h = svg_open(f, chart_id("chart-gaps", narrow), "Avstånd före och efter", narrow);
          h += time_axis(f);
          h += value_axis(f, s, false, "m (före + / efter −)");
          h += "<line class=\"zero\" x1=\"" + coord(f.left) + "\" y1=\"" + coord(s.y(f, 0)) + "\" x2=\"" +
               coord(f.left + f.plot_w()) + "\" y2=\"" + coord(s.y(f, 0)) + "\"/>\n";
          std::size_t points = 0;
          std::string d = path_of(f, target_->gap_ahead_m, d_.bucket_ms, s, true, &points);
          h += path_element("ahead", d, points);
          d = path_of(f, behind, d_.bucket_ms, s, true, &points);
          h += path_element("behind", d, points);
          return h + "</svg>\n";
        },
        total_ms_);
    h_ += "<p class=\"legend\"><span><i style=\"background:#2a9d5b\"></i>till åkaren närmast före</span>"
          "<span><i style=\"background:#8e44ad\"></i>till åkaren närmast efter</span></p>\n";
  }

  void groups() {
    h_ += "<h2>Grupperna vid slutet</h2>\n";
    // The test for an empty list must come first, since back() on an empty vector is undefined.
    if (d_.group_snapshots.empty() || !at(d_.group_snapshots.back(), "groups").is_array()) {
      h_ += "<p class=\"muted\">Inga grupper.</p>\n";
      return;
    }
    // The last snapshot is the latest one only because load_page_data sorts them by bucket.
    const Json& last = d_.group_snapshots.back();
    h_ += "<p class=\"muted\">Vid " + clock_ms(last.value("t_ms", 0.0)) + ". Luckan är tiden från att den bakersta i "
          "gruppen före passerade samma ställe.</p>\n";
    h_ += "<div class=\"scroll\"><table id=\"groups\"><tr><th class=\"n\">Grupp</th><th class=\"n\">Åkare</th>"
          "<th class=\"n\">Lucka före</th><th>Vilka</th></tr>\n";
    for (const Json& g : at(last, "groups")) {
      const bool own = contains(at(g, "riders"), d_.target_id);
      const auto gap_s = number_at(g, "gap_to_ahead_s");
      const auto gap_m = number_at(g, "gap_to_ahead_m");
      std::string gap = gap_s ? num(*gap_s, 1) + kNbsp + "s" : "–";
      if (gap_m) gap += " (" + num(*gap_m, 0) + kNbsp + "m)";
      h_ += std::string("<tr") + (own ? " class=\"target\"" : "") + "><td class=\"n\">" +
            std::to_string(g.value("rank", 0)) + "</td><td class=\"n\">" + std::to_string(g.value("size", 0)) +
            "</td><td class=\"n\">" + gap + "</td><td>" + who(at(g, "riders"), 1000) + "</td></tr>\n";
    }
    h_ += "</table></div>\n";
  }

  // Group changes far from the target: counted by phase, all listed below.
  void far_events() {
    std::vector<const Json*> far_away;
    for (const Json& e : d_.events) {
      const std::string type = e.value("type", "");
      // Selected by type and not by distance, so changes near the target are included too; they
      // are also counted in a column of their own.
      if (type == "split" || type == "merge" || type == "dropped" || type == "bridged") far_away.push_back(&e);
    }
    h_ += "<h2>Gruppändringar i fältet</h2>\n";
    if (far_away.empty()) {
      h_ += "<p class=\"muted\" id=\"far-none\">Inga gruppändringar i fältet.</p>\n";
      return;
    }
    const double minutes = total_ms_ / 60000.0;
    double phase = 5;
    // Takes the shortest part that gives at most 12 rows. A 90-minute race gives 18 parts of 5
    // minutes and 9 of 10, so 10 is used; very long races keep 60.
    for (double p : {5.0, 10.0, 15.0, 30.0, 60.0}) {
      phase = p;
      if (minutes / p <= 12) break;
    }
    const double phase_ms = phase * 60000.0;
    // The map keeps the parts in time order. Parts without events get no entry and therefore no
    // row.
    std::map<long, std::map<std::string, int>> by_phase;
    for (const Json* e : far_away) {
      // An event at 754,000 ms with 5-minute parts gives 754,000 / 300,000 = 2.5, cut to 2, which
      // is the row for 10:00 to 15:00.
      auto& counts = by_phase[static_cast<long>(e->value("t_ms", 0.0) / phase_ms)];
      ++counts[e->value("type", "")];
      // Kept in the same map under a name that is not an event type. It comes on top of the count
      // for the event's own type, so the columns must not be added up. Events without a scope
      // count as far.
      if (e->value("scope", "far") != "far") ++counts["near"];
    }
    h_ += "<p class=\"muted\">Alla " + std::to_string(far_away.size()) +
          " delningar och sammanslagningar mellan grupper i fältet, per del av loppet; de inom 250 m från "
          "målåkaren räknas också för sig.</p>\n";
    h_ += "<div class=\"scroll\"><table id=\"events-far-summary\"><tr><th>Del</th><th class=\"n\">Delningar</th>"
          "<th class=\"n\">Sammanslagningar</th><th class=\"n\">Tappade</th><th class=\"n\">Ikappkörningar</th>"
          "<th class=\"n\">Nära målåkaren</th></tr>\n";
    for (const auto& phase : by_phase) {
      // Named members: clang refuses a lambda that refers to a structured binding.
      const auto& p = phase.first;
      const auto& counts = phase.second;
      auto c = [&](const char* type) {
        // Uses find because the map is const here, and a type that did not occur must read as 0.
        auto it = counts.find(type);
        return std::to_string(it == counts.end() ? 0 : it->second);
      };
      // The last part is cut at the end of the race instead of running a full length past it.
      h_ += "<tr><td>" + clock_ms(static_cast<double>(p) * phase_ms) + "–" +
            clock_ms(std::min(total_ms_, static_cast<double>(p + 1) * phase_ms)) + "</td><td class=\"n\">" + c("split") +
            "</td><td class=\"n\">" + c("merge") + "</td><td class=\"n\">" + c("dropped") + "</td><td class=\"n\">" +
            c("bridged") + "</td><td class=\"n\">" + c("near") + "</td></tr>\n";
    }
    h_ += "</table></div>\n<details id=\"events-far\"><summary>Visa alla " + std::to_string(far_away.size()) +
          "</summary>\n<div class=\"scroll\"><table id=\"events-far-all\"><tr><th class=\"n\">Tid</th><th>Händelse</th>"
          "<th>Åkare</th><th class=\"n\">Lucka</th><th class=\"n hide-narrow\">Lucka (m)</th></tr>\n";
    // Called without the story flag, which gives the five columns of this header and highlights
    // events that involve the target.
    for (const Json* e : far_away) h_ += event_row(*e);
    h_ += "</table></div>\n</details>\n";
  }

  void finish() {
    // The rows are sorted by rank, so the first one tells whether anybody crossed the line. That
    // choice sets the heading, the explanation and the name of the fourth column.
    const bool line = !d_.finishes.empty() && d_.finishes.front().value("basis", "") == "finish_line";
    h_ += line ? "<h2>Målgång</h2>\n" : "<h2>Ordning vid inspelningens slut</h2>\n";
    h_ += "<p class=\"muted\">" +
          std::string(line ? "Ordningen över mållinjen; åkare utan passage efter, med loppdistansen de hade. "
                           : "Ingen åkare syntes passera mållinjen: ordningen är loppdistansen vid slutet. ") +
          "En åkare som syntes senast tidigare ligger före bara om den redan då hade kommit längre. Där datan inte "
          "avgör står platserna som ett intervall. Tiden efter är tiden mellan att två åkare passerade samma ställe.</p>\n";
    h_ += "<div class=\"scroll\"><table id=\"finish\"><tr><th class=\"n\">Plats</th><th>Åkare</th><th>Grund</th><th class=\"n\">" +
          std::string(line ? "Tid" : "Distans") + "</th><th class=\"n\">Efter vinnaren</th><th class=\"n hide-narrow\">"
          "Efter närmast före</th><th class=\"n\">Effekt</th><th class=\"n hide-narrow\">W/kg</th></tr>\n";
    for (const Json& r : d_.finishes) {
      const std::int64_t id = r.value("rider_id", std::int64_t{0});
      const bool is_target = d_.target_id && id == *d_.target_id;
      std::string first = "–";
      // A rider with a finish time shows it; one without shows the distance covered, so 12,300 m
      // becomes "12,30 km". Both kinds can occur in the same table.
      if (number_at(r, "time_ms")) {
        first = clock_ms(*number_at(r, "time_ms"));
      } else if (number_at(r, "distance_m")) {
        first = num(*number_at(r, "distance_m") / 1000.0, 2) + kNbsp + "km";
      }
      // The link is relative and expects the files from write_rider_pages in a folder named riders
      // beside this page. The row id lets other pages or links point to a rider directly.
      h_ += std::string("<tr") + (is_target ? " class=\"target\"" : "") + " id=\"rider-" + std::to_string(id) +
            "\"><td class=\"n\">" + rank_text(r) + "</td><td><a href=\"riders/" + std::to_string(id) + ".html\">" +
            names_(id) + "</a></td><td class=\"muted\">" + basis_text(r) + "</td><td class=\"n\">" + first +
            "</td><td class=\"n\">" + behind_text(number_at(r, "gap_s")) + "</td><td class=\"n hide-narrow\">" +
            seconds_text(number_at(r, "gap_ahead_s")) + "</td><td class=\"n\">" + watts(number_at(r, "average_power_w")) +
            "</td><td class=\"n hide-narrow\">" + (number_at(r, "w_per_kg") ? num(*number_at(r, "w_per_kg"), 2) : "–") +
            "</td></tr>\n";
    }
    h_ += "</table></div>\n";
  }

  void quality() {
    h_ += "<h2>Datakvalitet</h2>\n";
    // Without an inspection report no judgement is made, and the page says so rather than showing
    // a good or bad verdict.
    if (p_.inspection.is_object()) {
      const capture::QualityVerdict verdict = quality_verdict(p_.inspection);
      h_ += "<div id=\"quality-verdict\" class=\"verdict " + std::string(verdict.clean ? "ok" : "concern") + "\">";
      for (const std::string& line : verdict.lines) h_ += "<p>" + html_escape(line) + "</p>";
      h_ += "</div>\n<p class=\"muted\">Samma bedömning som inspelningsfönstret och paketets manifest.</p>\n";
    } else {
      h_ += "<p id=\"quality-verdict\" class=\"verdict\">Inspelningens kvalitetsrapport finns inte med; ingen bedömning.</p>\n";
    }
    // Information: what the capture held that is no concern.
    std::string info;
    const Json& information = at(d_.recording, "information");
    if (information.is_object()) {
      for (const auto& [category, count] : information.items()) {
        if (count.is_number()) info += "<li>" + information_label(category) + ": " + num(count.get<double>(), 0) + "</li>";
      }
    }
    std::size_t others = 0;
    std::vector<const Json*> listed;
    for (const Json& q : d_.quality_intervals) {
      const bool rider = at(q, "rider_id").is_number();
      // Gaps for riders other than the target are only counted. Without a target this applies to
      // every rider's gaps, and just the intervals of the data flow itself are listed.
      if (rider && (!d_.target_id || at(q, "rider_id").get<std::int64_t>() != *d_.target_id)) {
        ++others;
        continue;
      }
      listed.push_back(&q);
    }
    if (others > 0) info += "<li>Sträckor där andra åkare inte syntes: " + num(static_cast<double>(others), 0) + "</li>";
    if (!info.empty()) h_ += "<p>Information (påverkar inte bedömningen):</p><ul id=\"quality-information\">" + info + "</ul>\n";
    // Drawn whether or not there is anything to list, so an undisturbed recording shows an empty
    // strip.
    quality_strip();
    if (listed.empty()) {
      h_ += "<p id=\"quality-none\" class=\"muted\">Inga uppehåll i dataflödet och inga luckor för målåkaren.</p>\n";
      return;
    }
    h_ += "<p class=\"muted\">Uppehåll och luckor som analysen såg (alla " + std::to_string(listed.size()) + "):</p>\n";
    h_ += "<div class=\"scroll\"><table id=\"quality\"><tr><th>Vad</th><th class=\"n\">Från</th><th class=\"n\">Till</th>"
          "<th class=\"n\">Längd</th></tr>\n";
    for (const Json* q : listed) {
      h_ += "<tr><td>" + std::string(quality_label(q->value("type", ""))) + "</td><td class=\"n\">" +
            clock_ms(q->value("start_t_ms", 0.0)) + "</td><td class=\"n\">" + clock_ms(q->value("end_t_ms", 0.0)) +
            "</td><td class=\"n\">" + (number_at(*q, "duration_s") ? num(*number_at(*q, "duration_s"), 0) + kNbsp + "s" : "–") +
            "</td></tr>\n";
    }
    h_ += "</table></div>\n";
  }

  void quality_strip() {
    h_ += both(
        [&](const Frame& base, bool narrow) {
          // Works on a copy with its own margins: wide on the left for the row names and small
          // elsewhere, since the strip is low and has no value axis.
          Frame f = base;
          f.top = 8;
          f.bottom = 34;
          f.left = narrow ? 84 : 110;
          f.right = 16;
          // Three rows share the height less 8 units of padding; in the wide form that is (78 - 8)
          // / 3, about 23 units each.
          const double row_h = (f.plot_h() - 8) / 3;
          std::string h = svg_open(f, chart_id("strip-quality", narrow), "Datakvalitet", narrow);
          h += time_axis(f);
          const char* labels[] = {"Dataflödet", "Målåkaren", "Andra åkare"};
          for (int i = 0; i < 3; ++i) {
            h += "<text class=\"tick\" x=\"" + coord(f.left - 6) + "\" y=\"" + coord(f.top + 4 + row_h * (i + 0.5) + 4) +
                 "\" text-anchor=\"end\">" + labels[i] + "</text>";
          }
          std::size_t others = 0;
          for (const Json& q : d_.quality_intervals) {
            const bool rider = at(q, "rider_id").is_number();
            const bool target = rider && d_.target_id && at(q, "rider_id").get<std::int64_t>() == *d_.target_id;
            // Intervals without a rider concern the data flow and go in the top row, the target's
            // in the middle and all the others at the bottom.
            const int row = !rider ? 0 : target ? 1 : 2;
            // Limits how many intervals of other riders are drawn, so a large field does not swell
            // the page. The counter moves only for that row, so the two upper rows are drawn in
            // full.
            if (row == 2 && ++others > (narrow ? 300u : 1500u)) continue;
            const double x0 = f.x(q.value("start_t_ms", 0.0)), x1 = f.x(q.value("end_t_ms", 0.0));
            // Shorter than 2 units on the chart would be hard to see, so such an interval is
            // widened to 2 units around its start. In the top row it also gets a milder colour.
            const bool point = x1 - x0 < 2;
            const char* css = row == 2 ? "q-other" : row == 1 ? "q-target" : point ? "q-note" : "q-strong";
            h += "<rect class=\"" + std::string(css) + "\" x=\"" + coord(point ? x0 - 1 : x0) + "\" y=\"" +
                 coord(f.top + 4 + row_h * row + 2) + "\" width=\"" + coord(point ? 2.0 : x1 - x0) + "\" height=\"" +
                 coord(row_h - 4) + "\"/>";
          }
          return h + "\n</svg>\n";
        },
        total_ms_, 120, 130);
  }

  void checks() {
    h_ += "<h2>Analysens egna kontroller</h2>\n<div class=\"scroll\"><table id=\"checks\"><tr><th>Kontroll</th><th>Utfall</th>"
          "<th class=\"n\">Avvikelser</th></tr>\n";
    for (const Json& c : d_.validation) {
      const std::string outcome = c.value("outcome", "");
      const auto n = leading_count(c.value("detail", ""));
      // Only some checks begin their detail with a number of deviations. For checks on the input
      // the number is taken as such for the two about order; the rest of them show a dash. The
      // rfind call with position 0 tests for the prefix.
      const bool deviations = c.value("check", "").rfind("input_", 0) != 0 || c.value("check", "") == "input_states_in_time_order" ||
                              c.value("check", "") == "input_distances_forward";
      h_ += "<tr><td>" + std::string(check_label(c.value("check", ""))) + "</td><td>" + outcome_label(outcome) +
            "</td><td class=\"n\">" + (n && deviations ? num(static_cast<double>(*n), 0) : std::string("–")) + "</td></tr>\n";
    }
    h_ += "</table></div>\n";
  }

  // Hashes and sizes are shown as the caller supplied them; nothing is computed or compared here.
  void package() {
    h_ += "<h2>Paketet och analysen</h2>\n<div class=\"scroll\"><table id=\"package\">\n";
    h_ += "<tr><th>Paketets SHA-256</th><td><code id=\"package-sha256\">" + p_.package_sha256 + "</code> (" +
          num(static_cast<double>(p_.package_bytes), 0) + " byte)</td></tr>\n";
    h_ += "<tr><th>Inspelningens SHA-256</th><td><code id=\"capture-sha256\">" + p_.capture_sha256 + "</code> (" +
          num(static_cast<double>(p_.capture_bytes), 0) + " byte, verifierad)</td></tr>\n";
    h_ += "<tr><th>Analys</th><td><code id=\"analysis-id\">" + html_escape(d_.run.value("analysis_id", "")) +
          "</code> (" + html_escape(d_.run.value("algorithm_version", "")) + ")</td></tr>\n";
    h_ += "</table></div>\n";
  }

  // References, not copies: both objects must live until render() has returned.
  const PageData& d_;
  const PackageFacts& p_;
  Names names_;
  // Null when there is no target or when it has no trajectory; the participant row below can still
  // be present.
  const RiderSeries* target_ = nullptr;
  const Json* target_row_ = nullptr;
  const Json* target_finish_ = nullptr;
  double total_ms_ = 1;
  // The page so far. Each section only appends to it, and render() moves it out.
  std::string h_;
};

// ---- the rider page ---------------------------------------------------------

class RiderPageWriter {
 public:
  RiderPageWriter(const PageData& d, std::int64_t rider) : d_(d), rider_(rider), names_(d) {
    row_ = participant(d, rider);
    // The one way a page can be refused: the rest of the class relies on this row being present.
    if (!row_) throw common::ValidationError("Unknown rider");
    // Stays null when the page is about the target itself, so the page shows one column instead of
    // comparing the rider with itself.
    if (d.target_id && *d.target_id != rider) target_row_ = participant(d, *d.target_id);
    auto it = d.series.find(rider);
    if (it != d.series.end()) series_ = &it->second;
    if (target_row_) {
      auto t = d.series.find(*d.target_id);
      if (t != d.series.end()) target_series_ = &t->second;
    }
    // The same span as on the race page, so the time axes of the two pages agree.
    total_ms_ = std::max<double>(1.0, static_cast<double>(std::max<std::int64_t>(d.buckets - 1, 1)) *
                                          static_cast<double>(d.bucket_ms));
  }

  std::string render() {
    const std::string name = names_(rider_);
    // Uses the plain name, because a title element shows text only and could not hold the markup
    // that Names may add for shared names.
    h_ += page_head(html_escape(plain_name(d_, rider_)) + " – loppanalys");
    // The relative link expects the race page as race.html in the folder above this one.
    h_ += "<p><a href=\"../race.html\">← Till loppet</a></p>\n<header class=\"card\" id=\"top-card\">\n<h1 id=\"rider-name\">" +
          name + "</h1>\n<p class=\"meta\"><span class=\"id\">Zwift-id " + std::to_string(rider_) + "</span>";
    const std::string label = d_.recording.value("label", "");
    if (!label.empty()) h_ += " · " + html_escape(label);
    if (target_row_) h_ += " · jämförd med <strong>" + names_(*d_.target_id) + "</strong>";
    h_ += "</p>\n";
    comparison();
    h_ += "</header>\n";
    charts();
    h_ += "</body>\n</html>\n";
    return std::move(h_);
  }

 private:
  // Gives one cell of the comparison for either rider, chosen by the keys listed in comparison().
  // A missing row, figure or unknown key gives the dash.
  std::string cell(const Json* row, const std::string& what) const {
    if (!row) return "–";
    const Json& race = at(*row, "race");
    auto r = [&](const char* key) { return number_at(race, key); };
    if (what == "placement") return placement_text(at(*row, "placement")).empty() ? "–" : placement_text(at(*row, "placement"));
    if (what == "gap") return behind_text(number_at(at(*row, "placement"), "gap_to_first_s"));
    if (what == "power") return watts(r("average_power_w"));
    if (what == "wkg") return r("average_w_per_kg") ? num(*r("average_w_per_kg"), 2) : "–";
    if (what == "np") return watts(r("normalized_power_w"));
    if (what == "max") return watts(r("max_power_w"));
    if (what == "kj") return r("kilojoules") ? num(*r("kilojoules"), 0) + kNbsp + "kJ" : "–";
    if (what == "speed") return r("average_speed_kph") ? num(*r("average_speed_kph"), 1) + kNbsp + "km/h" : "–";
    if (what == "hr") return r("average_heart_rate") ? num(*r("average_heart_rate"), 0) + " slag/min" : "–";
    if (what == "weight") return number_at(*row, "weight_kg") ? num(*number_at(*row, "weight_kg"), 1) + kNbsp + "kg" : "–";
    // Builds the keys best5, best60, best300 and best1200, which must match those in comparison()
    // letter for letter.
    for (int s : {5, 60, 300, 1200}) {
      if (what == "best" + std::to_string(s)) return best_text(at(race, "power_curve"), s);
    }
    return "–";
  }

  void comparison() {
    // Each key has two uses: it selects the value in cell() and becomes part of the element id, as
    // in rider-gap and target-gap.
    const std::pair<const char*, const char*> rows[] = {
        {"placement", "Placering"}, {"gap", "Efter vinnaren"}, {"power", "Medeleffekt i loppet"},
        {"wkg", "W/kg i loppet"}, {"np", "Normaliserad effekt"}, {"max", "Maxeffekt"}, {"kj", "Arbete"},
        {"best5", "Bästa 5 s"}, {"best60", "Bästa 1 min"}, {"best300", "Bästa 5 min"}, {"best1200", "Bästa 20 min"},
        {"speed", "Medelfart"}, {"hr", "Puls"}, {"weight", "Vikt"}};
    h_ += "<div class=\"scroll\"><table id=\"comparison\"><tr><th></th><th class=\"n\">" + names_(rider_) + "</th>" +
          (target_row_ ? "<th class=\"n\">" + names_(*d_.target_id) + "</th>" : std::string()) + "</tr>\n";
    for (const auto& [key, label] : rows) {
      // The target's column is added under the same condition as its header, so the number of
      // cells fits the header.
      h_ += std::string("<tr><th>") + label + "</th><td class=\"n wrap\" id=\"rider-" + key + "\">" + cell(row_, key) + "</td>" +
            (target_row_ ? "<td class=\"n wrap\" id=\"target-" + std::string(key) + "\">" + cell(target_row_, key) + "</td>"
                         : std::string()) +
            "</tr>\n";
    }
    h_ += "</table></div>\n";
  }

  // One chart of a series of the rider beside the target's.
  void series_chart(const std::string& id, const std::string& title, const std::string& unit,
                    std::vector<float> RiderSeries::*member, bool from_zero) {
    // The pointer to member picks the series, so power, speed and heart rate share this code.
    // Either rider can lack a trajectory, hence the null pointers.
    const std::vector<float>* own = series_ ? &(series_->*member) : nullptr;
    const std::vector<float>* other = target_series_ ? &(target_series_->*member) : nullptr;
    Range r;
    if (own) r.add(*own);
    if (other) r.add(*other);
    // With no value from either rider, the heading is left out along with the chart.
    if (r.empty()) return;
    // One scale covers both riders, so their lines can be compared. Where zero is not asked for,
    // the axis starts a little below the lowest value.
    const Scale s = scale_of(from_zero ? 0 : std::max(0.0, r.lo - 5), r.hi, false, 10);
    h_ += "<h2>" + title + "</h2>\n";
    h_ += both(
        [&](const Frame& base, bool narrow) {
          Frame f = base;
          // Rider pages set their own limit for the wide form in place of the frame's default.
          f.max_points = narrow ? kNarrowPoints : kRiderPoints;
          std::string h = svg_open(f, chart_id(id, narrow), title, narrow);
          h += time_axis(f);
          h += value_axis(f, s, false, unit);
          std::size_t points = 0;
          // The target comes first, so the line of the rider the page is about lies on top.
          if (other) {
            const std::string d = path_of(f, *other, d_.bucket_ms, s, true, &points);
            h += path_element("target", d, points);
          }
          if (own) {
            const std::string d = path_of(f, *own, d_.bucket_ms, s, true, &points);
            h += path_element("rival", d, points);
          }
          return h + "</svg>\n";
        },
        total_ms_, 260, 280);
  }

  // The colours are those of the "rival" and "target" classes in the stylesheet; on these pages
  // the first belongs to the rider shown.
  void legend() {
    h_ += "<p class=\"legend\"><span><i style=\"background:#2e6fbe\"></i>" + names_(rider_) + "</span>" +
          (target_row_ ? "<span><i style=\"background:#e4572e\"></i>" + names_(*d_.target_id) + "</span>" : std::string()) +
          "</p>\n";
  }

  void charts() {
    // Taking the address is fine even when the member is absent, since at() then refers to its
    // static null.
    const Json* own_curve = &at(at(*row_, "race"), "power_curve");
    const Json* target_curve = target_row_ ? &at(at(*target_row_, "race"), "power_curve") : nullptr;
    if (own_curve->is_array()) {
      h_ += "<h2>Effektkurva i loppet</h2>\n";
      h_ += both([&](const Frame& f, bool narrow) {
        // The target's curve may be a null pointer here; curve_chart skips it.
        return curve_chart(f, "chart-curve", narrow, {{"target", target_curve}, {"rival", own_curve}});
      }, 1, 260, 280);
      legend();
    }
    series_chart("chart-power", "Effekt", "W", &RiderSeries::power_w, true);
    series_chart("chart-speed", "Fart", "km/h", &RiderSeries::speed_kph, true);
    series_chart("chart-heart", "Puls", "slag/min", &RiderSeries::heart_rate, false);
    legend();
    // The distance between the two: positive while the rider was ahead.
    if (series_ && target_series_ && !series_->behind_leader_m.empty() && !target_series_->behind_leader_m.empty()) {
      // Starts as NaN throughout, so buckets that the target's series does not reach stay empty.
      std::vector<float> apart(series_->behind_leader_m.size(), kNaN);
      Range r;
      for (std::size_t k = 0; k < apart.size() && k < target_series_->behind_leader_m.size(); ++k) {
        // Both values are distances behind the front, so the target's minus the rider's is the
        // lead: 50 m against 30 m gives +20, the rider ahead. If either is unknown, the result is
        // NaN and the line breaks.
        apart[k] = target_series_->behind_leader_m[k] - series_->behind_leader_m[k];
        r.add(static_cast<double>(apart[k]));
      }
      if (!r.empty()) {
        const double top = std::max(std::fabs(r.lo), std::fabs(r.hi));
        Scale s = scale_of(0, top, false, 10);
        // Mirrors the rounded upper limit, so that being level lies in the middle of the chart.
        s.lo = -s.hi;
        h_ += "<h2>Avstånd till " + names_(*d_.target_id) + "</h2>\n";
        h_ += both(
            [&](const Frame& base, bool narrow) {
              Frame f = base;
              f.max_points = narrow ? kNarrowPoints : kRiderPoints;
              std::string h = svg_open(f, chart_id("chart-apart", narrow), "Avstånd", narrow);
              h += time_axis(f);
              h += value_axis(f, s, false, "m (före + / efter −)");
              std::size_t points = 0;
              const std::string d = path_of(f, apart, d_.bucket_ms, s, true, &points);
              return h + path_element("rival", d, points) + "</svg>\n";
            },
            total_ms_, 240, 260);
      }
    }
  }

  const PageData& d_;
  std::int64_t rider_;
  Names names_;
  const Json* row_ = nullptr;
  // Null when there is no target or when this rider is the target. The comparison column, the
  // target's curve and its legend entry all depend on it.
  const Json* target_row_ = nullptr;
  const RiderSeries* series_ = nullptr;
  const RiderSeries* target_series_ = nullptr;
  double total_ms_ = 1;
  std::string h_;
};

}  // namespace

// Decides how far down the story chart reaches: the target's largest distance behind plus a
// margin, extended to the back of its own group and never deeper than the last rider. A few
// stragglers far behind therefore do not squeeze the rest of the chart together.
double story_depth_m(const std::map<std::int64_t, RiderSeries>& series, std::optional<std::int64_t> target_id,
                     const std::vector<Json>& snapshots) {
  Range all;
  for (const auto& [id, s] : series) all.add(s.behind_leader_m);
  if (all.empty()) return 0;
  Range own;
  if (target_id) {
    if (auto it = series.find(*target_id); it != series.end()) own.add(it->second.behind_leader_m);
  }
  // Without a target, or without distances for it, there is nothing to centre on and the whole
  // field is shown.
  if (own.empty()) return all.hi;
  double depth = own.hi + kStoryNearM;
  // The target's whole group, however long it is drawn out.
  for (const Json& snapshot : snapshots) {
    const Json& groups = at(snapshot, "groups");
    if (!groups.is_array() || groups.empty()) continue;
    const auto leader = snapshot_front(snapshot);
    if (!leader) continue;
    for (const Json& g : groups) {
      const Json& riders = at(g, "riders");
      // The target id can be read without a test: the early return above has already handled the
      // case where it is missing.
      const bool own_group = riders.is_array() && std::any_of(riders.begin(), riders.end(), [&](const Json& r) {
                               return r.is_number_integer() && r.get<std::int64_t>() == *target_id;
                             });
      if (!own_group) continue;
      // The back of the group as a distance behind the front: with the front at 12,000 m and the
      // back at 11,200 m, the chart must reach at least 800.
      if (const auto back = number_at(g, "back_distance_m")) depth = std::max(depth, *leader - *back);
    }
  }
  // There is no use in an axis deeper than the deepest value in the field.
  return std::min(all.hi, depth);
}

RidersOutside riders_outside(const std::map<std::int64_t, RiderSeries>& series, std::optional<std::int64_t> target_id,
                             double depth_m) {
  RidersOutside out;
  for (const auto& [id, s] : series) {
    if (target_id && id == *target_id) continue;
    // Two flags per rider are enough: ever beyond the depth, and ever within it. A value equal to
    // the depth is within, just as path_of still draws a value on the axis limit.
    bool beyond = false, within = false;
    for (float v : s.behind_leader_m) {
      if (std::isnan(v)) continue;
      (static_cast<double>(v) > depth_m ? beyond : within) = true;
    }
    // Riders who were outside all the time are counted here as well. With a depth of 500,
    // distances of 200 and 620 raise only this count, while 620 and 700 raise both. A rider
    // without any known distance raises neither.
    out.partly += beyond ? 1 : 0;
    out.wholly += beyond && !within ? 1 : 0;
  }
  return out;
}

nlohmann::ordered_json inspect_package(const fs::path& package) {
  // Reads the package through the decompressing source. The inspection must be finished after the
  // last read and before the report is taken.
  capture::ZstdSource source(package);
  capture::CaptureInspection inspection;
  inspection.read_available(source);
  inspection.finish();
  return inspection.report(package);
}

// Gathers all that the writers need, so that they never touch the database. The bucket grid must
// be known before the trajectories are read, since fill() sizes and bounds each series by it.
PageData load_page_data(const fs::path& folder) {
  PageData d;
  const Json summary = recording::analysis::inspect_analysis(folder);
  d.run = at(summary, "run");
  // An unfinished run is refused before the database is opened here, so no page is made from
  // partial results.
  if (d.run.value("status", "") != "complete") throw common::ValidationError("Analysis is not complete");
  d.race_windows = at(summary, "race_windows").get<std::vector<Json>>();
  for (const Json& w : d.race_windows) {
    if (w.value("type", "") == "recording") {
      d.recording = w;
      // At least 1, so that no bucket has zero length and the race time stays positive.
      d.bucket_ms = std::max<std::int64_t>(1, w.value("bucket_ms", std::int64_t{1000}));
      // Stays 0 when the count is missing; fill() then stores nothing and the series remain empty.
      d.buckets = w.value("buckets", std::int64_t{0});
    }
  }
  // Opened read-only through a URI, so making a page cannot change the stored analysis.
  recording::Connection db(recording::read_only_uri(fs::absolute(folder / recording::analysis::ANALYSIS_FILE_NAME)),
                           recording::OpenMode::kReadOnlyUri);
  for (Json& p : rows_of(db, "participants")) {
    const std::int64_t id = p.value("rider_id", std::int64_t{0});
    if (p.value("is_target", false)) d.target_id = id;
    // The row is moved, so the id and the target flag must be read before this. A second row for
    // the same rider would replace the first.
    d.participants[id] = std::move(p);
  }
  {
    recording::Statement rows = db.prepare("SELECT payload FROM trajectories ORDER BY id");
    // Rows are parsed one at a time and reduced to floats, so the JSON of all trajectories is not
    // held in memory together. Several rows for one rider end up in the same series.
    while (rows.step()) {
      const Json t = Json::parse(rows.column_text(0));
      const std::int64_t id = t.value("rider_id", std::int64_t{0});
      const std::int64_t first = t.value("first_bucket", std::int64_t{0});
      RiderSeries& s = d.series[id];
      fill(s.behind_leader_m, at(t, "behind_leader_m"), first, d.buckets);
      fill(s.speed_kph, at(t, "speed_kph"), first, d.buckets);
      fill(s.power_w, at(t, "power_w"), first, d.buckets);
      // Missing members leave the vector empty, which makes the pages leave out the heart rate
      // chart and, for the gaps below, show a message instead.
      if (t.contains("heart_rate")) fill(s.heart_rate, at(t, "heart_rate"), first, d.buckets);
      if (t.contains("gap_ahead_m")) {
        fill(s.gap_ahead_m, at(t, "gap_ahead_m"), first, d.buckets);
        fill(s.gap_behind_m, at(t, "gap_behind_m"), first, d.buckets);
      }
    }
  }
  d.group_snapshots = rows_of(db, "group_snapshots");
  // Required by the pages: the story chart takes the next element as the end of a band, and the
  // group table takes the last one as the final state.
  sort_by(d.group_snapshots, "bucket");
  d.events = rows_of(db, "events");
  sort_by(d.events, "index");
  d.finishes = rows_of(db, "finishes");
  // The finish table reads its heading from the first row, so the best rank has to come first.
  sort_by(d.finishes, "rank");
  // Taken from the summary and not from the database; get() throws if the member is missing or is
  // not an array.
  d.quality_intervals = at(summary, "quality_intervals").get<std::vector<Json>>();
  sort_by(d.quality_intervals, "index");
  d.validation = rows_of(db, "validation");
  sort_by(d.validation, "index");
  return d;
}

std::string render_analysis_page(const PageData& data, const PackageFacts& package) {
  return PageWriter(data, package).render();
}

// Throws a ValidationError for an id that is not among the participants.
std::string render_rider_page(const PageData& data, std::int64_t rider_id) {
  return RiderPageWriter(data, rider_id).render();
}

// Writes one page per participant and returns the total size in bytes. An error stops the loop and
// leaves the pages already written in place.
std::uint64_t write_rider_pages(const PageData& data, const fs::path& folder) {
  fs::create_directories(folder);
  std::uint64_t bytes = 0;
  for (const auto& [id, row] : data.participants) {
    const std::string page = render_rider_page(data, id);
    // The file name is the id that the finish table links to. Each file is replaced in one step,
    // so a reader does not meet a half-written page.
    common::atomic_replace(folder / (std::to_string(id) + ".html"), page, 0644);
    bytes += page.size();
  }
  return bytes;
}

}  // namespace vantor::service
