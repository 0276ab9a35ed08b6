#include "recording/race_analysis.h"

#include "common/errors.h"
#include "recording/analysis_headline.h"
#include "recording/analysis_json.h"
#include "recording/analysis_store.h"
#include "recording/storage.h"
#include "recording/test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

namespace vantor::recording::analysis {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::TempDirTest;

// The riders' ids also set their power in add_race and their offsets in some distance formulas, so
// a new id here changes expected values. The base is far from zero so that results in t_ms must
// have the origin subtracted: world time 5'072'000 is expected as 72000.
constexpr std::int64_t kTarget = 42;
constexpr std::int64_t kRaceBase = 5'000'000;

// A recording written the way the collector import writes one: one session
// whose configuration names the target, raw "states" events holding the
// player states as "data", riders with names and weights.
class RecordingBuilder {
 public:
  explicit RecordingBuilder(fs::path path) : path_(std::move(path)) {}

  // One states record holding `states` (each a JSON object).
  RecordingBuilder& states(Json states) {
    // The line number is taken before the record is added, so the first record gets 1. Entries
    // added through record() take up a number too, although they do not carry it.
    records_.push_back({"states", Json{{"data", std::move(states)}, {"collectorLine", records_.size() + 1}}});
    return *this;
  }
  RecordingBuilder& record(const std::string& kind, Json record) {
    // A record that is not states keeps its content under "collectorRecord" with "data" null, and
    // its event name gets the "collector/" prefix: "end" is stored as "collector/end".
    records_.push_back({"collector/" + kind, Json{{"data", nullptr}, {"collectorRecord", std::move(record)}}});
    return *this;
  }
  RecordingBuilder& rider(std::int64_t id, const std::string& name, std::optional<double> weight) {
    riders_.push_back({id, name, weight});
    return *this;
  }
  RecordingBuilder& target(std::optional<std::int64_t> id) {
    target_ = id;
    return *this;
  }

  // Stores the session first, because its id is needed for each event and rider, then the events
  // in the order they were added, then the riders, and finishes the session last. Returns the path
  // so that the call can be passed straight to analyse_recording.
  fs::path write() {
    RecorderStorage storage(path_);
    Json config = Json::object();
    // Without a target the key is left out altogether instead of being stored as null; the "no
    // target named" case depends on this.
    if (target_) config["collectorTarget"] = *target_;
    const std::int64_t session =
        storage.create_session("2026-10-20T17:00:00.000Z", "collector://local", 1.0, "Lopp", config, Json::array());
    std::int64_t ns = 0;
    // All events share one wall-clock text, so only the nanosecond value tells them apart: 1000
    // for the first, 2000 for the second and so on. It follows the order of adding, not the
    // states' world time, which lets a test store states out of time order.
    for (const auto& [event, raw] : records_) {
      storage.store_raw_event(session, "2026-10-20T17:00:01.000Z", ns += 1000, "udp", raw.dump(), "collector",
                              event);
    }
    for (const auto& r : riders_) {
      Rider rider;
      rider.rider_id = r.id;
      rider.name = r.name;
      rider.weight_kg = r.weight;
      storage.upsert_rider(session, rider, "2026-10-20T17:00:02.000Z");
    }
    storage.finish_session(session, "2026-10-20T17:10:00.000Z", "complete");
    // Moves what is still in SQLite's write-ahead log into the database file and empties the log,
    // so that the file alone holds the whole recording when the analysis opens it read-only.
    storage.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    storage.close();
    return path_;
  }

