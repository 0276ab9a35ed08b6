/*
 * Turns one recorded race session into stored result tables and can later check the stored
 * finishing order against the stored tracks. Raw events are read once, in sequence order, into
 * per-rider observations plus notes on the capture; these become a timeline of equal buckets, from
 * which groups, finishes and quality intervals are derived. The table writers share those derived
 * results and the race start, so the whole derivation runs before the first table is saved. A
 * rider's position in the sorted rider list is the common index into observations, cells and
 * ranks. A result is marked complete after the recording scope has ended without error, and marked
 * failed if an exception interrupts the work.
 */
#include "recording/race_analysis.h"

#include "common/errors.h"
#include "recording/access.h"
#include "recording/analysis_rules.h"
#include "recording/analysis_store.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace vantor::recording::analysis {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Rows handed to one save call: bounds the memory of the big tables.
constexpr std::size_t kSaveBatch = 256;
// Group changes within this distance of the target are told one by one on
// the page; those further away are summarised.
constexpr double kNearTargetM = 250.0;

// Values are stored rounded, so that the stored results do not depend on
// the last bits of a computation.
Json rounded(double value, int decimals) {
  // NaN and infinity have no JSON form, so a missing measurement ends up as null in the stored
  // row.
  if (std::isnan(value) || std::isinf(value)) return nullptr;
  // Three decimals is the finest step: a request for more also uses 1000.
  const double scale = decimals == 0 ? 1.0 : decimals == 1 ? 10.0 : decimals == 2 ? 100.0 : 1000.0;
  const double r = std::round(value * scale) / scale;
  // Returns an integer, so that 250 W is stored as 250 and not as 250.0.
  if (decimals == 0) return static_cast<std::int64_t>(r);
  return r == 0 ? 0.0 : r;  // never -0.0
}
// An empty optional and a NaN inside a filled one both come out as null, so callers need not tell
// the two apart.
Json rounded(const std::optional<double>& value, int decimals) {
  return value ? rounded(*value, decimals) : Json(nullptr);
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json ids(const std::vector<std::int64_t>& list) {
  Json out = Json::array();
  for (std::int64_t id : list) out.push_back(id);
  return out;
}

// Everything read from the recording.
struct RecordingInput {
  // Must be set before the states are read, because the reader picks out the target's route, world
  // and finish distance as it goes.
  std::optional<std::int64_t> target_id;
  std::int64_t bucket_ms = 1000;
  // Each rider's observations in recording order, and its states.
  struct Rider {
    std::vector<Observation> observations;
    // Counts unchanged repeats too, so it can be larger than the number of observations kept.
    std::int64_t states = 0;
  };
  // Keyed by rider id, so walking the map hands the riders over in ascending order, which the
  // binary search in Analysis::index_of depends on.
  std::map<std::int64_t, Rider> states;
  // Filled from the riders table first and then from the states; a rider known from one source
  // alone still gets an entry.
  std::map<std::int64_t, RiderInfo> riders;
  // The value last sent with the target's own states, otherwise the first one seen for another
  // rider; empty when no state carried one.
  std::optional<double> finish_distance_m;
  std::vector<CaptureNote> notes;
  // The session's own facts and what the target's states say of the course.
  std::string label;
  std::string started_at;
  std::optional<std::int64_t> route_id;
  std::optional<std::int64_t> world_id;
  // Collector diagnostics that are information, not a concern, by category.
  std::map<std::string, std::int64_t> information;
};

// Streams states events through one on-demand parser and one text buffer, both reused from event
// to event. The parsed values point into that buffer, so nothing taken from them may be kept
// beyond the call that read them.
class StatesReader {
 public:
  // Adds the player states of one raw "states" event; false when its text
  // cannot be read.
  bool read(std::string_view text, std::int64_t sequence, RecordingInput& in,
            std::optional<double>& any_finish, std::optional<double>& target_finish,
            std::int64_t& latest_world) {
    // simdjson reads a little past the end of its input, so the text is copied to where spare
    // capacity can be added. The view has to be made after the reserve, which may move the buffer.
    buffer_.assign(text);
    buffer_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::padded_string_view view(buffer_.data(), text.size(), buffer_.capacity());
    simdjson::ondemand::document doc;
    if (parser_.iterate(view).get(doc) != simdjson::SUCCESS) return false;
    simdjson::ondemand::array data;
    if (doc.find_field("data").get_array().get(data) != simdjson::SUCCESS) return false;
    for (auto item : data) {
      simdjson::ondemand::object object;
      // An array item that is not an object is passed over without giving up the rest of the
      // event.
      if (item.get_object().get(object) != simdjson::SUCCESS) continue;
      StateRecord s;
      s.sequence = sequence;
      bool have_id = false, have_time = false;
      double event_distance = kNoValue, distance = kNoValue;
      std::optional<double> finish;
      std::optional<std::int64_t> subgroup, route, world;
      for (auto field : object) {
        std::string_view key;
        // Giving up here leaves the states of earlier items in the same event in place; the caller
        // adds a note that the record could not be read.
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        simdjson::ondemand::value value;
        if (field.value().get(value) != simdjson::SUCCESS) return false;
        if (key == "athleteId") {
          std::int64_t id = 0;
          // The id has to be written as an integer that fits a signed 64-bit value. A string, a
          // fraction such as 12.0 or a larger number leaves have_id false, and the state is
          // dropped below.
          simdjson::ondemand::number_type type;
          if (value.get_number_type().get(type) == simdjson::SUCCESS &&
              type == simdjson::ondemand::number_type::signed_integer &&
              value.get_int64().get(id) == simdjson::SUCCESS) {
            s.rider_id = id;
            have_id = true;
          }
        } else if (key == "worldTime") {
          double t = 0;
          if (value.get_double().get(t) == simdjson::SUCCESS && std::isfinite(t)) {
            // Fractions of a millisecond are cut downwards: 1234.9 becomes 1234.
            s.world_ms = static_cast<std::int64_t>(std::floor(t));
            have_time = true;
          }
        } else if (key == "eventDistance") {
          event_distance = number(value);
        } else if (key == "distance") {
          distance = number(value);
        } else if (key == "speed") {
          s.speed_kph = number(value);
        } else if (key == "power") {
          s.power_w = number(value);
        } else if (key == "heartrate") {
          const double h = number(value);
          // A heart rate of zero counts as no reading, whereas a cadence of zero, a rider not
          // pedalling, is kept as a real value.
          if (!std::isnan(h) && h > 0) s.heart_rate = static_cast<float>(h);
        } else if (key == "cadence") {
          const double c = number(value);
          if (!std::isnan(c) && c >= 0) s.cadence = static_cast<float>(c);
        } else if (key == "routeId" || key == "worldId" || key == "courseId") {
          // worldId and courseId fill the same variable, so the later nonzero one in the object
          // stays. Zero counts as not given.
          std::int64_t v = 0;
          if (value.get_int64().get(v) == simdjson::SUCCESS && v != 0) {
            (key == "routeId" ? route : world) = v;
          }
        } else if (key == "eventSubgroupId") {
          std::int64_t g = 0;
          if (value.get_int64().get(g) == simdjson::SUCCESS && g != 0) subgroup = g;
        } else if (key == kFinishDistanceMember) {
          const double d = number(value);
          if (!std::isnan(d) && d > 0) finish = d;
        }
      }
      // A state without rider or time cannot be placed.
      if (!have_id || !have_time) continue;
      // The event distance wins whatever the order of the keys, and a value of 0 counts as
      // present. That matters in the pen, where the race start is found from distances of zero.
      // The plain distance steps in when the event distance is missing or not a finite number.
      s.distance_m = !std::isnan(event_distance) ? event_distance : distance;
      // Creates the entry for a rider who has no row in the riders table; a name or weight read
      // earlier stays untouched.
      RiderInfo& rider = in.riders[s.rider_id];
      rider.rider_id = s.rider_id;
      if (subgroup) rider.event_subgroup_id = subgroup;
      if (finish) {
        // For the field the first value seen is kept, for the target the latest one replaces the
        // earlier ones.
        if (!any_finish) any_finish = finish;
        if (in.target_id && s.rider_id == *in.target_id) target_finish = finish;
      }
      if (in.target_id && s.rider_id == *in.target_id) {
        if (route) in.route_id = route;
        if (world) in.world_id = world;
      }
      // A running maximum, so a state that arrives late cannot move the time used for placing
      // notes backwards.
      latest_world = std::max(latest_world, s.world_ms);
      add(in.states[s.rider_id], s);
    }
    return true;
  }

 private:
  // A state repeated unchanged at the same world time adds nothing but its
  // count. The observations grow by a quarter at a time: a long recording
  // holds millions of them.
  static void add(RecordingInput::Rider& rider, const StateRecord& state) {
    // Counted before the comparison below, so that dropped repeats still show in the rider's
    // number of states.
    ++rider.states;
    const Observation o = observation_of(state);
    auto& list = rider.observations;
    // Compared with the last observation alone: the same values coming back after a different
    // state are stored again.
    if (!list.empty()) {
      const Observation& last = list.back();
      // NaN is unequal to itself, so with a plain comparison a repeated state that lacks its
      // power, for example, would never be recognised as a repeat.
      auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
      if (last.world_ms == o.world_ms && same(last.distance_m, o.distance_m) && same(last.speed_kph, o.speed_kph) &&
          same(last.power_w, o.power_w) && last.heart_rate == o.heart_rate && last.cadence == o.cadence) {
        return;
      }
    }
    // Asks for 64 places at first, then 64 + 16 + 64 = 144, and for about a quarter more once the
    // list is long. Plain push_back usually grows by half or double, which would leave far more
    // memory unused.
    if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 4 + 64);
    list.push_back(o);
  }

  // Anything but a finite number, null included, becomes kNoValue, which the callers recognise
  // with isnan.
  static double number(simdjson::ondemand::value& value) {
    double d = 0;
    if (value.get_double().get(d) != simdjson::SUCCESS || !std::isfinite(d)) return kNoValue;
    return d;
  }

  simdjson::ondemand::parser parser_;
  std::string buffer_;
};

