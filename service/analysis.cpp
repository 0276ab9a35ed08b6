/*
 * Turns a compressed capture into a RaceSummary in stages that each rely on the one before: frame
 * header, digest, full decompression, import into a recording database, and a read of that
 * database inside a callback. The read replays the states records in sequence order, keeping the
 * latest state of each rider in one map and running tallies for the target. standing_of compares
 * riders from that map whenever a stretch of target time closes, and once more at the end. A
 * failed stage throws, so no partly filled summary is returned. html_escape is independent of all
 * this.
 */
#include "service/analysis.h"

#include "capture/import.h"
#include "capture/zstd_stream.h"
#include "common/byte_source.h"
#include "common/errors.h"
#include "common/running_tally.h"
#include "common/sha256.h"
#include "recording/access.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;

// The label of the recording session the service's import writes.
constexpr const char* kImportLabel = "Uppladdad inspelning";

// zstd frame magic (little-endian 0xFD2FB528) and the frame header
// descriptor's content checksum flag.
constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr unsigned char kChecksumFlag = 0x04;

// Reads five bytes: the magic and the descriptor that follows it. Without the checksum flag,
// decompression would have no content checksum to verify, so damage could pass unnoticed.
void require_checksummed_frame(const fs::path& package) {
  common::FileSource file(package);
  unsigned char head[5] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    // A read may return fewer bytes than asked for, hence the loop; 0 means the end of the file,
    // and a file under five bytes is then refused below.
    std::size_t n = file.read(reinterpret_cast<char*>(head) + got, sizeof head - got);
    if (n == 0) break;
    got += n;
  }
  if (got < sizeof head || !std::equal(kZstdMagic, kZstdMagic + 4, head) ||
      (head[4] & kChecksumFlag) == 0) {
    throw common::ValidationError("Package is not a checksummed zstd frame");
  }
}

// The latest state seen of one rider.
struct Latest {
  // Meaningful only when has_time is true; 0 otherwise.
  std::int64_t world_ms = 0;
  bool has_time = false;
  std::optional<double> distance_m;
  std::optional<double> speed_kph;
};