 private:
  struct RiderRow {
    std::int64_t id;
    std::string name;
    std::optional<double> weight;
  };
  fs::path path_;
  // Tests name rider 42 as target unless they call target(), and passing nullopt there removes it.
  std::optional<std::int64_t> target_ = kTarget;
  std::vector<std::pair<std::string, Json>> records_;
  std::vector<RiderRow> riders_;
};

// Builds one player state with metres for distance and the subgroup fixed at 77. It holds no
// finish distance; a test that needs a finish line adds that member itself.
Json state(std::int64_t rider, std::int64_t world_ms, double distance, double power = 250, double speed = 36) {
  return Json{{"athleteId", rider}, {"worldTime", world_ms}, {"eventDistance", distance},
              {"speed", speed},     {"power", power},        {"eventSubgroupId", 77}};
}

// A race of `riders` riders over `seconds` seconds, `per_second` states a
// second for each, distance from `distance(rider, seconds)`.
void add_race(RecordingBuilder& b, const std::vector<std::int64_t>& riders, int seconds, int per_second,
              const std::function<double(std::int64_t, double)>& distance) {
  // Both ends are included: 180 seconds at one state a second gives 181 steps, the last at second
  // 180. Minute and bucket counts in the tests depend on that extra step.
  for (int step = 0; step <= seconds * per_second; ++step) {
    const double s = static_cast<double>(step) / per_second;
    Json list = Json::array();
    for (std::int64_t r : riders) {
      const double d = distance(r, s);
      // NaN from the distance function means the rider is not seen at this step. A step where it
      // holds for all riders still stores a record, with an empty list.
      if (std::isnan(d)) continue;
      // Power depends on the id alone and stays constant, so a rider's average and its whole power
      // curve are one known value: 42 and 7 give 200 W, 8 gives 210 W, 9 gives 220 W and 11 gives
      // 240 W.
      list.push_back(state(r, kRaceBase + static_cast<std::int64_t>(s * 1000), d, 200 + static_cast<double>(r % 7) * 10));
    }
    b.states(std::move(list));
  }
}

// The content of one analysis folder: the run's payload and, by table name, the parsed rows in id
// order.
struct Store {
  Json run;
  std::map<std::string, std::vector<Json>> tables;
};

Store read_store(const fs::path& folder) {
  Store out;
  // Opened read-only, so that checking a store cannot change it.
  Connection db(read_only_uri(fs::absolute(folder / "analysis.sqlite3")), OpenMode::kReadOnlyUri);
  out.run = Json::parse(db.query_row("SELECT payload FROM analysis_run WHERE id = 1")->text("payload"));
  for (std::string_view table : TABLES) {
    // The name is joined into the text because SQL cannot bind a table name as a parameter. The
    // order by id makes the row lists of two stores comparable with a plain equality.
    Statement rows = db.prepare("SELECT payload FROM " + std::string(table) + " ORDER BY id");
    // Creates the entry before any row is read, so an empty table is present as an empty list and
    // at() does not throw for it.
    auto& list = out.tables[std::string(table)];
    while (rows.step()) list.push_back(Json::parse(rows.column_text(0)));
  }
  return out;
}

// Keeps the rows' order. A row without "type" counts as having an empty one and is left out for
// any real type name.
std::vector<Json> of_type(const std::vector<Json>& rows, const std::string& type) {
  std::vector<Json> out;
  for (const Json& r : rows) {
    if (r.value("type", "") == type) out.push_back(r);
  }
  return out;
}

// Gives "absent" for a check that has no row, so a missing check shows up as a readable mismatch
// instead of an exception.
std::string outcome(const Store& s, const std::string& check) {
  for (const Json& r : s.tables.at("validation")) {
    if (r["check"] == check) return r["outcome"];
  }
  return "absent";
}

class RaceAnalysis : public TempDirTest {};

TEST_F(RaceAnalysis, ASplitRaceGivesACompleteStoreWithGroupsEventsAndOrder) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  b.rider(kTarget, "Kalle Anka", 80.0).rider(7, "Per Brontë", 70.0).rider(9, "Maja", std::nullopt);
  // 42 and 7 together; 9 falls back from second 60 at 1 m/s.
  add_race(b, {kTarget, 7, 9}, 180, 1, [](std::int64_t r, double s) {
    return 10.0 * s + (r == 7 ? 3.0 : 0.0) - (r == 9 ? 4.0 + std::max(0.0, s - 60.0) : 0.0);
  });
  b.record("status", Json{{"kind", "status"}, {"health", {{"level", "warning"}, {"reason", "target_stale"}}}});
  b.record("end", Json{{"kind", "end"}, {"reason", "duration_complete"}});
  const fs::path rec = b.write();

  std::vector<std::string> saved;
  AnalysisOptions options;
  options.on_table_saved = [&](std::string_view t) { saved.emplace_back(t); };
  const AnalysisOutcome out = analyse_recording(rec, dir_ / "out", AnalysisConfig(), options);
  EXPECT_EQ(saved, std::vector<std::string>(TABLES.begin(), TABLES.end()));
  const Store s = read_store(out.folder);
  EXPECT_EQ(s.run["status"], "complete");
  EXPECT_EQ(s.run["algorithm_version"], "offline-v3");
  EXPECT_EQ(s.run["analysis_id"], out.analysis_id);
  EXPECT_EQ(s.run["content_fingerprint"], out.content_fingerprint);