// A note of the capture at the position of raw event `sequence`, to be
// placed at a world time once the states around it are known.
struct PendingNote {
  CaptureNote note;
  // Decides where the note lands in time; it is dropped once the world time has been filled in.
  std::int64_t sequence = 0;
};

// Works in a fixed order: the session's settings, the riders table, one pass over the raw events,
// then the placing of the notes. Notes wait until the end because one that precedes the first
// states record takes its time from a record that comes later.
RecordingInput read_recording(Connection& db, const SessionRow& session) {
  RecordingInput in;
  const std::int64_t session_id = session.integer("id");
  in.label = session.optional_text("label").value_or("");
  in.started_at = session.optional_text("started_at").value_or("");
  const Value& hz = session["sample_hz"];
  // The column may hold a real or an integer number, so both are tried; NULL or text leaves one
  // sample a second.
  double sample_hz = 1.0;
  if (const double* d = std::get_if<double>(&hz)) sample_hz = *d;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&hz)) sample_hz = static_cast<double>(*i);
  if (std::isfinite(sample_hz) && sample_hz > 0) {
    // 2 Hz gives buckets of 500 ms and 3 Hz gives 333 ms. At 4000 Hz the quotient 0.25 rounds to 0
    // and is raised to 1, since the bucket length is used as a divisor later.
    in.bucket_ms = std::max<std::int64_t>(1, std::llround(1000.0 / sample_hz));
  }
  {
    // Parsing without exceptions yields a discarded value for broken text. That is not an object,
    // so the analysis goes on without a target.
    Json config = Json::parse(session.text("config_json"), nullptr, false);
    if (config.is_object() && config.contains("collectorTarget") &&
        config["collectorTarget"].is_number_integer()) {
      in.target_id = config["collectorTarget"].get<std::int64_t>();
    }
  }
  {
    Statement riders = db.prepare(
        "SELECT rider_id, name, weight_kg FROM riders WHERE session_id = ? ORDER BY rider_id");
    riders.bind(1, session_id);
    while (riders.step()) {
      RiderInfo& r = in.riders[riders.column_int64(0)];
      r.rider_id = riders.column_int64(0);
      if (!riders.is_null(1)) r.name = std::string(riders.column_text(1));
      if (!riders.is_null(2)) {
        const double w = riders.column_double(2);
        // Weights are divisors for the watts per kilogram, so zero, negative and non-finite ones
        // are treated as unknown.
        if (std::isfinite(w) && w > 0) r.weight_kg = w;
      }
    }
  }

  StatesReader reader;
  std::optional<double> any_finish, target_finish;
  std::vector<PendingNote> pending;
  std::vector<std::pair<std::int64_t, std::int64_t>> states_at;  // (sequence, latest world time)
  // The smallest value means that no state has been placed in time yet; states_at gets no entry
  // while it holds.
  std::int64_t latest_world = std::numeric_limits<std::int64_t>::min();
  std::int64_t connect_count = 0;
  bool have_end = false;
  simdjson::dom::parser note_parser;
  // The order by sequence matters to more than the states: states_at has to be sorted for the
  // search below, and the connection counts are compared with those that came before.
  Statement raw = db.prepare(
      "SELECT sequence_no, event, raw_text, parse_error FROM raw_events WHERE session_id = ? "
      "ORDER BY sequence_no");
  raw.bind(1, session_id);
  while (raw.step()) {
    const std::int64_t sequence = raw.column_int64(0);
    const std::string_view event = raw.is_null(1) ? std::string_view() : raw.column_text(1);
    const std::string_view text = raw.column_text(2);
    // A row stored with a parse error is not looked into further; the error text itself becomes
    // the detail of the note.
    if (!raw.is_null(3)) {
      pending.push_back({{"unreadable_record", std::string(raw.column_text(3)), 0}, sequence});
      continue;
    }
    if (event == "states") {
      if (!reader.read(text, sequence, in, any_finish, target_finish, latest_world)) {
        pending.push_back({{"unreadable_record", "states record that cannot be read", 0}, sequence});
      } else if (latest_world != std::numeric_limits<std::int64_t>::min()) {
        // Entered once for a readable event, even when that event placed no state of its own; it
        // then carries the latest time known so far.
        states_at.emplace_back(sequence, latest_world);
      }
      continue;
    }
    // Events of other kinds are left before the costlier JSON parse.
    if (event != "collector/status" && event != "collector/diagnostic" && event != "collector/end") continue;
    simdjson::dom::element doc;
    // The DOM parser makes its own padded copy of the text in this call, so no spare capacity has
    // to be arranged as in StatesReader. Text that does not parse is skipped without a note.
    if (note_parser.parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) continue;
    simdjson::dom::element record;
    if (doc["collectorRecord"].get(record) != simdjson::SUCCESS) continue;
    if (event == "collector/status") {
      std::string_view level;
      // A status without a level gives no warning. With a level of "warn" and a reason of "slow"
      // the detail reads "warn: slow"; without a reason it is the level alone.
      if (record["health"]["level"].get_string().get(level) == simdjson::SUCCESS && level != "ok") {
        std::string_view reason;
        std::string detail(level);
        if (record["health"]["reason"].get_string().get(reason) == simdjson::SUCCESS) {
          detail += ": " + std::string(reason);
        }
        pending.push_back({{"capture_warning", detail, 0}, sequence});
      }
      double count = 0;
      if (record["connection"]["connectCount"].get_double().get(count) == simdjson::SUCCESS) {
        const auto c = static_cast<std::int64_t>(count);
        // The first count seen is the starting point and gives no note. Counts of 1, 3, 2, 3 give
        // a single note, "connection 3": the maximum kept below stops the second 3 from being told
        // again.
        if (connect_count > 0 && c > connect_count) {
          pending.push_back({{"reconnect", "connection " + std::to_string(c), 0}, sequence});
        }
        connect_count = std::max(connect_count, c);
      }
    } else if (event == "collector/diagnostic") {
      std::string_view category;
      // A record without a category is counted under the name "diagnostic".
      if (record["category"].get_string().get(category) != simdjson::SUCCESS) category = "diagnostic";
      // Decoding failures and account conflicts are concerns (as the capture
      // inspection has them); messages of a kind the collector does not
      // know, and other diagnostics, are information, counted.
      if (category == "tcp_decode" || category == "udp_decode" || category == "multiple_logins") {
        pending.push_back({{"decode_error", std::string(category), 0}, sequence});
      } else {
        ++in.information[std::string(category)];
      }
    } else {
      // Set for an end record whatever its reason, so a recording that ended badly gets the note
      // with that reason but not the "no end record" one as well.
      have_end = true;
      std::string_view reason;
      if (record["reason"].get_string().get(reason) != simdjson::SUCCESS) reason = "";
      if (reason != "duration_complete" && reason != "user_stop") {
        pending.push_back({{"capture_end", reason.empty() ? "end record without reason" : "ended: " + std::string(reason), 0},
                           sequence});
      }
    }
  }
  // The largest sequence number sorts behind every states record, so this note lands at the latest
  // world time of the recording.
  if (!have_end) pending.push_back({{"capture_end", "no end record", 0}, std::numeric_limits<std::int64_t>::max()});

  // Place the notes at the world time of the states record before them.
  for (PendingNote& p : pending) {
    // With states at sequences 10 and 20, a note at 15 finds the entry for 20 as the first one
    // beyond it and takes the time of the entry before, the one for 10. The search relies on
    // states_at being in sequence order.
    auto it = std::upper_bound(states_at.begin(), states_at.end(), p.sequence,
                               [](std::int64_t s, const auto& entry) { return s < entry.first; });
    if (it != states_at.begin()) {
      p.note.world_ms = std::prev(it)->second;
    } else if (!states_at.empty()) {
      // A note from before the first states record takes that record's time, as there is nothing
      // earlier to go by.
      p.note.world_ms = states_at.front().second;
    } else {
      continue;  // no states: the whole-recording reasons say enough
    }
    in.notes.push_back(std::move(p.note));
  }
  in.finish_distance_m = target_finish ? target_finish : any_finish;
  return in;
}

