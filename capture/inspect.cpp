#include "capture/inspect.h"

#include "capture/capture_format.h"
#include "capture/quality_text.h"
#include "common/byte_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/line_end.h"
#include "common/line_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantor::capture {

namespace {

using common::JsonKind;
using common::JsonRef;
using nlohmann::ordered_json;

// Clock values in seconds. A clock read from a `monotonicNs` that fits 64 bits
// is a double; only a wider one (hundreds of digits) needs the long double's
// range. Arithmetic on two doubles runs in double precision, exactly as the
// report has always computed it; only wide values use the long double.
using Seconds = long double;

bool is_double(Seconds v) { return static_cast<long double>(static_cast<double>(v)) == v; }

Seconds sub(Seconds a, Seconds b) {
  if (is_double(a) && is_double(b)) return static_cast<double>(a) - static_cast<double>(b);
  return a - b;
}

Seconds mean(Seconds a, Seconds b) {
  if (is_double(a) && is_double(b)) return (static_cast<double>(a) + static_cast<double>(b)) / 2.0;
  return (a + b) / 2.0L;
}

// A seconds value for the report: a double when it is one (always, for a
// real capture), else its exact text as an exact number, so that a clock
// beyond double range never makes the report unwritable. NaN (the difference
// of two infinite clocks, beyond even a long double) is written as null.
ordered_json seconds_json(Seconds v) {
  if (std::isnan(v)) return nullptr;
  const double d = static_cast<double>(v);
  if (std::isfinite(d)) return d;
  if (std::isinf(v)) return common::exact_number(v > 0 ? "1e99999" : "-1e99999");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return common::exact_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Counts by text key in first-seen order. The maps hold few keys, so a
// linear search beats hashing.
class CountMap {
 public:
  void add(std::string_view key) {
    for (auto& [k, n] : entries_) {
      if (k == key) {
        ++n;
        return;
      }
    }
    entries_.emplace_back(std::string(key), 1);
  }
  std::int64_t count(std::string_view key) const {
    for (const auto& [k, n] : entries_) {
      if (k == key) return n;
    }
    return 0;
  }
  ordered_json to_json() const {
    ordered_json out = ordered_json::object();
    for (const auto& [k, n] : entries_) out[k] = n;
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
};

// Text used as a count key for a member that should be a string: the string
// itself, `absent` when missing, otherwise the value's compact JSON text.
std::string key_text(const std::optional<JsonRef>& value, std::string_view absent) {
  if (!value) return std::string(absent);
  if (value->is_string()) return std::string(value->get_string());
  return common::to_json_text(*value, common::json_form::kCompactAscii);
}

// A number kept for comparison (extended precision) and for the report.
struct Number {
  JsonKind kind = JsonKind::Null;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double dbl = 0.0;
  long double key = 0.0L;
  std::string raw;  // BigInt / BigReal: the exact text

  static Number of(const JsonRef& v) {
    Number n;
    n.kind = v.kind();
    switch (n.kind) {
      case JsonKind::Int64: n.i64 = v.get_int64(); n.key = static_cast<long double>(n.i64); break;
      case JsonKind::UInt64: n.u64 = v.get_uint64(); n.key = static_cast<long double>(n.u64); break;
      case JsonKind::BigInt:
      case JsonKind::BigReal: {
        n.raw = std::string(v.raw_number());
        n.dbl = v.get_double();
        auto r = std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), n.key);
        if (r.ec == std::errc::result_out_of_range) {
          // Beyond even a long double: the sign and the exponent decide.
          const std::size_t e = n.raw.find_first_of("eE");
          const bool tiny = e != std::string::npos && e + 1 < n.raw.size() && n.raw[e + 1] == '-';
          n.key = tiny ? 0.0L : (n.raw[0] == '-' ? -HUGE_VALL : HUGE_VALL);
        }
        break;
      }
      default: n.dbl = v.get_double(); n.key = static_cast<long double>(n.dbl); break;
    }
    return n;
  }
  // The number as the capture wrote it: integers of any size and reals
  // beyond double range exactly.
  ordered_json to_json() const {
    switch (kind) {
      case JsonKind::Int64: return i64;
      case JsonKind::UInt64: return u64;
      case JsonKind::BigInt:
      case JsonKind::BigReal: return common::exact_number(raw);
      default: return dbl;
    }
  }
};

// Identity of a rider as JSON compares it: 42 and 42.0 are one rider, the
// string "42" is another.
struct RiderKey {
  enum Type : std::uint8_t { Int, BigNumber, Real, Str } type = Int;
  std::int64_t i = 0;
  std::string s;
};

// Returns false when the value cannot identify a rider (objects, arrays).
bool make_key(const JsonRef& v, RiderKey& key, std::string& display) {
  switch (v.kind()) {
    case JsonKind::Int64:
      key.type = RiderKey::Int;
      key.i = v.get_int64();
      display = std::to_string(key.i);
      return true;
    case JsonKind::Bool:
      key.type = RiderKey::Int;
      key.i = v.get_bool() ? 1 : 0;
      display = v.get_bool() ? "True" : "False";
      return true;
    case JsonKind::UInt64:
      key.type = RiderKey::BigNumber;
      key.s = std::to_string(v.get_uint64());
      display = key.s;
      return true;
    case JsonKind::BigInt:
      key.type = RiderKey::BigNumber;
      key.s = std::string(v.raw_number());
      display = key.s;
      return true;
    case JsonKind::Double:
    case JsonKind::BigReal: {
      double d = v.get_double();
      display.clear();
      if (std::isinf(d)) {
        display = d > 0 ? "inf" : "-inf";
      } else if (std::isnan(d)) {
        display = "nan";
      } else {
        common::append_json_double(display, d, true);
      }
      if (std::isfinite(d) && std::trunc(d) == d) {
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          key.type = RiderKey::Int;
          key.i = static_cast<std::int64_t>(d);
        } else {
          char buf[400];
          auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
          key.type = RiderKey::BigNumber;
          key.s.assign(buf, r.ptr);
        }
      } else {
        key.type = RiderKey::Real;
        key.s = display;
      }
      return true;
    }
    case JsonKind::String:
      key.type = RiderKey::Str;
      key.s = std::string(v.get_string());
      display = key.s;
      return true;
    default:
      return false;
  }
}