  ASSERT_EQ(s.tables.at("participants").size(), 3u);
  for (const Json& p : s.tables.at("participants")) {
    if (p["rider_id"] == kTarget) {
      EXPECT_EQ(p["name"], "Kalle Anka");
      EXPECT_EQ(p["is_target"], true);
      EXPECT_EQ(p["final_group_riders"], Json::array({7}));
      EXPECT_EQ(p["power_curve"][0]["power_w"], 200);
      EXPECT_EQ(p["power_curve"][0]["w_per_kg"], 2.5);
      EXPECT_EQ(p["group_power_curve"][0]["power_w"], 200);  // rider 7: 7 % 7 = 0
      EXPECT_EQ(p["event_subgroup_id"], 77);
      EXPECT_EQ(p["observed_share"], 1.0);
    }
  }
  // 9 lets go at 1:00; the gap passes 15 m 12 s later (4 + 12 > 15) and is
  // confirmed once it has held 10 s: the event is timed when it happened.
  const auto dropped = of_type(s.tables.at("events"), "dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["t_ms"], 60000);
  EXPECT_EQ(dropped[0]["confirmed_t_ms"], 81000);
  EXPECT_EQ(dropped[0]["riders"], Json::array({9}));
  EXPECT_EQ(dropped[0]["group"], Json::array({7, kTarget}));
  EXPECT_EQ(dropped[0]["involves_target"], true);
  EXPECT_EQ(dropped[0]["scope"], "target");
  // The target's story: rider 9 fell behind its group. It is told once the
  // grouping has had it apart for the confirmation time, at the moment it
  // happened.
  const auto fell = of_type(s.tables.at("events"), "riders_fell_behind");
  ASSERT_EQ(fell.size(), 1u);
  EXPECT_EQ(fell[0]["riders"], Json::array({9}));
  EXPECT_EQ(fell[0]["t_ms"], 60000);
  EXPECT_EQ(fell[0]["confirmed_t_ms"], 90000);
  EXPECT_EQ(fell[0]["group_size"], 2);
  EXPECT_EQ(fell[0]["scope"], "story");
  EXPECT_EQ(s.tables.at("events").size(), 2u);

  // Three minutes and one bucket: riders x minutes rows.
  EXPECT_EQ(s.tables.at("trajectories").size(), 3u * 4u);
  EXPECT_EQ(s.tables.at("observations").size(), 3u * 4u);
  EXPECT_EQ(s.tables.at("group_snapshots").size(), 4u);
  for (const Json& t : s.tables.at("trajectories")) {
    EXPECT_EQ(t.contains("gap_ahead_m"), t["rider_id"] == kTarget);
  }

  const auto& finishes = s.tables.at("finishes");
  ASSERT_EQ(finishes.size(), 3u);
  std::map<std::int64_t, Json> by_rank;
  for (const Json& f : finishes) by_rank[f["rank"]] = f;
  EXPECT_EQ(by_rank[1]["rider_id"], 7);
  EXPECT_EQ(by_rank[2]["rider_id"], kTarget);
  EXPECT_EQ(by_rank[3]["rider_id"], 9);
  EXPECT_EQ(by_rank[2]["basis"], "in_view_at_end");
  EXPECT_EQ(by_rank[2]["rank_min"], 2);
  EXPECT_EQ(by_rank[2]["rank_max"], 2);
  EXPECT_EQ(by_rank[2]["time_ms"], nullptr);
  EXPECT_EQ(by_rank[2]["reason"], nullptr);
  EXPECT_EQ(by_rank[2]["gap_s"], 0.3);  // 3 m behind at 10 m/s
  EXPECT_EQ(by_rank[2]["average_power_w"], 200);
  EXPECT_EQ(by_rank[2]["w_per_kg"], 2.5);

  const auto warnings = of_type(s.tables.at("quality_intervals"), "capture_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["detail"], "warning: target_stale");
  EXPECT_EQ(warnings[0]["start_t_ms"], 180000);
  for (const Json& v : s.tables.at("validation")) EXPECT_EQ(v["outcome"], "passed") << v.dump();

  const auto windows = s.tables.at("race_windows");
  ASSERT_EQ(windows.size(), 3u);  // the recording, the target at 0 m in the first bucket, the race
  EXPECT_EQ(of_type(windows, "pen")[0]["end_t_ms"], 1000);
  EXPECT_EQ(of_type(windows, "recording")[0]["origin_world_time_ms"], kRaceBase);
  EXPECT_EQ(of_type(windows, "race")[0]["determined_by"], "target_event_distance_grows; end_of_recording");

  const Json summary = inspect_analysis(out.folder);
  EXPECT_EQ(summary["event_counts"].size(), 2u);
  EXPECT_EQ(summary["event_counts"]["dropped"], 1);
  EXPECT_EQ(summary["event_counts"]["riders_fell_behind"], 1);
  EXPECT_EQ(summary["counts"]["participants"], 3);
}

// Riders are seen at their own moments: the target's last states may come
// when nobody else is seen any more. Its final group is still the riders it
// rode with at the end, not nobody; a rider last seen with it more than a
// minute before the end is not one of them.
TEST_F(RaceAnalysis, TheFinalGroupHoldsTheRidersOfTheEndEvenWhenTheTargetIsSeenAloneLast) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  b.rider(kTarget, "Mål", 80.0).rider(7, "Sju", 70.0).rider(8, "Åtta", 70.0).rider(9, "Nio", 70.0).rider(11, "Elva",
                                                                                                         70.0);
  add_race(b, {kTarget, 7, 8, 9, 11}, 183, 1, [](std::int64_t r, double s) {
    if (r != kTarget && s > 180) return std::nan("");  // the others' last states come 3 s before the target's
    // Rider 11 last shares a bucket with the target at second 100. The target's last bucket is
    // 183, so the minute that counts starts around second 123 and leaves rider 11 out, while 7 and
    // 8, last seen at 180, are inside it.
    if (r == 11 && s > 100) return std::nan("");       // left the race with the target's group
    if (r == 9) return 10.0 * s - 100.0;               // far behind all along
    return 10.0 * s + static_cast<double>(r % 5);
  });
  const AnalysisOutcome out = analyse_recording(b.write(), dir_ / "out", AnalysisConfig());
  const Store s = read_store(out.folder);
  // Without this flag the test would pass with no check made if the target's row were missing.
  bool found = false;
  for (const Json& p : s.tables.at("participants")) {
    if (p["rider_id"] != kTarget) continue;
    found = true;
    EXPECT_EQ(p["final_group_riders"], Json::array({7, 8}));
    EXPECT_EQ(p["group_power_curve"][0]["riders"], 2);
    EXPECT_EQ(p["group_power_curve"][0]["power_w"], 205);  // the median of 200 and 210
  }
  EXPECT_TRUE(found);
}

// A minute in the start pen at 0 m and 50 W (heart rate 100), then two
// minutes of racing at 10 m/s and 300 W (heart rate 160, cadence 90): the
// race-window figures leave the pen out and say from when they count.
TEST_F(RaceAnalysis, TheRaceWindowFiguresLeaveThePenOut) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  b.rider(kTarget, "Mål", 75.0).rider(7, "Sju", 70.0);
  for (int s = 0; s <= 180; ++s) {
    Json list = Json::array();
    for (std::int64_t r : {kTarget, std::int64_t{7}}) {
      const bool pen = s <= 60;
      Json st = state(r, kRaceBase + s * 1000, pen ? 0.0 : 10.0 * (s - 60), pen ? 50 : 300, pen ? 0 : 36);
      st["heartrate"] = pen ? 100 : 160;
      st["cadence"] = pen ? 0 : 90;
      st["routeId"] = 1234;
      list.push_back(st);
    }
    b.states(list);
    if (s == 30) b.record("diagnostic", Json{{"kind", "diagnostic"}, {"category", "unknown_payload"}});
  }
  b.record("end", Json{{"kind", "end"}, {"reason", "user_stop"}});
  const Store s = read_store(analyse_recording(b.write(), dir_ / "out", AnalysisConfig()).folder);
  const Json* target = nullptr;
  for (const Json& p : s.tables.at("participants")) {
    if (p["rider_id"] == kTarget) target = &p;
  }
  ASSERT_TRUE(target);
  const Json& race = (*target)["race"];
  EXPECT_EQ(race["start_t_ms"], 61000);
  EXPECT_EQ(race["excluded_before_t_ms"], 61000);
  EXPECT_EQ(race["end_t_ms"], 180000);
  EXPECT_EQ(race["average_power_w"], 300.0);
  EXPECT_EQ(race["average_w_per_kg"], 4.0);
  EXPECT_EQ(race["normalized_power_w"], 300.0);
  EXPECT_EQ(race["max_power_w"], 300);
  EXPECT_EQ(race["kilojoules"], 36.0);  // 120 seconds at 300 W
  EXPECT_EQ(race["average_speed_kph"], 36.0);
  EXPECT_EQ(race["average_heart_rate"], 160);
  EXPECT_EQ(race["average_cadence"], 90);
  EXPECT_EQ(race["power_curve"][0]["power_w"], 300);
  // Over the whole recording the pen pulls the mean down.
  EXPECT_LT((*target)["average_power_w"].get<double>(), 250.0);
  EXPECT_EQ((*target)["placement"]["rank_min"], 2);
  EXPECT_EQ((*target)["placement"]["field"], 2);