// Saves `rows` in batches, clearing it.
void save_rows(ResultStore& store, std::string_view table, std::vector<Json>& rows) {
  // The writers also call this after their loop to store what is left, which may be an empty list.
  store.save(table, rows);
  rows.clear();
}

// Holds the derived results of one recording and writes them table by table. The members filled at
// the top of run() are inputs to the writers, which change none of them; a new writer can rely on
// the start, the target index and the finishes being settled.
class Analysis {
 public:
  // The store and the options are held by reference and must outlive the object; the input and the
  // rules are its own copies.
  Analysis(ResultStore& store, RecordingInput in, const RuleConfig& config, const AnalysisOptions& options)
      : store_(store), in_(std::move(in)), config_(config), options_(options) {}

  void run() {
    // Each rider's raw list is handed on and its map entry erased before the next rider is taken,
    // so the recording is not held twice in full. After the loop in_.states is empty, while
    // in_.riders stays for names and weights.
    for (auto it = in_.states.begin(); it != in_.states.end(); it = in_.states.erase(it)) {
      prepare_rider(it->first, std::move(it->second.observations), it->second.states, config_, prepared_);
    }
    // These steps build on one another: the groups need the timeline, the target index needs the
    // timeline's rider list, and find_race_start needs both the target index and the front
    // distances.
    timeline_ = bucket_states(prepared_, in_.bucket_ms, config_);
    grouping_ = group_riders(timeline_, config_);
    finishes_ = find_finishes(prepared_, timeline_, in_.finish_distance_m, in_.target_id, config_);
    quality_ = quality_intervals(prepared_, timeline_, in_.notes, in_.target_id, config_);
    target_index_ = index_of(in_.target_id);
    leader_ = front_distances(prepared_, timeline_);
    find_race_start();

    // The callback follows its table, so a listener hears of a table when its last batch has been
    // handed to the store.
    observations();
    saved("observations");
    quality();
    saved("quality_intervals");
    race_windows();
    saved("race_windows");
    participants();
    saved("participants");
    trajectories();
    saved("trajectories");
    group_snapshots();
    saved("group_snapshots");
    events();
    saved("events");
    finishes();
    saved("finishes");
    validation();
    saved("validation");
  }

 private:
  void saved(std::string_view table) {
    if (options_.on_table_saved) options_.on_table_saved(table);
  }

  // Binary search, which needs rider_ids in ascending order. The same index is used for cells,
  // ranks and prepared riders, so those have to keep that order too. Places that dereference the
  // result directly count on the rider being in the timeline.
  std::optional<std::size_t> index_of(std::optional<std::int64_t> rider) const {
    if (!rider) return std::nullopt;
    auto it = std::lower_bound(timeline_.rider_ids.begin(), timeline_.rider_ids.end(), *rider);
    if (it == timeline_.rider_ids.end() || *it != *rider) return std::nullopt;
    return static_cast<std::size_t>(it - timeline_.rider_ids.begin());
  }

  // A stored minute is a whole number of buckets: 60 at 1000 ms, but 8 at 7000 ms, which is 56
  // seconds. Buckets longer than a minute give 1, which keeps the divisions by it valid.
  std::int64_t per_minute() const { return std::max<std::int64_t>(1, 60000 / timeline_.bucket_ms); }
  // Times in the tables count from the start of the timeline, not from the world clock.
  std::int64_t t_ms(std::int64_t bucket) const { return bucket * timeline_.bucket_ms; }

  void observations() {
    std::vector<Json> rows;
    // The length of a minute as the buckets make it, 56000 ms for buckets of 7000 ms. Dividing by
    // a plain 60000 would put observations and buckets into different minutes.
    const std::int64_t minute_ms = per_minute() * timeline_.bucket_ms;
    for (std::size_t i = 0; i < prepared_.riders.size(); ++i) {
      const PreparedRider& r = prepared_.riders[i];
      std::map<std::int64_t, std::int64_t> states_per_minute;
      // With an origin of 100000 and minutes of 60000 ms, an observation at 185000 lies 85000 ms
      // in and falls into minute 1. Repeats dropped while reading are not in this count.
      for (const Observation& o : r.observations) ++states_per_minute[(o.world_ms - timeline_.origin_ms) / minute_ms];
      // A minute without observations gets no row, even if a cell in it counts as seen.
      for (const auto& [minute, states] : states_per_minute) {
        std::int64_t seen = 0, max_age = 0;
        const std::int64_t begin = minute * per_minute();
        // The last minute may be cut short by the end of the timeline.
        const std::int64_t end = std::min(timeline_.buckets, begin + per_minute());
        for (std::int64_t k = begin; k < end; ++k) {
          const Cell& c = timeline_.cells[i][static_cast<std::size_t>(k)];
          if (!c.seen()) continue;
          ++seen;
          max_age = std::max<std::int64_t>(max_age, c.age_ms);
        }
        rows.push_back(Json{{"rider_id", r.rider_id}, {"minute", minute}, {"states", states},
                            {"buckets_seen", seen}, {"max_age_ms", max_age}});
        if (rows.size() >= kSaveBatch) save_rows(store_, "observations", rows);
      }
    }
    save_rows(store_, "observations", rows);
  }

  // Intervals keep the order in which quality_intervals returned them, and the index records it. A
  // null rider_id marks an interval that is not tied to one rider.
  void quality() {
    std::vector<Json> rows;
    std::int64_t index = 0;
    for (const QualityInterval& q : quality_) {
      rows.push_back(Json{{"index", index++},
                          {"type", q.type},
                          {"rider_id", q.rider_id ? Json(*q.rider_id) : Json(nullptr)},
                          {"start_t_ms", q.start_ms},
                          {"end_t_ms", q.end_ms},
                          {"duration_s", rounded(static_cast<double>(q.end_ms - q.start_ms) / 1000.0, 1)},
                          {"detail", q.detail}});
    }
    save_rows(store_, "quality_intervals", rows);
  }

  // The distance of the target (or the leader) in bucket k.
  double reference_distance(std::int64_t k) const {
    // May be NaN in a bucket where the target was not seen; callers have to test for it. The
    // leader is used when there is no target or the target does not occur in the timeline.
    if (target_index_) return timeline_.cells[*target_index_][static_cast<std::size_t>(k)].distance_m;
    return leader_[static_cast<std::size_t>(k)];
  }