bool same_key(const RiderKey& a, const RiderKey& b) {
  if (a.type != b.type) return false;
  return a.type == RiderKey::Int ? a.i == b.i : a.s == b.s;
}

struct RiderStats {
  std::string id_text;
  std::int64_t observations = 0;
  Seconds first = 0.0;
  Seconds last = 0.0;
  Seconds max_gap = 0.0;
  std::int64_t advancing = 0;
  std::int64_t repeated = 0;
  bool has_world_time = false;
  Number last_world_time;
  CountMap sources;

  ordered_json to_json() const {
    ordered_json out = ordered_json::object();
    out["observations"] = observations;
    out["first"] = seconds_json(first);
    out["last"] = seconds_json(last);
    out["maxObservationGapSeconds"] = seconds_json(max_gap);
    out["advancingUpdates"] = advancing;
    out["repeatedOrOlder"] = repeated;
    out["lastWorldTime"] = has_world_time ? last_world_time.to_json() : ordered_json(nullptr);
    out["sources"] = sources.to_json();
    return out;
  }
};

class Inspection {
 public:
  void line(std::string_view text) {
    JsonRef record = nullptr;
    try {
      record = parser_.parse(text.data(), text.size(), true);
    } catch (const common::DecodeError&) {
      throw;
    } catch (const common::ParseError&) {
      ++malformed_;
      return;
    }
    if (!record.is_object()) {
      ++malformed_;
      return;
    }
    auto mono = record.find("monotonicNs");
    if (!mono) {
      ++malformed_;
      return;
    }
    auto ns = convert_monotonic_ns(*mono);
    if (!ns) {
      ++malformed_;
      return;
    }
    clock_ = ns->seconds;
    if (!any_readable_) {
      first_clock_ = clock_;
      any_readable_ = true;
    }
    last_clock_ = clock_;

    auto kind = record.find("kind");
    if (!kind || !kind->is_string()) return;
    std::string_view k = kind->get_string();
    if (k == "states") {
      states(record);
    } else if (k == "status") {
      status(record);
    } else if (k == "diagnostic") {
      diagnostic(record);
    } else if (k == "start") {
      start(record);
    } else if (k == "end") {
      end(record);
    }
  }