  const Json recording = of_type(s.tables.at("race_windows"), "recording")[0];
  EXPECT_EQ(recording["label"], "Lopp");
  EXPECT_EQ(recording["route_id"], 1234);
  // A message of an unknown kind is information, not a decoding error.
  EXPECT_EQ(recording["information"], Json({{"unknown_payload", 1}}));
  EXPECT_TRUE(of_type(s.tables.at("quality_intervals"), "decode_error").empty());

  // The headline, as the command line and the page's top card give it. The
  // two riders ride side by side: rider 7 ranks first by its id.
  const std::string nbsp = "\u00a0";
  EXPECT_EQ(headline_text(analysis_headline(dir_ / "out")),
            "Inspelning: Lopp\n"
            "Inspelad: 2026-10-20 17:00 UTC\n"
            "Målåkare: Mål (42)\n"
            "Fältstorlek: 2 åkare\n"
            "Placering: 2 av 2\n"
            "Efter vinnaren: 0:00\n"
            "Medeleffekt i loppet: 300" + nbsp + "W · 4,00" + nbsp + "W/kg\n"
            "Normaliserad effekt: 300" + nbsp + "W\n"
            "Maxeffekt: 300" + nbsp + "W\n"
            "Bästa 5 s: 300" + nbsp + "W · 4,00" + nbsp + "W/kg\n"
            "Bästa 1 min: 300" + nbsp + "W · 4,00" + nbsp + "W/kg\n"
            "Bästa 5 min: –\n"
            "Bästa 20 min: –\n"
            "Puls: 160 slag/min (max 160)\n"
            "Medelfart: 36,0" + nbsp + "km/h\n"
            "Loppet: 1:01–3:00 (startfållan och uppvärmningen före ingår inte)\n"
            "Analysens kontroller: 8 godkända\n");
}