  void race_windows() {
    std::vector<Json> rows;
    // The end is the time of the last bucket, not the moment after it: 10 buckets of 1000 ms end
    // at 9000. An empty timeline ends at 0.
    const std::int64_t end = timeline_.buckets > 0 ? t_ms(timeline_.buckets - 1) : 0;
    rows.push_back(Json{{"type", "recording"},
                        {"start_t_ms", 0},
                        {"end_t_ms", end},
                        {"origin_world_time_ms", timeline_.origin_ms},
                        {"bucket_ms", timeline_.bucket_ms},
                        {"buckets", timeline_.buckets},
                        {"label", in_.label},
                        {"started_at", in_.started_at.empty() ? Json(nullptr) : Json(in_.started_at)},
                        {"route_id", in_.route_id ? Json(*in_.route_id) : Json(nullptr)},
                        {"world_id", in_.world_id ? Json(*in_.world_id) : Json(nullptr)},
                        {"information", information_json()},
                        {"determined_by", "first_and_last_player_state"}});
    const char* who = target_index_ ? "target" : "leader";
    const std::optional<std::int64_t> first_zero = first_zero_, start = start_;
    // Written when a stretch at zero came before the movement; a recording that began on the road
    // has no pen row.
    if (first_zero && start && *first_zero < *start) {
      rows.push_back(Json{{"type", "pen"},
                          {"start_t_ms", t_ms(*first_zero)},
                          {"end_t_ms", t_ms(*start)},
                          {"determined_by", std::string(who) + "_event_distance_zero_before_start"}});
    }
    if (start) {
      std::int64_t race_end = end;
      std::string end_how = "end_of_recording";
      // Other bases carry no finish window, and the race then runs to the end of the recording.
      if (finishes_.basis == "finish_line") {
        std::optional<double> first, last;
        for (const FinishLine& f : finishes_.lines) {
          if (!f.time_ms) continue;
          // First and last are taken by position, so the window is right as long as the lines
          // stand in finishing order; lines without a time are passed over.
          if (!first) first = f.time_ms;
          last = f.time_ms;
        }
        if (first) {
          rows.push_back(Json{{"type", "finish"},
                              {"start_t_ms", static_cast<std::int64_t>(std::llround(*first))},
                              {"end_t_ms", static_cast<std::int64_t>(std::llround(*last))},
                              {"finish_distance_m", rounded(in_.finish_distance_m, 2)},
                              {"determined_by", "finish_line_crossings"}});
          // The race ends with the last timed rider, so the riding on after the finish is left out
          // of the race window.
          race_end = static_cast<std::int64_t>(std::llround(*last));
          end_how = "last_finish";
        }
      }
      // find_race_start records a zero only before the first movement, so a start without one
      // means that the first distance seen was already above zero.
      const bool under_way = !first_zero || *first_zero > *start;
      rows.push_back(Json{{"type", "race"},
                          {"start_t_ms", t_ms(*start)},
                          {"end_t_ms", race_end},
                          {"determined_by", (under_way ? std::string("recording_began_after_the_start")
                                                       : std::string(who) + "_event_distance_grows") +
                                                "; " + end_how}});
    } else if (first_zero) {
      // The distance never left zero, so the pen runs to the end and there is no race row.
      rows.push_back(Json{{"type", "pen"},
                          {"start_t_ms", t_ms(*first_zero)},
                          {"end_t_ms", end},
                          {"determined_by", std::string(who) + "_event_distance_zero_until_end_of_recording"}});
    }
    save_rows(store_, "race_windows", rows);
  }

  Json information_json() const {
    // An explicit object, so that a recording without such diagnostics stores {} and not null.
    Json out = Json::object();
    for (const auto& [category, count] : in_.information) out[category] = count;
    return out;
  }

  // The race's start: the first bucket in which the target (or the leader)
  // has moved on from a distance of zero; the pen is the stretch at zero
  // before it. A recording that began with the race under way starts at
  // its first seen bucket.
  void find_race_start() {
    bool began_moving = false;
    for (std::int64_t k = 0; k < timeline_.buckets; ++k) {
      const double d = reference_distance(k);
      // A bucket without a distance says nothing about standing or moving.
      if (std::isnan(d)) continue;
      if (d <= 0) {
        // For distances of none, 0, 0, 5, 0, 9 the first zero is bucket 1 and the start is bucket
        // 3; the zero in bucket 4 comes after the movement and is ignored.
        if (!first_zero_ && !began_moving) first_zero_ = k;
      } else if (!began_moving) {
        began_moving = true;
        start_ = k;
      }
    }
  }

  // The last bucket of rider i's race: its crossing, else its last seen one.
  std::int64_t race_end_bucket(std::size_t i) const {
    if (const FinishLine* f = line_of(timeline_.rider_ids[i]); f && f->time_ms) {
      // Rounded up so that the stretch reaches the crossing: 61200 ms in buckets of 1000 ms gives
      // bucket 62. The cap keeps the result a valid index when the crossing lies in the last
      // bucket.
      return std::min<std::int64_t>(timeline_.buckets - 1,
                                    static_cast<std::int64_t>(std::ceil(*f->time_ms / static_cast<double>(timeline_.bucket_ms))));
    }
    for (std::int64_t k = timeline_.buckets - 1; k >= 0; --k) {
      if (timeline_.cells[i][static_cast<std::size_t>(k)].seen()) return k;
    }
    // A rider without a seen bucket gets -1, which lies before any start.
    return -1;
  }

  // The pointer leads into finishes_.lines, which is not changed once run() has filled it. Null
  // means that the rider has no line in the result.
  const FinishLine* line_of(std::int64_t rider) const {
    for (const FinishLine& f : finishes_.lines) {
      if (f.rider_id == rider) return &f;
    }
    return nullptr;
  }

  // Both the participants and the finishes tables take their race figures from here, so the two
  // agree on where a rider's race begins and ends.
  Json figures_json(std::size_t i, std::optional<double> weight) const {
    // Without a known start the figures begin at bucket 0, and excluded_before_t_ms is then null,
    // as it is when the race starts in bucket 0.
    const std::int64_t first = start_.value_or(0);
    const RaceFigures f =
        race_figures(timeline_.cells[i], prepared_.riders[i].observations, timeline_, first, race_end_bucket(i));
    auto per_kg = [&](const std::optional<double>& w) -> Json {
      // Needs both the power and the weight: 250 W at 70 kg gives 3.57, and a missing one of the
      // two gives null.
      return w && weight ? rounded(*w / *weight, 2) : Json(nullptr);
    };
    return Json{{"start_t_ms", f.start_t_ms},
                {"end_t_ms", f.end_t_ms},
                {"duration_s", rounded(static_cast<double>(f.end_t_ms - f.start_t_ms) / 1000.0, 1)},
                {"excluded_before_t_ms", first > 0 ? Json(t_ms(first)) : Json(nullptr)},
                {"seen_share", rounded(f.seen_share, 3)},
                {"distance_m", rounded(f.distance_m, 1)},
                {"average_speed_kph", rounded(f.average_speed_kph, 1)},
                {"average_power_w", rounded(f.average_power_w, 1)},
                {"average_w_per_kg", per_kg(f.average_power_w)},
                {"normalized_power_w", rounded(f.normalized_power_w, 1)},
                {"max_power_w", rounded(f.max_power_w, 0)},
                {"kilojoules", rounded(f.kilojoules, 1)},
                {"average_heart_rate", rounded(f.average_heart_rate, 0)},
                {"max_heart_rate", rounded(f.max_heart_rate, 0)},
                {"average_cadence", rounded(f.average_cadence, 0)},
                {"power_curve", curve_json(f.power_curve, weight)}};
  }

  // The time between rider `ahead` passing `distance` and rider i being
  // there in bucket k.
  std::optional<double> time_behind(std::size_t ahead, std::size_t i, std::int64_t k) const {
    const Cell& c = timeline_.cells[i][static_cast<std::size_t>(k)];
    if (!c.seen()) return std::nullopt;
    const auto passed = passing_time(prepared_.riders[ahead].observations, c.distance_m, timeline_.origin_ms, config_);
    if (!passed) return std::nullopt;
    // In milliseconds: a rider at 5000 m in the bucket at 90000 ms, where the other passed at
    // 84500, is 5500 behind. An unseen rider or an unknown passing gives no value, not zero.
    return static_cast<double>(t_ms(k)) - *passed;
  }