  ordered_json report(const std::filesystem::path& path) const;
  void malformed_line() { ++malformed_; }
  LiveFigures live() const;
  std::int64_t riders_seen_since(double clock) const {
    std::int64_t n = 0;
    for (const auto& r : riders_) n += static_cast<double>(r.last) >= clock ? 1 : 0;
    return n;
  }

 private:
  static ordered_json member_or_null(const JsonRef& record, std::string_view name) {
    auto v = record.find(name);
    return v ? common::to_ordered_json(*v) : ordered_json(nullptr);
  }

  void start(const JsonRef& record) {
    have_start_ = true;
    start_utc_ = member_or_null(record, "receivedAt");
    patch_ = member_or_null(record, "localPatch");
    target_id_ = member_or_null(record, "target");
    auto target = record.find("target");
    std::string display;
    has_target_ = target && !target->is_null() && make_key(*target, target_key_, display);
  }

  void end(const JsonRef& record) {
    have_end_ = true;
    end_utc_ = member_or_null(record, "receivedAt");
    stop_reason_ = member_or_null(record, "reason");
  }

  void diagnostic(const JsonRef& record) {
    diagnostics_.add(key_text(record.find("category"), "unknown"));
    auto payload = record.find("payloadType");
    if (payload) {
      if (payload->is_string()) {
        unknown_payload_types_.add(payload->get_string());
      } else {
        unknown_payload_types_.add(common::to_json_text(*payload, common::json_form::kCompactAscii));
      }
    }
  }

  void status(const JsonRef& record) {
    auto connection = record.find("connection");
    if (connection) {
      auto count = connection->find("connectCount");
      if (count && count->is_number()) {
        Number n = Number::of(*count);
        if (n.key > max_connection_.key) max_connection_ = n;
      }
    }
    auto health = record.find("health");
    std::optional<JsonRef> level;
    if (health) level = health->find("level");
    health_.add(key_text(level, "not_recorded"));
  }

  void states(const JsonRef& record) {
    auto source_value = record.find("source");
    std::string_view source;
    std::string source_buf;
    if (!source_value) {
      source = "unknown";
    } else if (source_value->is_string()) {
      source = source_value->get_string();
    } else {
      source_buf = key_text(source_value, "unknown");
      source = source_buf;
    }
    packet_sources_.add(source);
    any_states_ = true;
    last_states_clock_ = clock_;
    auto states = record.find("playerStates");
    if (!states || !states->is_array()) return;
    states->for_each_item([&](const JsonRef& state) { observe(state, source); });
  }

  RiderStats& rider(const RiderKey& key, const std::string& display, bool& created) {
    created = false;
    if (key.type == RiderKey::Int) {
      auto [it, inserted] = by_int_.try_emplace(key.i, riders_.size());
      if (inserted) {
        created = true;
        riders_.emplace_back();
        riders_.back().id_text = display;
      }
      return riders_[it->second];
    }
    std::string composite(1, static_cast<char>('0' + key.type));
    composite += key.s;
    auto [it, inserted] = by_text_.try_emplace(std::move(composite), riders_.size());
    if (inserted) {
      created = true;
      riders_.emplace_back();
      riders_.back().id_text = display;
    }
    return riders_[it->second];
  }