// The field of a ten-minute race whose target (5) stays in view to the end
// at 11,000 m: rider 1 leaves the view 2 km further on, rider 3 far behind,
// rider 2 ahead of where the target ends, the others stay. The store's own
// order passes the check run again on the store; the same store with the
// finishes in the former rule's order (the riders seen with the target at
// its last bucket first, then the rest by their last distance) fails it.
TEST_F(RaceAnalysis, TheFinishOrderCheckOfAStoreFailsOnTheFormerRulesOrder) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  b.target(5);
  const double offset[] = {0, 5000, 500, -3000, 30, 0, -20, -400, 100};
  const int last[] = {0, 300, 500, 200, 600, 600, 600, 590, 598};
  add_race(b, {1, 2, 3, 4, 5, 6, 7, 8}, 600, 1, [&](std::int64_t r, double s) {
    if (s > last[r]) return std::nan("");
    return 5000.0 + 10.0 * s + offset[r];
  });
  const fs::path folder = analyse_recording(b.write(), dir_ / "out", AnalysisConfig()).folder;
  const Store s = read_store(folder);
  std::map<std::int64_t, std::int64_t> rank_of;
  for (const Json& f : s.tables.at("finishes")) rank_of[f["rider_id"]] = f["rank"];
  EXPECT_EQ(rank_of[1], 1);
  EXPECT_EQ(rank_of[5], 4);
  for (const Json& p : s.tables.at("participants")) {
    if (p["rider_id"] == 5) {
      EXPECT_EQ(p["placement"]["rank_min"], 4);
      EXPECT_EQ(p["placement"]["rank_max"], 5);
    }
  }
  const StoredCheck own = check_stored_finish_order(folder);
  EXPECT_EQ(own.outcome, "passed");
  EXPECT_EQ(own.algorithm_version, "offline-v3");

  // A store of the previous algorithm keeps its results and its version;
  // its finish order, already drawn from the trajectories, is checked again
  // and holds.
  const fs::path previous = dir_ / "previous";
  fs::create_directories(previous);
  fs::copy_file(folder / "analysis.sqlite3", previous / "analysis.sqlite3");
  {
    Connection db((previous / "analysis.sqlite3").string(), OpenMode::kReadWrite);
    Json run = s.run;
    run["algorithm_version"] = "offline-v2";
    db.exec("UPDATE analysis_run SET payload = '" + run.dump() + "' WHERE id = 1");
  }
  EXPECT_EQ(check_stored_finish_order(previous).outcome, "passed");
  const std::string previous_headline = headline_text(analysis_headline(previous));
  EXPECT_NE(previous_headline.find("\nAnalysens version: offline-v2 (äldre än offline-v3)\n"), std::string::npos)
      << previous_headline;
  EXPECT_NE(previous_headline.find("\nMålordningen mot åkarnas färd: stämmer\n"), std::string::npos) << previous_headline;

  // The former rule's store: its finishes in that order, its own version.
  const fs::path former = dir_ / "former";
  fs::create_directories(former);
  fs::copy_file(folder / "analysis.sqlite3", former / "analysis.sqlite3");
  {
    Connection db((former / "analysis.sqlite3").string(), OpenMode::kReadWrite);
    const std::int64_t order[] = {4, 5, 6, 1, 8, 2, 7, 3};
    db.exec("DELETE FROM finishes");
    for (std::size_t i = 0; i < std::size(order); ++i) {
      const Json row{{"id", "f" + std::to_string(i)}, {"rank", i + 1}, {"rider_id", order[i]},
                     {"basis", "last_common_observation"}, {"time_ms", nullptr}};
      db.exec("INSERT INTO finishes (id, payload) VALUES ('f" + std::to_string(i) + "', '" + row.dump() + "')");
    }
    Json run = s.run;
    run["algorithm_version"] = "offline-v1";
    db.exec("UPDATE analysis_run SET payload = '" + run.dump() + "' WHERE id = 1");
  }
  const StoredCheck old = check_stored_finish_order(former);
  EXPECT_EQ(old.outcome, "failed");
  EXPECT_EQ(old.algorithm_version, "offline-v1");
  // Rider 1 (13,000 m) and rider 8 (11,080 m seen) each shown behind 4, the
  // target and 6, who got no further than 11,030 m: six pairs.
  EXPECT_EQ(old.contradictions, 6);
  const std::string headline = headline_text(analysis_headline(former));
  EXPECT_NE(headline.find("\nAnalysens version: offline-v1 (äldre än offline-v3)\n"), std::string::npos) << headline;
  EXPECT_NE(headline.find("\nMålordningen mot åkarnas färd: stämmer inte (6 par)\n"), std::string::npos) << headline;
  EXPECT_EQ(headline_text(analysis_headline(folder)).find("Analysens version"), std::string::npos);
}

// Ten riders; in the last second only three of them send a state and the
// leader is not among them: that bucket is dropped, so nobody's distance
// behind the leader jumps at the end.
TEST_F(RaceAnalysis, TheEndOfTheRecordingMovesNoLine) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  std::vector<std::int64_t> riders = {kTarget};
  for (std::int64_t r = 1; r <= 9; ++r) riders.push_back(r);
  add_race(b, riders, 60, 1, [](std::int64_t r, double s) {
    if (s >= 60 && r != kTarget && r > 2) return std::nan("");
    return 10.0 * s + (r == kTarget ? 0.0 : 40.0 * static_cast<double>(r));
  });
  const Store s = read_store(analyse_recording(b.write(), dir_ / "out", AnalysisConfig()).folder);
  EXPECT_EQ(of_type(s.tables.at("race_windows"), "recording")[0]["buckets"], 60);
  // Riders seen after the last bucket are placed by their distance at it.
  for (const Json& f : s.tables.at("finishes")) {
    if (f["rider_id"] == 2) EXPECT_EQ(f["distance_m"], 670.0) << f.dump();
    if (f["rider_id"] == kTarget) EXPECT_EQ(f["distance_m"], 590.0) << f.dump();
  }
  for (const Json& t : s.tables.at("trajectories")) {
    if (t["rider_id"] != kTarget) continue;
    for (const Json& v : t["behind_leader_m"]) {
      if (!v.is_null()) EXPECT_EQ(v, 360.0) << t.dump();
    }
  }
}