  Json curve_json(const std::vector<std::optional<double>>& curve, std::optional<double> weight) const {
    Json out = Json::array();
    // The position in the curve selects the duration, so a curve must not have more entries than
    // kCurveDurations.
    for (std::size_t d = 0; d < curve.size(); ++d) {
      out.push_back(Json{{"duration_s", kCurveDurations[d]},
                         {"power_w", rounded(curve[d], 0)},
                         {"w_per_kg", curve[d] && weight ? rounded(*curve[d] / *weight, 2) : Json(nullptr)}});
    }
    return out;
  }

  // Searches backwards for the last bucket with a rank; rank 0 means not in a group there. The
  // bucket is written to the caller's variable when a rank was found and is otherwise left as it
  // was.
  std::uint16_t last_rank(std::size_t i, std::int64_t* bucket = nullptr) const {
    for (std::int64_t k = timeline_.buckets - 1; k >= 0; --k) {
      const std::uint16_t r = grouping_.rank[i][static_cast<std::size_t>(k)];
      if (r != 0) {
        if (bucket) *bucket = k;
        return r;
      }
    }
    return 0;
  }

  // The other riders of rider i's final group. Riders are seen at their own
  // moments, so the last bucket in which i is ranked may hold few of them or
  // none; each other rider counts by the last bucket, within the minute up
  // to i's last ranked one, in which both were ranked: a member when they
  // shared a group there.
  std::vector<std::size_t> final_group_of(std::size_t i) const {
    std::vector<std::size_t> out;
    std::int64_t last = 0;
    if (last_rank(i, &last) == 0) return out;
    // With 60 buckets to the minute and a last ranked bucket of 130 the search goes back to bucket
    // 71, which makes 60 buckets with both ends counted.
    const std::int64_t first = std::max<std::int64_t>(0, last - per_minute() + 1);
    for (std::size_t j = 0; j < prepared_.riders.size(); ++j) {
      if (j == i) continue;
      for (std::int64_t k = last; k >= first; --k) {
        const std::uint16_t own = grouping_.rank[i][static_cast<std::size_t>(k)];
        const std::uint16_t other = grouping_.rank[j][static_cast<std::size_t>(k)];
        // A bucket in which one of the two has no rank decides nothing, so the search goes on to
        // an earlier one.
        if (own == 0 || other == 0) continue;
        if (own == other) out.push_back(j);
        // The latest bucket with both ranked settles it: a rider who shared the group half a
        // minute earlier but has another rank now is not a member.
        break;
      }
    }
    return out;
  }

  // The time between the rearmost rider of the group ahead of rider i's
  // final group passing i's distance and i being there, in i's last ranked
  // bucket; none when i led or the group ahead was not seen passing.
  std::optional<double> gap_to_group_ahead(std::size_t i) const {
    std::int64_t last = 0;
    const std::uint16_t rank = last_rank(i, &last);
    // Covers both the leading group, rank 1, and a rider who was never ranked, rank 0.
    if (rank <= 1) return std::nullopt;
    std::optional<std::size_t> back;
    for (std::size_t j = 0; j < timeline_.cells.size(); ++j) {
      if (grouping_.rank[j][static_cast<std::size_t>(last)] != rank - 1) continue;
      const double d = timeline_.cells[j][static_cast<std::size_t>(last)].distance_m;
      // Keeps the smallest distance among the group ahead, which is its rearmost rider in that
      // bucket.
      if (!back || d < timeline_.cells[*back][static_cast<std::size_t>(last)].distance_m) back = j;
    }
    if (!back) return std::nullopt;
    const auto gap = time_behind(*back, i, last);
    return gap ? std::optional<double>(*gap / 1000.0) : std::nullopt;
  }

  // Writes one row per rider, with extra members in the target's row: the gap to the group ahead,
  // the riders of the final group, and the median power curve of those riders.
  void participants() {
    std::vector<Json> rows;
    // At least 1, because the observed share divides by it.
    const std::int64_t buckets = std::max<std::int64_t>(1, timeline_.buckets);
    std::vector<std::vector<std::optional<double>>> curves(prepared_.riders.size());
    // Worked out for the whole field beforehand, since the target's row needs the curves of group
    // members who may come after it in the list.
    std::vector<std::vector<std::optional<double>>> race_curves(prepared_.riders.size());
    for (std::size_t i = 0; i < prepared_.riders.size(); ++i) {
      // This curve covers the whole recording, warm-up and riding after the finish included; the
      // one below covers the rider's race.
      curves[i] = power_curve(timeline_.cells[i], timeline_.bucket_ms);
      race_curves[i] = race_figures(timeline_.cells[i], prepared_.riders[i].observations, timeline_, start_.value_or(0),
                                    race_end_bucket(i))
                           .power_curve;
    }
    for (std::size_t i = 0; i < prepared_.riders.size(); ++i) {
      const PreparedRider& r = prepared_.riders[i];
      const RiderInfo& info = in_.riders[r.rider_id];
      double power = 0, speed = 0;
      std::int64_t powers = 0, speeds = 0, seen = 0;
      for (const Observation& o : r.observations) {
        // A plain mean over the observations that carry a value, not weighted by time. Missing
        // values are left out of both the sum and the count, and a count of zero later gives null
        // instead of a division by zero.
        if (!std::isnan(o.power_w)) power += o.power_w, ++powers;
        if (!std::isnan(o.speed_kph)) speed += o.speed_kph, ++speeds;
      }
      for (const Cell& c : timeline_.cells[i]) seen += c.seen() ? 1 : 0;
      const bool is_target = target_index_ && *target_index_ == i;
      Json row{{"rider_id", r.rider_id},
               {"name", info.name ? Json(*info.name) : Json(nullptr)},
               {"weight_kg", rounded(info.weight_kg, 1)},
               {"event_subgroup_id", info.event_subgroup_id ? Json(*info.event_subgroup_id) : Json(nullptr)},
               {"is_target", is_target},
               {"states", r.states},
               {"first_t_ms", r.observations.empty() ? Json(nullptr) : Json(r.observations.front().world_ms - timeline_.origin_ms)},
               {"last_t_ms", r.observations.empty() ? Json(nullptr) : Json(r.observations.back().world_ms - timeline_.origin_ms)},
               {"observed_share", rounded(static_cast<double>(seen) / static_cast<double>(buckets), 3)},
               {"average_power_w", powers ? rounded(power / static_cast<double>(powers), 1) : Json(nullptr)},
               {"average_speed_kph", speeds ? rounded(speed / static_cast<double>(speeds), 1) : Json(nullptr)},
               {"final_group", last_rank(i) ? Json(last_rank(i)) : Json(nullptr)},
               {"power_curve", curve_json(curves[i], info.weight_kg)},
               {"race", figures_json(i, info.weight_kg)}};
      // Riders without a finish line get no placement member at all, which differs from a
      // placement with null values.
      if (const FinishLine* f = line_of(r.rider_id)) {
        row["placement"] = Json{{"rank", f->rank},
                                {"rank_min", f->rank_min},
                                {"rank_max", f->rank_max},
                                {"field", static_cast<std::int64_t>(finishes_.lines.size())},
                                {"basis", f->basis},
                                {"gap_to_first_s", rounded(f->gap_s, 1)},
                                {"gap_to_first_m", rounded(f->gap_m, 1)}};
      }
      if (is_target) {
        row["gap_to_group_ahead_s"] = rounded(gap_to_group_ahead(i), 1);
        std::vector<std::int64_t> members;
        std::vector<std::size_t> member_index;
        for (std::size_t j : final_group_of(i)) {
          members.push_back(prepared_.riders[j].rider_id);
          member_index.push_back(j);
        }
        Json group = Json::array();
        for (std::size_t d = 0; d < std::size(kCurveDurations); ++d) {
          std::vector<double> watts, per_kg;
          for (std::size_t j : member_index) {
            // A member whose race was too short for this duration, or who has no power there, is
            // left out of the median.
            if (race_curves[j].size() <= d || !race_curves[j][d]) continue;
            watts.push_back(*race_curves[j][d]);
            const RiderInfo& other = in_.riders[prepared_.riders[j].rider_id];
            // The ratio is formed per rider before the median is taken, and riders without a
            // weight are missing from it. The stored rider count therefore goes with the watts and
            // may be larger than the number behind w_per_kg.
            if (other.weight_kg) per_kg.push_back(*race_curves[j][d] / *other.weight_kg);
          }
          group.push_back(Json{{"duration_s", kCurveDurations[d]},
                               {"power_w", rounded(median(watts), 0)},
                               {"w_per_kg", rounded(median(per_kg), 2)},
                               {"riders", static_cast<std::int64_t>(watts.size())}});
        }
        row["final_group_riders"] = ids(members);
        row["group_power_curve"] = std::move(group);
      }
      rows.push_back(std::move(row));
    }
    save_rows(store_, "participants", rows);
  }