  void observe(const JsonRef& state, std::string_view source) {
    if (!state.is_object()) return;
    auto id = state.find("athleteId");
    if (!id || id->is_null()) return;
    if (!make_key(*id, key_scratch_, display_scratch_)) return;
    bool created = false;
    RiderStats& r = rider(key_scratch_, display_scratch_, created);
    if (created) {
      r.first = clock_;
      r.last = clock_;
    }
    Seconds gap = sub(clock_, r.last);
    if (gap > r.max_gap) r.max_gap = gap;
    r.last = clock_;
    ++r.observations;
    r.sources.add(source);
    bool is_target = has_target_ && same_key(key_scratch_, target_key_);
    auto world = state.find("worldTime");
    if (world && world->is_number()) {
      Number w = Number::of(*world);
      if (!r.has_world_time || w.key > r.last_world_time.key) {
        ++r.advancing;
        r.has_world_time = true;
        r.last_world_time = w;
        if (is_target) {
          // Only the largest gap between consecutive target updates and the
          // last update matter, so no list of update times is kept.
          if (target_update_count_ > 0) {
            Seconds g = sub(clock_, last_target_update_);
            if (target_update_count_ == 1 || g > max_update_gap_) max_update_gap_ = g;
          }
          last_target_update_ = clock_;
          ++target_update_count_;
        }
      } else {
        ++r.repeated;
      }
    }
    if (is_target && !created) target_gaps_.push_back(gap);
  }

  common::JsonParser parser_;
  RiderKey key_scratch_;
  std::string display_scratch_;

  Seconds clock_ = 0.0;
  Seconds first_clock_ = 0.0;
  Seconds last_clock_ = 0.0;
  bool any_readable_ = false;
  std::int64_t malformed_ = 0;
  bool any_states_ = false;
  Seconds last_states_clock_ = 0.0;

  bool have_start_ = false;
  bool have_end_ = false;
  ordered_json start_utc_;
  ordered_json end_utc_;
  ordered_json stop_reason_;
  ordered_json patch_;
  ordered_json target_id_;
  bool has_target_ = false;
  RiderKey target_key_;

  std::vector<RiderStats> riders_;
  std::unordered_map<std::int64_t, std::size_t> by_int_;
  std::unordered_map<std::string, std::size_t> by_text_;
  // The target's arrival gaps (the median needs them all); mutable so that
  // the report can select the median in place instead of sorting a copy.
  // Stored in small blocks, not one array: the list takes what its entries
  // need, without an array's doubling (and the copy beside the old array
  // while it grows), which on a 4 GiB capture held three times the list.
  mutable std::deque<Seconds> target_gaps_;
  std::int64_t target_update_count_ = 0;
  Seconds last_target_update_ = 0.0;
  Seconds max_update_gap_ = 0.0;

  CountMap packet_sources_;
  CountMap diagnostics_;
  CountMap unknown_payload_types_;
  CountMap health_;
  Number max_connection_ = [] {
    Number n;
    n.kind = JsonKind::Int64;
    return n;
  }();

  // The measurements that the report and the live figures share, with the
  // concerns: one set of rules for both.
  struct Summary {
    Seconds duration = 0.0;
    bool complete = false;
    bool ended_cleanly = false;
    const RiderStats* target = nullptr;
    std::size_t target_index = 0;
    bool has_update_gap = false;
    Seconds first_delay = 0.0;
    Seconds trailing_silence = 0.0;
    Seconds trailing_no_update = 0.0;
    std::vector<const char*> concerns;
  };
  Summary summarize() const;
};