// A missing key, a value that is not a number and a non-finite number all give nullopt: simdjson
// carries the lookup error through get_double, so one test covers them.
std::optional<double> number(simdjson::dom::object state, std::string_view key) {
  double value = 0;
  if (state[key].get_double().get(value) != simdjson::SUCCESS) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Where the target stands among the riders whose latest state lies within
// kGapWindowMs of its own, each moved along at its own speed to the
// target's moment.
Standing standing_of(std::int64_t target_id, const std::map<std::int64_t, Latest>& latest,
                     const std::map<std::int64_t, std::string>& names) {
  // Returned as it is, with no position and compared 0, when the target has no state, no time or
  // no distance.
  Standing out;
  auto t = latest.find(target_id);
  if (t == latest.end() || !t->second.has_time || !t->second.distance_m) return out;
  const Latest& target = t->second;
  double target_speed_ms = target.speed_kph ? *target.speed_kph / 3.6 : 0.0;
  std::vector<Neighbour> nearby;
  for (const auto& [id, rider] : latest) {
    if (id == target_id || !rider.has_time || !rider.distance_m) continue;
    // Positive when the rider's state is older than the target's, so the rider is moved forward;
    // negative moves it back. Example: a state 2000 ms older at 36 km/h moves 10 m/s * 2 s = 20 m.
    // From 980 m that gives 1000 m, and against a target at 1010 m a gap of -10 m.
    std::int64_t dt = target.world_ms - rider.world_ms;
    if (dt > kGapWindowMs || dt < -kGapWindowMs) continue;
    double moved = rider.speed_kph ? *rider.speed_kph / 3.6 * static_cast<double>(dt) / 1000.0 : 0.0;
    Neighbour n;
    n.rider_id = id;
    auto name = names.find(id);
    if (name != names.end()) n.name = name->second;
    n.gap_m = *rider.distance_m + moved - *target.distance_m;
    // At walking pace or less the division would blow the gap up to meaningless seconds, so gap_s
    // stays empty.
    if (target_speed_ms > 0.5) n.gap_s = n.gap_m / target_speed_ms;
    nearby.push_back(std::move(n));
  }
  out.compared = nearby.size() + 1;
  int ahead = 0;
  for (const Neighbour& n : nearby) {
    // A gap of exactly 0 counts as behind, so a tie does not cost the target a place.
    if (n.gap_m > 0) {
      ++ahead;
      out.ahead.push_back(n);
    } else {
      out.behind.push_back(n);
    }
  }
  // Counted before the lists are cut to kNeighbours: with 12 riders ahead the position is 13,
  // though only five are listed.
  out.position = ahead + 1;
  auto by_nearness = [](const Neighbour& a, const Neighbour& b) {
    return std::fabs(a.gap_m) < std::fabs(b.gap_m);
  };
  // Sorting has to come before the cut, or the riders kept would be those with the lowest ids
  // instead of the nearest.
  std::sort(out.ahead.begin(), out.ahead.end(), by_nearness);
  std::sort(out.behind.begin(), out.behind.end(), by_nearness);
  if (out.ahead.size() > kNeighbours) out.ahead.resize(kNeighbours);
  if (out.behind.size() > kNeighbours) out.behind.resize(kNeighbours);
  return out;
}

using Mean = common::RunningTally;

void read_recording(recording::Connection& db, const recording::SessionRow& session,
                    RaceSummary& out) {
  std::int64_t session_id = session.integer("id");
  out.label = session.optional_text("label").value_or("");
  out.started_at = session.optional_text("started_at").value_or("");
  out.ended_at = session.optional_text("ended_at").value_or("");
  out.session_status = session.optional_text("status").value_or("");
  // With exceptions turned off, broken JSON gives a discarded value that is not an object, so it
  // ends in the same error as a missing target.
  nlohmann::json config = nlohmann::json::parse(session.text("config_json"), nullptr, false);
  if (!config.is_object() || !config.contains("collectorTarget") ||
      !config["collectorTarget"].is_number_integer()) {
    throw common::ValidationError("Recording names no target rider");
  }
  out.target_id = config["collectorTarget"].get<std::int64_t>();

  std::map<std::int64_t, std::string> names;
  {
    recording::Statement riders =
        db.prepare("SELECT rider_id, name FROM riders WHERE session_id = ? ORDER BY rider_id");
    riders.bind(1, session_id);
    while (riders.step()) {
      if (riders.is_null(1)) continue;
      names[riders.column_int64(0)] = std::string(riders.column_text(1));
    }
  }
  out.profiles = names.size();
  auto target_name = names.find(out.target_id);
  if (target_name != names.end()) out.target_name = target_name->second;

  std::map<std::int64_t, Latest> latest;
  Mean power, speed;
  Mean segment_power, segment_speed;
  std::optional<std::int64_t> first_ms, last_ms;
  std::optional<double> first_distance, last_distance;
  // -1 means that no segment is open yet; close_segment then does nothing.
  int segment = -1;
  const std::int64_t segment_ms = static_cast<std::int64_t>(kSegmentMinutes) * 60000;

  // Stores the open segment and empties its tallies. The standing comes from `latest` as it is at
  // the call, so the target's entry must not have been overwritten by the state that opens the
  // next segment.
  auto close_segment = [&] {
    if (segment < 0) return;
    Segment s;
    s.index = segment;
    s.average_power_w = segment_power.average();
    s.average_speed_kph = segment_speed.average();
    s.standing = standing_of(out.target_id, latest, names);
    out.segments.push_back(std::move(s));
    segment_power = Mean{};
    segment_speed = Mean{};
  };

  simdjson::dom::parser parser;
  recording::Statement raw = db.prepare(
      "SELECT raw_text FROM raw_events WHERE session_id = ? AND event = 'states' "
      "ORDER BY sequence_no");
  raw.bind(1, session_id);
  while (raw.step()) {
    ++out.state_records;
    // simdjson reads a little past the end of its input, so the column text is copied into a
    // padded buffer.
    simdjson::padded_string text(raw.column_text(0));
    simdjson::dom::element record;
    if (parser.parse(text).get(record) != simdjson::SUCCESS) {
      throw common::ValidationError("Recording holds an unreadable states record");
    }
    // The import keeps a states record's player states as the event's data.
    simdjson::dom::array states;
    // Such a record is skipped but has already been counted in state_records.
    if (record["data"].get_array().get(states) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element item : states) {
      simdjson::dom::object state;
      std::int64_t id = 0;
      if (item.get_object().get(state) != simdjson::SUCCESS ||
          state["athleteId"].get_int64().get(id) != simdjson::SUCCESS) {
        continue;
      }
      ++out.player_states;
      Latest now;
      std::optional<double> world = number(state, "worldTime");
      now.has_time = world.has_value();
      if (world) now.world_ms = static_cast<std::int64_t>(*world);
      now.distance_m = number(state, "eventDistance");
      // The fallback applies to each state separately, when eventDistance is missing or not a
      // number.
      if (!now.distance_m) now.distance_m = number(state, "distance");
      now.speed_kph = number(state, "speed");

      if (id == out.target_id) {
        if (now.has_time) {
          if (!first_ms) first_ms = now.world_ms;
          // Whole segments since the target's first timed state: 650000 ms later gives 650000 /
          // 300000 = 2. If segment 0 was open, index 1 gets no row. A time that goes backwards
          // never reopens a segment; its values join the open one.
          int index = static_cast<int>((now.world_ms - *first_ms) / segment_ms);
          if (index > segment) {
            // Runs before this state's power and speed are added, so they count towards the new
            // segment.
            close_segment();
            segment = index;
          }
          last_ms = now.world_ms;
        }
        ++out.target_states;
        if (auto p = number(state, "power")) {
          power.add(*p);
          segment_power.add(*p);
        }
        if (now.speed_kph) {
          speed.add(*now.speed_kph);
          segment_speed.add(*now.speed_kph);
        }
        if (now.distance_m) {
          if (!first_distance) first_distance = now.distance_m;
          last_distance = now.distance_m;
        }
      }
      // Comes after the target's branch, because close_segment needs the target's previous state.
      latest[id] = now;
    }
  }
  // The last segment has no later state to close it. Without a timed target state there is none,
  // and the list stays empty.
  close_segment();

  out.field_size = latest.size();
  out.average_power_w = power.average();
  out.max_power_w = power.maximum();
  out.average_speed_kph = speed.average();
  out.max_speed_kph = speed.maximum();
  if (first_ms && last_ms) out.duration_s = static_cast<double>(*last_ms - *first_ms) / 1000.0;
  if (first_distance && last_distance) out.distance_m = *last_distance - *first_distance;
  out.finish = standing_of(out.target_id, latest, names);
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input never revisits its own output, so the "&" of an inserted "&lt;"
  // is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

RaceSummary analyse_package(const fs::path& package, const std::string& package_sha256,
                            const fs::path& recording_path) {
  RaceSummary out;
  require_checksummed_frame(package);
  common::StreamDigest stored = common::digest_file(package);
  if (stored.sha256 != package_sha256) {
    throw common::ValidationError("Stored package differs from the upload");
  }
  out.package_sha256 = stored.sha256;
  out.package_bytes = stored.bytes;
  {
    // Reading the source to its end forces the whole frame through decompression, with its
    // checksum, before the import starts.
    capture::ZstdSource restored(package);
    common::StreamDigest capture = common::digest_stream(restored);
    out.capture_sha256 = capture.sha256;
    out.capture_bytes = capture.bytes;
  }
  nlohmann::ordered_json input = capture::prepare_collector(package, recording_path, kImportLabel);
  // The import reports the digest of what it read. Comparing again refuses a package that changed
  // after the first digest; a missing field gives "" and fails as well.
  if (input.value("source_sha256", "") != package_sha256) {
    throw common::ValidationError("Stored package differs from the upload");
  }
  // The callback fills `out` by reference, so the summary is complete only once this call has
  // returned.
  recording::recording(recording_path, std::nullopt,
                       [&](recording::Connection& db, const recording::SessionRow& session,
                           const std::string& digest) {
                         out.recording_sha256 = digest;
                         read_recording(db, session, out);
                       });
  return out;
}

}  // namespace vantor::service