  // Writes one row per rider and minute, with parallel arrays holding one entry per bucket. Entry
  // n belongs to bucket first_bucket + n, and check_stored_finish_order rebuilds times from
  // exactly this, so no bucket may be skipped in an array.
  void trajectories() {
    std::vector<Json> rows;
    // Rounded up, so a started minute counts: 125 buckets at 60 to the minute give 3.
    const std::int64_t minutes = (timeline_.buckets + per_minute() - 1) / per_minute();
    for (std::size_t i = 0; i < timeline_.rider_ids.size(); ++i) {
      const bool is_target = target_index_ && *target_index_ == i;
      const auto& cells = timeline_.cells[i];
      const auto& obs = prepared_.riders[i].observations;
      bool has_heart_rate = false;
      // A rider without a single heart rate gets no heart_rate member, which saves an array of
      // nulls in each of the rows.
      for (const Observation& o : obs) has_heart_rate |= o.heart_rate > 0;
      // It moves forwards only, across the minutes as well, so the observations have to be in time
      // order; after a skipped minute the loop below catches up.
      std::size_t cursor = 0;  // first observation at or after the bucket's time
      for (std::int64_t m = 0; m < minutes; ++m) {
        const std::int64_t begin = m * per_minute();
        const std::int64_t end = std::min(timeline_.buckets, begin + per_minute());
        bool any = false;
        for (std::int64_t k = begin; k < end && !any; ++k) any = cells[static_cast<std::size_t>(k)].seen();
        // A minute in which the rider was not seen gets no row, so minutes can be missing between
        // two rows.
        if (!any) continue;
        Json distance = Json::array(), behind = Json::array(), speed = Json::array(), power = Json::array(),
             group = Json::array(), ahead_gap = Json::array(), behind_gap = Json::array(), heart = Json::array();
        for (std::int64_t k = begin; k < end; ++k) {
          const Cell& c = cells[static_cast<std::size_t>(k)];
          const std::int64_t world = timeline_.time_of(k);
          while (cursor < obs.size() && obs[cursor].world_ms < world) ++cursor;
          if (has_heart_rate) {
            // The heart rate of the nearer observation of a seen bucket.
            const Observation* nearest = nullptr;
            if (c.seen()) {
              const Observation* a = cursor > 0 ? &obs[cursor - 1] : nullptr;
              const Observation* b = cursor < obs.size() ? &obs[cursor] : nullptr;
              // For a bucket at 10000 with observations at 9700 and 10400 the earlier one is 300
              // ms away and is taken. On a tie the earlier one wins too, and at either end of the
              // list the one that exists is used.
              nearest = a && (!b || world - a->world_ms <= b->world_ms - world) ? a : b;
            }
            heart.push_back(nearest && nearest->heart_rate > 0 ? Json(static_cast<std::int64_t>(nearest->heart_rate)) : Json(nullptr));
          }
          if (!c.seen()) {
            // Nulls keep the arrays aligned with the buckets. The heart rate is not in this list
            // because its null was pushed just above.
            for (Json* a : {&distance, &behind, &speed, &power, &group}) a->push_back(nullptr);
            if (is_target) ahead_gap.push_back(nullptr), behind_gap.push_back(nullptr);
            continue;
          }
          distance.push_back(rounded(c.distance_m, 1));
          // Open where the front is (see front_distances).
          behind.push_back(rounded(leader_[static_cast<std::size_t>(k)] - c.distance_m, 1));
          speed.push_back(rounded(c.speed_kph, 1));
          power.push_back(rounded(c.power_w, 0));
          // A 0 here means seen but in no group, while null means not seen.
          group.push_back(grouping_.rank[i][static_cast<std::size_t>(k)]);
          if (is_target) {
            double nearest_ahead = kNoValue, nearest_behind = kNoValue;
            for (std::size_t j = 0; j < timeline_.cells.size(); ++j) {
              if (j == i) continue;
              const Cell& o = timeline_.cells[j][static_cast<std::size_t>(k)];
              if (!o.seen()) continue;
              const double gap = o.distance_m - c.distance_m;
              // Riders at the same distance are split by id, the lower one counting as ahead, so
              // two level riders show up as ahead and behind of one another and not both as ahead.
              if (gap > 0 || (gap == 0 && timeline_.rider_ids[j] < timeline_.rider_ids[i])) {
                // With the target at 1000 m and others at 1012, 1030 and 995, the gaps become 12
                // ahead and 5 behind. A side without a rider stays NaN and is stored as null.
                if (std::isnan(nearest_ahead) || gap < nearest_ahead) nearest_ahead = gap;
              } else if (std::isnan(nearest_behind) || -gap < nearest_behind) {
                nearest_behind = -gap;
              }
            }
            ahead_gap.push_back(rounded(nearest_ahead, 1));
            behind_gap.push_back(rounded(nearest_behind, 1));
          }
        }
        Json row{{"rider_id", timeline_.rider_ids[i]}, {"minute", m},          {"first_bucket", begin},
                 {"distance_m", std::move(distance)},  {"behind_leader_m", std::move(behind)},
                 {"speed_kph", std::move(speed)},      {"power_w", std::move(power)},
                 {"group", std::move(group)}};
        if (has_heart_rate) row["heart_rate"] = std::move(heart);
        if (is_target) {
          row["gap_ahead_m"] = std::move(ahead_gap);
          row["gap_behind_m"] = std::move(behind_gap);
        }
        rows.push_back(std::move(row));
        if (rows.size() >= kSaveBatch) save_rows(store_, "trajectories", rows);
      }
    }
    save_rows(store_, "trajectories", rows);
  }

  Json groups_at(std::int64_t k) const {
    // The map sorts by rank, so the loop below meets the groups from the front of the race to the
    // back, as the gaps need.
    std::map<std::uint16_t, std::vector<std::pair<double, std::int64_t>>> groups;
    for (std::size_t i = 0; i < timeline_.rider_ids.size(); ++i) {
      const std::uint16_t r = grouping_.rank[i][static_cast<std::size_t>(k)];
      if (r != 0) groups[r].emplace_back(timeline_.cells[i][static_cast<std::size_t>(k)].distance_m, timeline_.rider_ids[i]);
    }
    Json out = Json::array();
    double previous_back = kNoValue;
    std::optional<std::size_t> previous_back_index;
    for (auto& [rank, members] : groups) {
      // Furthest first, with equal distances ordered by id so that the stored list does not depend
      // on chance.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      std::vector<std::int64_t> riders;
      for (const auto& m : members) riders.push_back(m.second);
      const double front = members.front().first;
      Json gap = nullptr, gap_s = nullptr;
      // Not set while the first group is handled, which therefore has null gaps. Afterwards
      // previous_back_index is filled as well, which makes the dereference below valid.
      if (!std::isnan(previous_back)) {
        // From the back of the group ahead to the front of this one: 5000 m and 4960 m give 40.
        gap = rounded(previous_back - front, 1);
        // In time: since the rearmost rider of the group ahead passed here.
        const auto behind = time_behind(*previous_back_index, *index_of(riders.front()), k);
        if (behind) gap_s = rounded(*behind / 1000.0, 1);
      }
      // Replaced after the time gap has been worked out; any earlier and the group would be
      // measured against its own last rider.
      previous_back_index = index_of(members.back().second);
      out.push_back(Json{{"rank", rank},
                         {"riders", ids(riders)},
                         {"size", static_cast<std::int64_t>(riders.size())},
                         {"front_distance_m", rounded(front, 1)},
                         {"back_distance_m", rounded(members.back().first, 1)},
                         {"gap_to_ahead_m", gap},
                         {"gap_to_ahead_s", gap_s}});
      previous_back = members.back().first;
    }
    return out;
  }

  Json snapshot(std::int64_t k) const {
    return Json{{"minute", k / per_minute()},
                {"bucket", k},
                {"t_ms", t_ms(k)},
                {"leader_distance_m", rounded(leader_[static_cast<std::size_t>(k)], 1)},
                {"groups", groups_at(k)}};
  }