// The lines of the race chart measure from the front of the race as the
// riders' trajectories give it. A leading group of three 300 m ahead of the
// target's group (the target and three others), everyone at 10 m/s over two
// minutes: with the leading group unseen for 5 s mid-race, or its last states
// coming 2 s before the end, the target's line stays at 300 m wherever it is
// given (it used to fall to 0 m while the leading group was unseen); it is
// given wherever the front is known, and the target's own data of the last
// seconds is kept.
TEST_F(RaceAnalysis, TheFrontOfTheRaceMovesNoLineWhileTheLeadingGroupIsUnseen) {
  struct Case {
    const char* name;
    int unseen_from, unseen_to;
    int open_from;  // the first bucket in which the front is open (none: 121)
  };
  for (const Case c : {Case{"unseen for 5 s mid-race", 60, 64, 121}, Case{"its last states 2 s before the end", 119, 120, 119}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / std::to_string(c.unseen_from);
    fs::create_directories(dir);
    RecordingBuilder b(dir / "rec.sqlite3");
    add_race(b, {kTarget, 1, 2, 3, 4, 5, 6}, 120, 1, [&](std::int64_t r, double s) {
      const bool leading = r <= 3;
      if (leading && s >= c.unseen_from && s <= c.unseen_to) return std::nan("");
      return 10.0 * s + (leading ? 300.0 + static_cast<double>(r) : r == kTarget ? 0.0 : -static_cast<double>(r));
    });
    const Store s = read_store(analyse_recording(b.write(), dir / "out", AnalysisConfig()).folder);
    EXPECT_EQ(of_type(s.tables.at("race_windows"), "recording")[0]["buckets"], 121);
    std::map<std::int64_t, Json> behind, distance;  // the target's, by bucket
    for (const Json& t : s.tables.at("trajectories")) {
      if (t["rider_id"] != kTarget) continue;
      for (std::size_t j = 0; j < t["behind_leader_m"].size(); ++j) {
        behind[t["first_bucket"].get<std::int64_t>() + static_cast<std::int64_t>(j)] = t["behind_leader_m"][j];
        distance[t["first_bucket"].get<std::int64_t>() + static_cast<std::int64_t>(j)] = t["distance_m"][j];
      }
    }
    ASSERT_EQ(behind.size(), 121u);
    for (const auto& [k, v] : behind) {
      if (k >= c.open_from) {
        EXPECT_TRUE(v.is_null()) << k << ": " << v;
      } else {
        EXPECT_EQ(v, 303.0) << k;
      }
      EXPECT_EQ(distance[k], 10.0 * static_cast<double>(k)) << k;
    }
    for (const Json& g : s.tables.at("group_snapshots")) {
      const auto k = g["bucket"].get<std::int64_t>();
      if (k >= c.open_from) {
        EXPECT_TRUE(g["leader_distance_m"].is_null()) << g.dump();
      } else {
        EXPECT_EQ(g["leader_distance_m"], 303.0 + 10.0 * static_cast<double>(k)) << g.dump();
      }
    }
    for (const Json& v : s.tables.at("validation")) EXPECT_NE(v["outcome"], "failed") << v.dump();
  }
}

// Fifty riders two kilometres behind the target split and merge in pairs;
// a rider riding with the target splits from it. The events near the target
// are told one by one; the others are marked far away.
TEST_F(RaceAnalysis, GroupChangesFarFromTheTargetAreMarkedFarAway) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  std::vector<std::int64_t> riders = {kTarget, 7};
  for (std::int64_t r = 100; r < 150; ++r) riders.push_back(r);
  add_race(b, riders, 200, 1, [](std::int64_t r, double s) {
    const double base = 3000.0 + 10.0 * s;
    if (r == kTarget) return base;
    if (r == 7) return base + 3.0 + std::clamp(s - 60.0, 0.0, 40.0);  // away from the target at 1 m/s
    const double pair = static_cast<double>((r - 100) / 2);
    const double drift = r % 2 == 0 ? 0.0 : std::clamp(s - 30.0, 0.0, 25.0) - std::clamp(s - 100.0, 0.0, 25.0);
    return base - 2000.0 - 100.0 * pair - (r % 2 == 0 ? 0.0 : 5.0) - drift;
  });
  const Store s = read_store(analyse_recording(b.write(), dir_ / "out", AnalysisConfig()).folder);
  std::map<std::string, int> scopes;
  for (const Json& e : s.tables.at("events")) {
    ++scopes[e["scope"].get<std::string>()];
    const bool far_riders = e["riders"][0].get<std::int64_t>() >= 100;
    EXPECT_EQ(e["scope"] == "far", far_riders) << e.dump();
  }
  EXPECT_EQ(scopes["far"], 50);  // each pair: one split, one merge
  EXPECT_EQ(scopes["target"], 1);
}