Inspection::Summary Inspection::summarize() const {
  Summary s;
  s.duration = any_readable_ ? sub(last_clock_, first_clock_) : Seconds(0.0);
  const bool reason_is_string = have_end_ && stop_reason_.is_string();
  const std::string reason = reason_is_string ? stop_reason_.get<std::string>() : std::string();
  s.complete = reason_is_string && reason == "duration_complete";
  s.ended_cleanly = reason_is_string && (reason == "duration_complete" || reason == "user_stop");

  if (has_target_) {
    if (target_key_.type == RiderKey::Int) {
      auto it = by_int_.find(target_key_.i);
      if (it != by_int_.end()) s.target_index = it->second, s.target = &riders_[it->second];
    } else {
      std::string composite(1, static_cast<char>('0' + target_key_.type));
      composite += target_key_.s;
      auto it = by_text_.find(composite);
      if (it != by_text_.end()) s.target_index = it->second, s.target = &riders_[it->second];
    }
  }
  s.has_update_gap = target_update_count_ >= 2;
  if (s.target) {
    s.first_delay = sub(s.target->first, first_clock_);
    s.trailing_silence = sub(last_clock_, s.target->last);
    s.trailing_no_update = target_update_count_ == 0 ? s.duration : sub(last_clock_, last_target_update_);
  }

  auto& concerns = s.concerns;
  if (!s.ended_cleanly) concerns.push_back(concern_report_text(Concern::UncleanEnd));
  if (malformed_ > 0) concerns.push_back(concern_report_text(Concern::MalformedLines));
  if (!s.target) {
    concerns.push_back(concern_report_text(Concern::NoTarget));
  } else if (s.target->max_gap > 10.0L || s.trailing_silence > 10.0L || s.trailing_no_update > 10.0L ||
             (s.has_update_gap ? max_update_gap_ : Seconds(0.0)) > 10.0L) {
    concerns.push_back(concern_report_text(Concern::TargetGap));
  }
  if (max_connection_.key > 1.0L) concerns.push_back(concern_report_text(Concern::ConnectionAttempts));
  if (s.target && s.first_delay > 30.0L) {
    concerns.push_back(concern_report_text(Concern::LateTarget));
  }
  if (health_.count("warning") > 0 || health_.count("stop") > 0) {
    concerns.push_back(concern_report_text(Concern::LiveHealthWarnings));
  }
  if (diagnostics_.count("tcp_decode") > 0 || diagnostics_.count("udp_decode") > 0 ||
      diagnostics_.count("multiple_logins") > 0) {
    concerns.push_back(concern_report_text(Concern::DecodeErrors));
  }
  return s;
}

LiveFigures Inspection::live() const {
  const Summary s = summarize();
  LiveFigures f;
  f.any_line = any_readable_;
  f.first_clock = static_cast<double>(first_clock_);
  f.last_clock = static_cast<double>(last_clock_);
  f.duration_seconds = static_cast<double>(s.duration);
  f.malformed_lines = malformed_;
  f.riders = static_cast<std::int64_t>(riders_.size());
  for (const auto& r : riders_) f.observations += r.observations;
  f.any_states = any_states_;
  f.last_states_clock = static_cast<double>(last_states_clock_);
  if (s.target) {
    f.target_seen = true;
    f.target_observations = s.target->observations;
    f.target_last = static_cast<double>(s.target->last);
    f.target_max_gap_seconds = static_cast<double>(s.target->max_gap);
  }
  for (const char* c : s.concerns) f.concerns.emplace_back(c);
  return f;
}