  void group_snapshots() {
    std::vector<Json> rows;
    // One snapshot at the first bucket of each minute.
    for (std::int64_t k = 0; k < timeline_.buckets; k += per_minute()) {
      rows.push_back(snapshot(k));
      if (rows.size() >= kSaveBatch) save_rows(store_, "group_snapshots", rows);
    }
    const std::int64_t last = timeline_.buckets - 1;
    // Adds the closing state when the loop did not reach it: 125 buckets give 0, 60, 120 and then
    // 124, while 121 buckets end on 120 and need no more. An empty timeline has a last bucket of
    // -1 and is left out too.
    if (last > 0 && last % per_minute() != 0) {
      rows.push_back(snapshot(last));
    }
    save_rows(store_, "group_snapshots", rows);
  }

  // Whether a group change not involving the target happened within
  // kNearTargetM of it (either part), at its confirmation.
  bool near_target(const GroupEvent& e) const {
    if (!target_index_) return false;
    const std::size_t k = static_cast<std::size_t>(e.confirmed_bucket);
    const Cell& own = timeline_.cells[*target_index_][k];
    // Without a position for the target at that moment there is no distance to judge by, and the
    // change is stored as "far".
    if (!own.seen()) return false;
    for (const auto* list : {&e.riders, &e.group}) {
      for (std::int64_t id : *list) {
        const Cell& c = timeline_.cells[*index_of(id)][k];
        if (c.seen() && std::fabs(c.distance_m - own.distance_m) <= kNearTargetM) return true;
      }
    }
    return false;
  }

  // Writes three series under one running index: the target's story, the group changes of the
  // field, and the crossings. The scope member sets the story apart from the field's changes;
  // finish rows have none.
  void events() {
    std::vector<Json> rows;
    std::int64_t index = 0;
    // Without a target the smallest integer is compared instead, so involves_target comes out
    // false unless a rider has that very id.
    const std::int64_t target = in_.target_id.value_or(std::numeric_limits<std::int64_t>::min());
    // The target's own story: the changes of its group.
    if (target_index_) {
      // The groups of the start itself settle first: the story begins with
      // the group the target rides in once the confirmation time has passed.
      const std::int64_t settled = start_.value_or(0) + (kConfirmationMs + timeline_.bucket_ms - 1) / timeline_.bucket_ms;
      for (const GroupChange& c : target_group_changes(timeline_, grouping_, *target_index_, settled)) {
        // The gap: to the nearest of the riders who went, at the confirmation.
        const std::int64_t k = c.confirmed_bucket;
        const Cell& own = timeline_.cells[*target_index_][static_cast<std::size_t>(k)];
        std::optional<std::size_t> nearest;
        for (std::int64_t id : c.riders) {
          const std::size_t j = *index_of(id);
          const Cell& other = timeline_.cells[j][static_cast<std::size_t>(k)];
          // If the target itself was not seen in this bucket no rider qualifies, and both gaps
          // stay null.
          if (!other.seen() || !own.seen()) continue;
          if (!nearest || std::fabs(other.distance_m - own.distance_m) <
                              std::fabs(timeline_.cells[*nearest][static_cast<std::size_t>(k)].distance_m - own.distance_m)) {
            nearest = j;
          }
        }
        std::optional<double> gap_m, gap_s;
        if (nearest) {
          const double d = timeline_.cells[*nearest][static_cast<std::size_t>(k)].distance_m;
          gap_m = std::fabs(d - own.distance_m);
          // The rider in front passes a spot first, so the time is measured for whichever of the
          // two is behind, and the gap in seconds does not turn negative merely because the target
          // leads.
          const auto behind = d > own.distance_m ? time_behind(*nearest, *target_index_, k)
                                                 : time_behind(*target_index_, *nearest, k);
          if (behind) gap_s = *behind / 1000.0;
        }
        rows.push_back(Json{{"index", index++},
                            {"type", c.type},
                            {"t_ms", t_ms(c.start_bucket)},
                            {"confirmed_t_ms", t_ms(c.confirmed_bucket)},
                            {"riders", ids(c.riders)},
                            {"group_size", static_cast<std::int64_t>(c.group_size)},
                            {"gap_m", rounded(gap_m, 1)},
                            {"gap_s", rounded(gap_s, 1)},
                            {"involves_target", true},
                            {"scope", "story"}});
      }
    }
    // The field's changes in the order in which they happened.
    std::vector<const GroupEvent*> field;
    field.reserve(grouping_.events.size());
    // Pointers into grouping_.events, which must not change while this list is in use; sorting
    // them leaves the original order intact for validation.
    for (const GroupEvent& e : grouping_.events) field.push_back(&e);
    // Stable, so changes that start in the same bucket keep the order in which the grouping
    // reported them.
    std::stable_sort(field.begin(), field.end(),
                     [](const GroupEvent* a, const GroupEvent* b) { return a->start_bucket < b->start_bucket; });
    for (const GroupEvent* ep : field) {
      const GroupEvent& e = *ep;
      // In the pen everyone stands at the line: nothing there is a group change.
      if (start_ && e.onset_bucket < *start_) continue;
      // True when the target is on either side of the change, among those who moved or in the
      // group they left or joined.
      const bool involves = std::find(e.riders.begin(), e.riders.end(), target) != e.riders.end() ||
                            std::find(e.group.begin(), e.group.end(), target) != e.group.end();
      // In time: from the rider just ahead passing the spot of the front
      // rider of the part that moved to that rider being there.
      std::optional<double> gap_s;
      // front() and back() need a rider to return, so a change with an empty side has no time gap.
      if (!e.riders.empty() && !e.group.empty()) {
        const auto behind = time_behind(*index_of(e.group.back()), *index_of(e.riders.front()), e.confirmed_bucket);
        if (behind) gap_s = *behind / 1000.0;
      }
      rows.push_back(Json{{"index", index++},
                          {"type", e.type},
                          {"t_ms", t_ms(e.start_bucket)},
                          {"confirmed_t_ms", t_ms(e.confirmed_bucket)},
                          {"riders", ids(e.riders)},
                          {"group", ids(e.group)},
                          {"gap_m", rounded(e.gap_m, 1)},
                          {"gap_s", rounded(gap_s, 1)},
                          {"involves_target", involves},
                          {"scope", involves ? "target" : near_target(e) ? "near" : "far"}});
      if (rows.size() >= kSaveBatch) save_rows(store_, "events", rows);
    }
    for (const FinishLine& f : finishes_.lines) {
      // Lines placed on another basis, or without a crossing time, are not events; they appear in
      // the finishes table alone.
      if (finishes_.basis != "finish_line" || !f.time_ms) continue;
      // The gap keeps milliseconds here, while the finishes table rounds it to a tenth of a
      // second.
      rows.push_back(Json{{"index", index++},
                          {"type", "finish"},
                          {"t_ms", rounded(*f.time_ms, 0)},
                          {"riders", Json::array({f.rider_id})},
                          {"rank", f.rank},
                          {"gap_s", rounded(f.gap_s, 3)},
                          {"involves_target", f.rider_id == target}});
    }
    save_rows(store_, "events", rows);
  }

  void finishes() {
    std::vector<Json> rows;
    for (const FinishLine& f : finishes_.lines) {
      // Every line's rider has to be in the timeline for this to hold.
      const auto i = *index_of(f.rider_id);
      const RiderInfo& info = in_.riders[f.rider_id];
      // Average power over the rider's race.
      const Json race = figures_json(i, info.weight_kg);
      rows.push_back(Json{{"rank", f.rank},
                          {"rank_min", f.rank_min},
                          {"rank_max", f.rank_max},
                          {"rider_id", f.rider_id},
                          {"basis", f.basis},
                          {"end_t_ms", finishes_.end_t_ms},
                          {"last_seen_t_ms", f.last_seen_t_ms ? Json(*f.last_seen_t_ms) : Json(nullptr)},
                          {"time_ms", rounded(f.time_ms, 0)},
                          {"method", f.method.empty() ? Json(nullptr) : Json(f.method)},
                          {"reason", f.reason.empty() ? Json(nullptr) : Json(f.reason)},
                          {"distance_m", rounded(f.distance_m, 1)},
                          {"distance_max_m", rounded(f.distance_max_m, 1)},
                          {"gap_s", rounded(f.gap_s, 1)},
                          {"gap_m", rounded(f.gap_m, 1)},
                          {"gap_ahead_s", rounded(f.gap_ahead_s, 1)},
                          {"average_power_w", race["average_power_w"].is_number() ? rounded(race["average_power_w"].get<double>(), 0) : Json(nullptr)},
                          {"w_per_kg", race["average_w_per_kg"]}});
    }
    save_rows(store_, "finishes", rows);
  }