// Covers both ways of timing a finish: a line crossed between two states and a line met exactly by
// one.
TEST_F(RaceAnalysis, AFinishLineInTheStatesGivesInterpolatedTimesAndFinishEvents) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  for (int s = 0; s <= 110; ++s) {
    Json list = Json::array();
    for (std::int64_t r : {kTarget, std::int64_t{7}}) {
      Json st = state(r, kRaceBase + s * 1000, 10.0 * s + (r == 7 ? 5.0 : 0.0));
      // Each state carries the line at 1000 m, and the race runs on to second 110 so that both
      // riders have states beyond it.
      st["eventFinishDistance"] = 1000.0;
      list.push_back(std::move(st));
    }
    b.states(std::move(list));
  }
  const AnalysisOutcome out = analyse_recording(b.write(), dir_ / "out", AnalysisConfig());
  const Store s = read_store(out.folder);
  std::map<std::int64_t, Json> by_rank;
  for (const Json& f : s.tables.at("finishes")) by_rank[f["rank"]] = f;
  EXPECT_EQ(by_rank[1]["rider_id"], 7);
  // Rider 7 is at 995 m at second 99 and at 1005 m at second 100. The line lies halfway, which
  // gives 99.5 s.
  EXPECT_EQ(by_rank[1]["time_ms"], 99500);
  EXPECT_EQ(by_rank[1]["method"], "interpolated");
  // The target is at exactly 1000 m at second 100, so that state's own time counts and nothing is
  // interpolated.
  EXPECT_EQ(by_rank[2]["time_ms"], 100000);
  EXPECT_EQ(by_rank[2]["method"], "observed");
  EXPECT_EQ(by_rank[2]["gap_s"], 0.5);
  EXPECT_EQ(of_type(s.tables.at("events"), "finish").size(), 2u);
  const auto finish = of_type(s.tables.at("race_windows"), "finish");
  ASSERT_EQ(finish.size(), 1u);
  // The finish window opens with the first rider over the line, not with the target.
  EXPECT_EQ(finish[0]["start_t_ms"], 99500);
  EXPECT_EQ(finish[0]["finish_distance_m"], 1000.0);
  EXPECT_EQ(outcome(s, "finish_order_consistent"), "passed");
}