ordered_json Inspection::report(const std::filesystem::path& path) const {
  const Summary s = summarize();
  const Seconds duration = s.duration;
  const RiderStats* target = s.target;
  const std::size_t target_index = s.target_index;

  ordered_json target_report = nullptr;
  if (target) {
    target_report = target->to_json();
    target_report["firstDelaySeconds"] = seconds_json(s.first_delay);
    target_report["trailingSilenceSeconds"] = seconds_json(s.trailing_silence);
    if (target_gaps_.empty()) {
      target_report["medianObservationGapSeconds"] = nullptr;
    } else {
      auto& gaps = target_gaps_;
      const std::size_t n = gaps.size();
      std::nth_element(gaps.begin(), gaps.begin() + n / 2, gaps.end());
      const Seconds upper = gaps[n / 2];
      Seconds median = upper;
      if (n % 2 == 0) {
        const Seconds lower = *std::max_element(gaps.begin(), gaps.begin() + n / 2);
        median = mean(lower, upper);
      }
      target_report["medianObservationGapSeconds"] = seconds_json(median);
    }
    target_report["observationGapsOver5s"] =
        static_cast<std::int64_t>(std::count_if(target_gaps_.begin(), target_gaps_.end(), [](Seconds g) { return g > 5.0L; }));
    target_report["maxAdvancingUpdateGapSeconds"] = s.has_update_gap ? seconds_json(max_update_gap_) : ordered_json(nullptr);
    target_report["trailingNoAdvancingUpdateSeconds"] = seconds_json(s.trailing_no_update);
  }

  std::int64_t observations = 0;
  for (const auto& r : riders_) observations += r.observations;

  ordered_json concerns = ordered_json::array();
  for (const char* c : s.concerns) concerns.push_back(c);

  ordered_json others = ordered_json::object();
  for (std::size_t i = 0; i < riders_.size(); ++i) {
    if (target && i == target_index) continue;
    others[riders_[i].id_text] = riders_[i].to_json();
  }

  ordered_json out = ordered_json::object();
  out["file"] = common::path_text(common::resolved_path(path));
  out["durationSeconds"] = seconds_json(duration);
  out["complete"] = s.complete;
  out["endedCleanly"] = s.ended_cleanly;
  out["stopReason"] = have_end_ ? stop_reason_ : ordered_json(nullptr);
  out["startUTC"] = have_start_ ? start_utc_ : ordered_json(nullptr);
  out["endUTC"] = have_end_ ? end_utc_ : ordered_json(nullptr);
  out["patch"] = have_start_ ? patch_ : ordered_json(nullptr);
  out["targetId"] = have_start_ ? target_id_ : ordered_json(nullptr);
  out["target"] = target_report;
  out["riderCount"] = static_cast<std::int64_t>(riders_.size());
  out["observations"] = observations;
  out["packetSources"] = packet_sources_.to_json();
  out["diagnostics"] = diagnostics_.to_json();
  out["unknownPayloadTypes"] = unknown_payload_types_.to_json();
  out["maxConnectionAttempts"] = max_connection_.to_json();
  out["healthSnapshots"] = health_.to_json();
  out["malformedLines"] = malformed_;
  out["assessment"] = concerns.empty() ? "no_flagged_capture_problems" : "review_needed";
  out["concerns"] = concerns;
  out["otherRiders"] = others;
  out["caveat"] = QUALITY_CAVEAT;
  return out;
}

}  // namespace

namespace {

// Lines out of bytes that arrive in pieces, with the line rules of
// common::LineReader: LF, CR LF and a lone CR end a line (a CR LF may be cut
// between two pieces), a line longer than the limit is skipped up to its end
// without being held and reported as over-long, and the last line may lack
// its line end (finish()). Lines are handed out in place, with
// common::kJsonPadding readable bytes after each.
class LineFeed {
 public:
  explicit LineFeed(std::size_t max_line) : max_line_(max_line) {}

  // Room for at least `want` more bytes after the unconsumed ones.
  char* room(std::size_t want) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() < end_ + want + common::kJsonPadding) buffer_.resize(end_ + want + common::kJsonPadding);
    return buffer_.data() + end_;
  }
  std::size_t room_size() const { return buffer_.size() - common::kJsonPadding - end_; }

  // `n` bytes were written at room(); hands every complete line to
  // on_line(line, too_long).
  template <typename OnLine>
  void added(std::size_t n, OnLine&& on_line) {
    std::size_t scan = end_;
    end_ += n;
    if (n > 0 && skip_lf_) {
      skip_lf_ = false;
      if (buffer_[scan] == '\n') {
        // The LF of a CR LF whose CR ended the line before.
        if (begin_ == scan) begin_ = ++scan;
      }
    }
    if (skipping_) {
      // The rest of an over-long line: dropped up to its line end.
      const char* base = buffer_.data();
      const char* stop = common::find_line_end(base + scan, base + end_);
      if (stop == base + end_) {
        begin_ = end_ = 0;
        return;
      }
      skipping_ = false;
      scan = begin_ = end_line(static_cast<std::size_t>(stop - base));
      on_line(std::string_view(), true);
    }
    for (;;) {
      const char* base = buffer_.data();
      const char* stop = common::find_line_end(base + scan, base + end_);
      if (stop == base + end_) break;
      const std::size_t pos = static_cast<std::size_t>(stop - base);
      const std::string_view line(base + begin_, pos - begin_);
      scan = begin_ = end_line(pos);
      if (line.size() > max_line_) {
        on_line(std::string_view(), true);
      } else {
        on_line(line, false);
      }
    }
    if (end_ - begin_ > max_line_) {
      // Too long already, without its end: never held.
      skipping_ = true;
      begin_ = end_ = 0;
    }
  }

  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (skipping_) {
      skipping_ = false;
      on_line(std::string_view(), true);
    } else if (end_ > begin_) {
      on_line(std::string_view(buffer_.data() + begin_, end_ - begin_), false);
    }
    begin_ = end_ = 0;
  }

 private:
  // The line end at `pos`: returns where the next line begins; a CR whose
  // LF may still come marks that LF to be skipped.
  std::size_t end_line(std::size_t pos) {
    std::size_t next = pos + 1;
    if (buffer_[pos] == '\r') {
      if (next < end_) {
        if (buffer_[next] == '\n') ++next;
      } else {
        skip_lf_ = true;
      }
    }
    return next;
  }

  std::vector<char> buffer_ = std::vector<char>(common::kJsonPadding);
  std::size_t max_line_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool skip_lf_ = false;
  bool skipping_ = false;
};

}  // namespace