  void validation() {
    std::vector<Json> rows;
    std::int64_t index = 0;
    // The checks run on the derived data in memory; check_stored_finish_order does its work from
    // the stored tables instead.
    for (const Check& c : validate(prepared_, timeline_, grouping_, finishes_, in_.target_id, config_)) {
      rows.push_back(Json{{"index", index++}, {"check", c.check}, {"outcome", c.outcome}, {"detail", c.detail}});
    }
    save_rows(store_, "validation", rows);
  }

  ResultStore& store_;
  RecordingInput in_;
  RuleConfig config_;
  const AnalysisOptions& options_;
  // Everything from here down is filled at the top of run() and read by the writers.
  PreparedStates prepared_;
  Timeline timeline_;
  Grouping grouping_;
  FinishResult finishes_;
  std::vector<QualityInterval> quality_;
  // Empty when the session names no target, and also when the target never appears in the
  // timeline; the leader then takes its place as reference.
  std::optional<std::size_t> target_index_;
  std::vector<double> leader_;
  // Bucket numbers, not times. Without a start_ no race window is written, and the rider figures
  // begin at bucket 0.
  std::optional<std::int64_t> first_zero_, start_;
};

}  // namespace

// Reads nothing but the analysis itself: it rebuilds how far and how late each rider was seen from
// the trajectories, and counts where the stored finishing order disagrees with that. The recording
// is not needed.
StoredCheck check_stored_finish_order(const fs::path& folder) {
  const Json summary = inspect_analysis(folder);
  StoredCheck out;
  out.algorithm_version = summary["run"].value("algorithm_version", "");
  std::int64_t bucket_ms = 1000, buckets = 0;
  std::optional<double> finish_distance;
  for (const Json& w : summary["race_windows"]) {
    if (w.value("type", "") == "recording") {
      // A missing length falls back to 1000 ms, and the lower bound keeps the times computed from
      // it from collapsing to zero.
      bucket_ms = std::max<std::int64_t>(1, w.value("bucket_ms", std::int64_t{1000}));
      buckets = w.value("buckets", std::int64_t{0});
    }
    // The finish window is written when crossings were timed, so without them the check runs with
    // no finish distance.
    if (w.value("type", "") == "finish" && w.contains("finish_distance_m") && w["finish_distance_m"].is_number()) {
      finish_distance = w["finish_distance_m"].get<double>();
    }
  }
  const fs::path file = fs::is_directory(folder) ? folder / ANALYSIS_FILE_NAME : folder;
  Connection db(read_only_uri(fs::absolute(file)), OpenMode::kReadOnlyUri);
  std::map<std::int64_t, Track> tracks;
  double fastest = 0;
  {
    // No order is asked for: a rider's rows from different minutes are merged by maximum, which
    // gives the same track in whatever order they arrive.
    Statement rows = db.prepare("SELECT payload FROM trajectories");
    while (rows.step()) {
      const Json t = Json::parse(rows.column_text(0));
      const std::int64_t id = t.value("rider_id", std::int64_t{0});
      const std::int64_t first = t.value("first_bucket", std::int64_t{0});
      Track& track = tracks[id];
      track.rider_id = id;
      const Json& distance = t["distance_m"];
      for (std::size_t i = 0; distance.is_array() && i < distance.size(); ++i) {
        // Null marks a bucket in which the rider was not seen, so it must not extend the track.
        if (!distance[i].is_number()) continue;
        const double d = distance[i].get<double>();
        // A track without a distance is NaN, and nothing compares greater than that, hence the
        // separate test for the first value.
        if (std::isnan(track.furthest_m) || d > track.furthest_m) track.furthest_m = d;
        // Entry 5 of a row that begins at bucket 120 belongs to bucket 125, which is 125000 ms at
        // 1000 ms a bucket.
        track.last_seen_t_ms = std::max(track.last_seen_t_ms, (first + static_cast<std::int64_t>(i)) * bucket_ms);
      }
      if (t.contains("speed_kph") && t["speed_kph"].is_array()) {
        for (const Json& v : t["speed_kph"]) {
          // From km/h to metres per second: 36 becomes 10. The highest speed of the whole field is
          // kept, not one per rider.
          if (v.is_number()) fastest = std::max(fastest, v.get<double>() / 3.6);
        }
      }
    }
  }
  std::vector<std::pair<std::int64_t, ShownLine>> lines;
  {
    Statement rows = db.prepare("SELECT payload FROM finishes");
    while (rows.step()) {
      const Json f = Json::parse(rows.column_text(0));
      ShownLine line;
      line.rider_id = f.value("rider_id", std::int64_t{0});
      // A rider placed without a timed crossing keeps the line's default, so the comparison can
      // tell the two kinds apart.
      if (f.contains("time_ms") && f["time_ms"].is_number()) line.time_ms = f["time_ms"].get<double>();
      lines.emplace_back(f.value("rank", std::int64_t{0}), line);
    }
  }
  // Without a stored order there is nothing to contradict, which is reported as its own outcome
  // and not as passed.
  if (lines.empty()) {
    out.outcome = "not_applicable";
    return out;
  }
  // The rows come back in no promised order, and the comparison needs them by rank.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ShownLine> shown;
  for (const auto& [rank, line] : lines) shown.push_back(line);
  std::vector<Track> list;
  for (const auto& [id, track] : tracks) list.push_back(track);
  // Used when the stored configuration holds no number for it; otherwise the value the analysis
  // itself ran with applies.
  double skew_ms = 500;
  const Json& config = summary["run"]["config"];
  if (config.is_object() && config.contains("max_observation_skew_ms") && config["max_observation_skew_ms"].is_number()) {
    skew_ms = config["max_observation_skew_ms"].get<double>();
  }
  // The end is the time of the last bucket, as in the race windows; the lower bound keeps an empty
  // timeline at 0 instead of -1 bucket.
  out.contradictions = finish_order_contradictions(shown, list, std::max<std::int64_t>(0, buckets - 1) * bucket_ms,
                                                   fastest * kSpeedMargin, finish_distance, skew_ms);
  out.outcome = out.contradictions == 0 ? "passed" : "failed";
  return out;
}

// Opens the recording, runs the analysis inside that scope and returns where the result lies. On
// failure the exception reaches the caller, and a store that was already created is marked as
// failed first.
AnalysisOutcome analyse_recording(const fs::path& recording_path, const fs::path& output,
                                  const AnalysisConfig& config, const AnalysisOptions& options) {
  // Declared outside the try block so that the handler can still reach it.
  std::unique_ptr<ResultStore> store;
  try {
    recording(recording_path, options.session_id,
              [&](Connection& db, const SessionRow& session, const std::string& digest) {
                // Created inside the callback because it needs the session and the digest of the
                // recording. If opening the recording fails before this point the pointer stays
                // null and there is no result to mark.
                store = std::make_unique<ResultStore>(output, recording_path, session, digest, config);
                RecordingInput input = read_recording(db, session);
                Analysis analysis(*store, std::move(input), RuleConfig::from(config), options);
                analysis.run();
              });
    // Complete only once the scope has re-verified the recording.
    store->finish("complete");
  } catch (const std::exception& e) {
    // Reached as well when marking the result complete fails; it is then marked failed instead, as
    // far as the store still allows.
    if (store) {
      try {
        store->finish("failed", e.what());
        store->close();
      } catch (...) {
        // The original failure is the one to report.
      }
    }
    // Rethrows the exception caught by the outer handler, with its type intact; one thrown while
    // marking the failure has been swallowed by then.
    throw;
  }
  AnalysisOutcome out;
  // The results are copied out before the store is closed.
  out.folder = store->path();
  out.analysis_id = store->analysis_id();
  out.content_fingerprint = store->run().value("content_fingerprint", "");
  store->close();
  return out;
}

}  // namespace vantor::recording::analysis