TEST_F(RaceAnalysis, BadInputGivesACompleteStoreWithTheReasons) {
  // One kind of bad input with what its store must show. The quality types listed must be present
  // but others may be too; each listed check must have exactly the given outcome.
  struct Case {
    std::string name;
    std::function<void(RecordingBuilder&)> fill;
    std::vector<std::string> quality;                       // types present
    std::vector<std::pair<std::string, std::string>> checks;  // (check, outcome)
  };
  const std::vector<Case> cases = {
      {"one rider",
       [](RecordingBuilder& b) { add_race(b, {kTarget}, 30, 1, [](std::int64_t, double s) { return 10 * s; }); },
       {"single_rider"},
       {{"input_two_or_more_riders", "failed"}, {"input_target_observed", "passed"}}},
      {"no target states",
       [](RecordingBuilder& b) { add_race(b, {5, 6}, 30, 1, [](std::int64_t, double s) { return 10 * s; }); },
       {"no_target_states"},
       {{"input_target_observed", "failed"}, {"input_two_or_more_riders", "passed"}}},
      {"no target named",
       [](RecordingBuilder& b) {
         // With no target configured the target check does not apply, unlike the case before it,
         // where a target is named but has no states and the check fails.
         b.target(std::nullopt);
         add_race(b, {5, 6}, 30, 1, [](std::int64_t, double s) { return 10 * s; });
       },
       {"no_target"},
       {{"input_target_observed", "not_applicable"}}},
      {"single state",
       [](RecordingBuilder& b) { b.states(Json::array({state(kTarget, kRaceBase, 0)})); },
       {"single_state", "single_rider"},
       {{"input_two_or_more_riders", "failed"}, {"finish_order_consistent", "passed"}}},
      {"no states at all", [](RecordingBuilder& b) { b.states(Json::array()); },
       {"no_states", "no_target_states"},
       {{"input_two_or_more_riders", "failed"}, {"finish_order_consistent", "not_applicable"}}},
      {"states out of order",
       [](RecordingBuilder& b) {
         // World time runs 10 s, 0 s, 20 s in stored order. The distances fit the times, so once
         // ordered by time they only grow: the input's order fails while the distance check on the
         // results passes.
         b.states(Json::array({state(kTarget, kRaceBase + 10000, 100), state(7, kRaceBase + 10000, 100)}));
         b.states(Json::array({state(kTarget, kRaceBase, 0), state(7, kRaceBase, 0)}));
         b.states(Json::array({state(kTarget, kRaceBase + 20000, 200), state(7, kRaceBase + 20000, 200)}));
       },
       {"clock_disorder"},
       {{"input_states_in_time_order", "failed"}, {"distances_never_decreasing", "passed"}}},
      {"distance jumping backwards",
       [](RecordingBuilder& b) {
         add_race(b, {kTarget, 7}, 30, 1, [](std::int64_t r, double s) {
           // Rider 7 falls from 90 m at second 9 to -400 m at second 10 and is back at 150 m at
           // second 15. The check on the input must report this, while the computed distances must
           // still never decrease.
           return r == 7 && s >= 10 && s < 15 ? 10 * s - 500 : 10 * s;
         });
       },
       {"distance_backwards"},
       {{"input_distances_forward", "failed"}, {"distances_never_decreasing", "passed"}, {"groups_disjoint", "passed"}}},
      {"no end record and an unreadable states record",
       [](RecordingBuilder& b) {
         add_race(b, {kTarget, 7}, 10, 1, [](std::int64_t, double s) { return 10 * s; });
         // The data is a plain string where a list belongs. The states stored before it must still
         // be analysed.
         b.states("not a list");
       },
       {"capture_end"},
       {{"input_two_or_more_riders", "passed"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBuilder b(dir_ / ("rec-" + std::to_string(n) + ".sqlite3"));
    c.fill(b);
    // The number is raised here, after the recording's name has used it, so each case gets a
    // matching pair such as rec-0 and out-0. A fresh folder is needed because an existing one is
    // refused.
    const AnalysisOutcome out = analyse_recording(b.write(), dir_ / ("out-" + std::to_string(n++)), AnalysisConfig());
    const Store s = read_store(out.folder);
    EXPECT_EQ(s.run["status"], "complete");
    std::set<std::string> types;
    for (const Json& q : s.tables.at("quality_intervals")) types.insert(q["type"]);
    for (const std::string& t : c.quality) EXPECT_TRUE(types.count(t)) << t;
    for (const auto& [check, expected] : c.checks) EXPECT_EQ(outcome(s, check), expected) << check;
    // The number of checks does not depend on the input: one that cannot be judged is stored as
    // "not_applicable" instead of being left out.
    EXPECT_EQ(s.tables.at("validation").size(), 8u);
    // Even a recording without any states gets its "recording" window.
    EXPECT_EQ(s.tables.at("race_windows").empty(), false);
  }
}

TEST_F(RaceAnalysis, AFailureMidwayLeavesTheRunFailedWithTheError) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  add_race(b, {kTarget, 7}, 30, 1, [](std::int64_t, double s) { return 10 * s; });
  const fs::path rec = b.write();
  AnalysisOptions options;
  options.on_table_saved = [](std::string_view table) {
    // The callback runs after the table is saved, so this failure comes with the trajectories
    // already stored and the events not yet written.
    if (table == "trajectories") throw common::IoError("Disk full", std::make_error_code(std::errc::no_space_on_device));
  };
  const auto error = testing::thrown<common::IoError>(
      [&] { analyse_recording(rec, dir_ / "out", AnalysisConfig(), options); });
  // The caller gets the original exception, of the same type and with the same text, and that text
  // is also the run's stored error.
  EXPECT_STREQ(error.what(), "Disk full");
  const Store s = read_store(dir_ / "out");
  EXPECT_EQ(s.run["status"], "failed");
  EXPECT_EQ(s.run["error"], "Disk full");
  // A failed run has no fingerprint, so its partial content cannot be taken for a finished result.
  EXPECT_FALSE(s.run.contains("content_fingerprint"));
  EXPECT_FALSE(s.tables.at("trajectories").empty());  // saved before the failure
  EXPECT_TRUE(s.tables.at("events").empty());

  // An output folder that exists, or the recording itself: nothing written.
  EXPECT_THROW(analyse_recording(rec, dir_ / "out", AnalysisConfig()), common::IoError);
  EXPECT_STREQ(testing::thrown<common::ValidationError>([&] { analyse_recording(rec, rec, AnalysisConfig()); }).what(),
               "Output collides with recording");
}

TEST_F(RaceAnalysis, TheSameInputGivesTheSameIdsAndContentAndAnotherConfigAnotherId) {
  RecordingBuilder b(dir_ / "rec.sqlite3");
  b.rider(kTarget, "Kalle", 80.0);
  add_race(b, {kTarget, 7, 9, 11}, 150, 1, [](std::int64_t r, double s) {
    // Riders 42 and 7 share the same distance throughout, so ties must be resolved alike in both
    // runs. Rider 11 starts 4 m behind them and loses 2 m/s from second 40, ending 224 m back,
    // which gives the groups something to change.
    return 10.0 * s + static_cast<double>(r % 5) * 4.0 - (r == 11 && s > 40 ? 2.0 * (s - 40) : 0.0);
  });
  const fs::path rec = b.write();
  const AnalysisOutcome a = analyse_recording(rec, dir_ / "a", AnalysisConfig());
  const AnalysisOutcome again = analyse_recording(rec, dir_ / "b", AnalysisConfig());
  // The two runs differ only in their output folder, so neither the id nor the fingerprint may
  // depend on it.
  EXPECT_EQ(a.analysis_id, again.analysis_id);
  EXPECT_EQ(a.content_fingerprint, again.content_fingerprint);
  const Store sa = read_store(a.folder), sb = read_store(again.folder);
  EXPECT_EQ(sa.tables, sb.tables);

  const AnalysisOutcome other =
      analyse_recording(rec, dir_ / "c", AnalysisConfig(AnalysisConfigFields{.gap_seconds = 5}));
  EXPECT_NE(other.analysis_id, a.analysis_id);
  EXPECT_NE(other.content_fingerprint, a.content_fingerprint);  // every derived id differs
}

TEST_F(RaceAnalysis, StoredRowsGrowWithRidersAndMinutesNotWithStates) {
  auto rows = [&](int per_second, const std::string& name) {
    RecordingBuilder b(dir_ / (name + ".sqlite3"));
    // Ending at second 299 keeps the race within minutes 0 to 4 at both rates; one more second
    // would open a sixth minute and add a row per rider.
    add_race(b, {kTarget, 7, 9}, 299, per_second, [](std::int64_t r, double s) { return 10.0 * s + r; });
    const Store s = read_store(analyse_recording(b.write(), dir_ / name, AnalysisConfig()).folder);
    // Sums the JSON text of the rows as a measure of stored size, so database page overhead does
    // not blur the comparison.
    std::size_t bytes = 0;
    for (const auto& [table, list] : s.tables) {
      for (const Json& row : list) bytes += row.dump().size();
    }
    return std::make_pair(s.tables.at("trajectories").size(), bytes);
  };
  const auto slow = rows(1, "slow");
  const auto fast = rows(4, "fast");
  EXPECT_EQ(slow.first, 3u * 5u);
  EXPECT_EQ(fast.first, slow.first);
  // Four times the states, about the same stored size (the counts differ).
  EXPECT_LT(static_cast<double>(fast.second), 1.1 * static_cast<double>(slow.second));
}

}  // namespace
}  // namespace vantor::recording::analysis
