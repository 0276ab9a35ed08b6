/*
 * Turns one set of capture figures into warning flags, flag differences and Swedish display texts.
 * A reading goes through evaluate_health, the result can be compared with earlier flags in
 * health_changes, and the same reading and flags then feed health_line_text. No state is kept
 * here, so the caller holds the earlier flags and decides how long a cleared warning counts as
 * recent. live_summary_text stands apart: it takes a finished quality report as JSON instead of a
 * reading.
 */
#include "app/engine/live_health.h"

#include "capture/quality_text.h"

#include <cmath>
#include <cstdio>

namespace vantor::app {

namespace {

// Whole seconds of a non-negative duration, rounded down.
long long whole_seconds(double seconds) {
  // The negated comparison also catches NaN, which compares false with everything; NaN, zero and
  // negative durations give 0.
  if (!(seconds > 0.0)) return 0;
  // Converting a double outside the range of long long is undefined, so huge values and infinity
  // are capped before the cast.
  if (seconds > 9.0e15) return 9000000000000000LL;
  return static_cast<long long>(std::floor(seconds));
}

// A number with one or two decimals and a decimal comma.
std::string decimal_text(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string out(buf);
  // A locale that already writes a decimal comma passes through unchanged.
  for (char& c : out) {
    if (c == '.') c = ',';
  }
  return out;
}

}  // namespace

bool HealthFlags::any() const {
  for (bool a : active) {
    if (a) return true;
  }
  return false;
}

HealthFlags evaluate_health(const HealthReading& r) {
  HealthFlags f;
  // target_ever_seen plays no part: a target that has never appeared is timed from the first line,
  // so it too warns after 10 s.
  f.active[static_cast<int>(HealthWarning::TargetUnseen)] = r.target_unseen_seconds > HEALTH_SILENCE_LIMIT_SECONDS;
  f.active[static_cast<int>(HealthWarning::FeedStalled)] = r.feed_silent_seconds > HEALTH_SILENCE_LIMIT_SECONDS;
  f.active[static_cast<int>(HealthWarning::MalformedLines)] = r.malformed_lines > 0;
  // free_bytes is tested before it is dereferenced. At 60 000 bytes per second the reserve is 216
  // 000 000 bytes; exactly that much free raises nothing, one byte less does.
  f.active[static_cast<int>(HealthWarning::LowDiskSpace)] =
      r.free_bytes && r.bytes_per_second > 0.0 &&
      static_cast<double>(*r.free_bytes) < r.bytes_per_second * HEALTH_DISK_RESERVE_SECONDS;
  return f;
}

std::vector<HealthChange> health_changes(const HealthFlags& before, const HealthFlags& now) {
  std::vector<HealthChange> out;
  for (int i = 0; i < HEALTH_WARNING_COUNT; ++i) {
    if (before.active[i] != now.active[i]) out.push_back({static_cast<HealthWarning>(i), now.active[i]});
  }
  return out;
}

std::string health_notice_text(HealthWarning warning) {
  switch (warning) {
    case HealthWarning::TargetUnseen:
      return "Målåkaren har inte synts på över 10 s. Kontrollera Zwift, ghost-kontot och nätverket.";
    case HealthWarning::FeedStalled:
      return "Inga data från Zwift på över 10 s. Kontrollera anslutningen.";
    case HealthWarning::MalformedLines:
      return "Trasiga rader i inspelningen. Inspelningen fortsätter; kontrollera insamlaren.";
    case HealthWarning::LowDiskSpace:
      return "Diskutrymmet räcker till mindre än en timme till. Frigör plats i inspelningsmappen.";
  }
  // Reached when the number matches none of the enumerators; the caller then gets an empty text.
  return {};
}

std::string recorded_time_text(double seconds) {
  const long long s = whole_seconds(seconds);
  char buf[48];
  // Hours have no upper limit and no padding: 3723 s gives 1, 62 % 60 = 2 and 3, so "1:02:03",
  // while 754 s gives "12:34".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

std::string size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // 1 234 000 000 bytes become 1.234 and print as "1,23 GB"; 45 640 000 stay below the limit and
  // print as "45,6 MB".
  if (b >= 1e9) return decimal_text(b / 1e9, 2) + " GB";
  return decimal_text(b / 1e6, 1) + " MB";
}

std::string health_line_text(const HealthReading& r, const HealthFlags& flags,
                             const std::array<bool, HEALTH_WARNING_COUNT>& cleared_recently) {
  std::string out = recorded_time_text(r.recorded_seconds) + " inspelat · " + size_text(r.capture_bytes) + " · " +
                    std::to_string(r.riders_recent) + " åkare" +
                    " senaste 10 s · ";
  // A target not yet seen gets the seconds text from the start, before the 10 s limit; once seen,
  // the text waits for the flag. An active warning wins over cleared_recently.
  if (!r.target_ever_seen || flags[HealthWarning::TargetUnseen]) {
    out += "Målåkaren har inte synts på " + std::to_string(whole_seconds(r.target_unseen_seconds)) + " s";
  } else if (cleared_recently[static_cast<int>(HealthWarning::TargetUnseen)]) {
    out += "Målåkaren syns igen";
  } else {
    out += "Målåkaren syns";
  }
  if (flags[HealthWarning::FeedStalled]) {
    out += " · Inga data på " + std::to_string(whole_seconds(r.feed_silent_seconds)) + " s";
  } else if (cleared_recently[static_cast<int>(HealthWarning::FeedStalled)]) {
    out += " · Data kommer igen";
  }
  // There is no "cleared" branch here, since the flag holds for as long as the count is above 0.
  if (flags[HealthWarning::MalformedLines]) {
    out += r.malformed_lines == 1 ? std::string(" · 1 trasig rad")
                                  : " · " + std::to_string(r.malformed_lines) + " trasiga rader";
  }
  if (flags[HealthWarning::LowDiskSpace]) {
    // Flags and reading arrive separately, so the free space may be unknown even with the flag
    // set; it then shows as 0.
    out += " · Lite diskutrymme: " + size_text(r.free_bytes.value_or(0)) + " kvar";
  } else if (cleared_recently[static_cast<int>(HealthWarning::LowDiskSpace)]) {
    out += " · Diskutrymmet räcker igen";
  }
  return out;
}

std::string live_summary_text(const nlohmann::ordered_json& report) {
  // Null, which the lookups below give for a missing key, and other non-numbers count as 0.0. The
  // report itself must be an object, as value() throws otherwise.
  auto number = [](const nlohmann::ordered_json& v) { return v.is_number() ? v.get<double>() : 0.0; };
  std::string out = "Sammanfattning: " + recorded_time_text(number(report.value("durationSeconds", nlohmann::ordered_json()))) +
                    " inspelat";
  const auto target = report.find("target");
  if (target != report.end() && target->is_object()) {
    // A count stored as a floating-point number is not an integer to the JSON library and shows as
    // 0.
    const auto obs = target->value("observations", nlohmann::ordered_json(0));
    out += " · målåkaren " + std::to_string(obs.is_number_integer() ? obs.get<long long>() : 0) +
           " observationer · längsta lucka " +
           decimal_text(number(target->value("maxObservationGapSeconds", nlohmann::ordered_json())), 1) + " s";
  } else {
    out += " · målåkaren 0 observationer";
  }
  for (const std::string& line : capture::quality_verdict(report).lines) out += "\n" + line;
  return out;
}

}  // namespace vantor::app