struct CaptureInspection::State {
  explicit State(std::size_t max_line) : lines(max_line) {}
  void on_line(std::string_view line, bool too_long) {
    if (too_long) {
      inspection.malformed_line();
    } else {
      inspection.line(line);
    }
  }
  LineFeed lines;
  Inspection inspection;
  std::uint64_t bytes = 0;
};

namespace {
// The size of one read: large enough that a fast disk is read in few calls,
// small enough that the buffer stays small.
constexpr std::size_t kReadChunk = std::size_t{4} << 20;
}  // namespace

CaptureInspection::CaptureInspection(std::size_t max_line_bytes)
    : state_(std::make_unique<State>(max_line_bytes == 0 ? common::kMaxLineBytes : max_line_bytes)) {}

CaptureInspection::~CaptureInspection() = default;

void CaptureInspection::feed(std::string_view bytes) {
  State& st = *state_;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kReadChunk);
    std::memcpy(st.lines.room(n), bytes.data(), n);
    st.bytes += n;
    st.lines.added(n, [&](std::string_view line, bool too_long) { st.on_line(line, too_long); });
    bytes.remove_prefix(n);
  }
}

std::uint64_t CaptureInspection::read_available(common::ByteSource& source) {
  State& st = *state_;
  std::uint64_t total = 0;
  for (;;) {
    // Half a chunk at least: a buffer that has grown for a long line is used
    // whole.
    char* at = st.lines.room(kReadChunk);
    const std::size_t n = source.read(at, st.lines.room_size());
    if (n == 0) return total;
    total += n;
    st.bytes += n;
    st.lines.added(n, [&](std::string_view line, bool too_long) { st.on_line(line, too_long); });
  }
}

void CaptureInspection::finish() {
  State& st = *state_;
  st.lines.finish([&](std::string_view line, bool too_long) { st.on_line(line, too_long); });
}

std::uint64_t CaptureInspection::bytes() const noexcept { return state_->bytes; }

LiveFigures CaptureInspection::live() const {
  LiveFigures f = state_->inspection.live();
  f.bytes = state_->bytes;
  return f;
}

std::int64_t CaptureInspection::riders_seen_since(double clock) const {
  return state_->inspection.riders_seen_since(clock);
}

nlohmann::ordered_json CaptureInspection::report(const std::filesystem::path& path) const {
  return state_->inspection.report(path);
}

nlohmann::ordered_json inspect_capture(const std::filesystem::path& path, const common::ByteProgress& progress) {
  common::FileSource file(path);
  common::CountingSource source(file, progress);
  CaptureInspection inspection;
  inspection.read_available(source);
  inspection.finish();
  return inspection.report(path);
}

}  // namespace vantor::capture
