// export_rider_fit, with every file read back by independent decoders: the
// official FIT SDK's decoder (npm @garmin/fitsdk, installed into test-tools/
// by scripts/setup.sh) and gpsbabel.
#include "capture/import.h"
#include "capture/save.h"
#include "capture/test_race_captures.h"
#include "common/files.h"
#include "common/utc_time.h"
#include "common/uuid.h"
#include "tools/tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using vantor::capture::testing::race_capture;
using vantor::capture::testing::race_expectation;
using vantor::capture::testing::RaceExpectation;
using vantor::capture::testing::RaceRider;
using vantor::tools::testing::run_tool;
using vantor::tools::testing::ToolRun;

// A program on PATH, or empty.
fs::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // getenv returns null when the variable is not set, and a string cannot be built from null.
  if (!path) return {};
  std::string all(path);
  std::size_t start = 0;
  // For "/a:/b" the entries are characters 0 to 2 and 3 to 5, end excluded. The last one has no
  // colon, so its end becomes the size, 5, and the next start, 6, ends the loop.
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    fs::path candidate = fs::path(all.substr(start, end - start)) / name;
    std::error_code ec;
    // An empty entry would leave the bare name, which would be looked up in the current folder, so
    // it is skipped. The error_code form returns false for a folder that cannot be read, where the
    // other form would throw.
    if (!all.substr(start, end - start).empty() && fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return {};
}

// Whole seconds still get three decimals and a Z, because the result is compared as text with the
// decoder's timestamps.
std::string utc_text(std::int64_t unix_s) {
  return vantor::common::format_utc(vantor::common::SystemTime(std::chrono::seconds(unix_s)), 3, "Z");
}

// Exports riders from a generated race and compares the decoded files with race_expectation().
// package() must run before tool(), since the tests name its folder as the relative path "pkg".
class ExportRiderFitTool : public ::testing::Test {
 protected:
  static constexpr int kSeconds = 120;
  // The order matters: package() passes the first rider's id to race_capture(), and the tests
  // expect that rider when --rider is left out.
  static std::vector<RaceRider> riders() {
    return {
        {42, "Anna Mål"},
        {7, "Bo Lucka", true, 50, 30},
        {9, "Cy Utan Effekt", false},
    };
  }

  // A missing decoder fails the test and does not skip it, so an incomplete setup cannot pass
  // unnoticed. Only Windows skips, and there SetUp returns before the folder is made.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "The FIT decoders of the tests run on Node and Linux programs, which the Windows build under "
                    "Wine does not have; the Linux build runs these tests.";
#else
    node_ = on_path("node");
    gpsbabel_ = on_path("gpsbabel");
    const fs::path sdk = fs::path(VANTOR_TEST_TOOLS_DIR) / "node_modules" / "@garmin" / "fitsdk";
    ASSERT_FALSE(node_.empty()) << "Node.js (node) is not installed: run scripts/setup.sh";
    ASSERT_TRUE(fs::is_directory(sdk)) << "The FIT SDK decoder is not installed in " << VANTOR_TEST_TOOLS_DIR
                                       << ": run scripts/setup.sh (npm ci in test-tools)";
    ASSERT_FALSE(gpsbabel_.empty()) << "gpsbabel is not installed: run scripts/setup.sh";
#endif
    dir_ = fs::temp_directory_path() / ("vantor-fit-tool-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped or failed. dir_ is then still empty and
    // there is nothing to remove.
    if (!dir_.empty()) vantor::tools::testing::remove_test_folder(dir_);
  }

  // A saved package of the race.
  fs::path package(int seconds, const std::vector<RaceRider>& who) {
    // The file names are fixed, so each test makes one package at most.
    vantor::common::write_new_file(dir_ / "race.jsonl", race_capture(who.front().id, seconds, who));
    vantor::capture::save_capture(dir_ / "race.jsonl", dir_ / "pkg", "Kvällslopp");
    return dir_ / "pkg";
  }
  // The last argument is the working folder, so relative names such as "pkg" and "long.fit" land
  // in the test folder.
  ToolRun tool(const std::vector<std::string>& args) { return run_tool(VANTOR_TOOL_EXPORT_RIDER_FIT, args, dir_, dir_); }

  // The official decoder's view of `file`.
  nlohmann::json decode(const fs::path& file, bool with_records = false) {
    std::vector<std::string> args{(fs::path(VANTOR_TEST_TOOLS_DIR) / "fit_decode.mjs").string(), file.string()};
    // Pass true before reading d["records"]; the counts and the first and last record are used
    // without it.
    if (with_records) args.push_back("--records");
    ToolRun r = run_tool(node_.string(), args, dir_, VANTOR_TEST_TOOLS_DIR);
    // Status 0 is expected for a damaged file as well: the damage shows in "integrity", not in the
    // exit status. This is EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
  ToolRun gpsbabel(const fs::path& file) {
    // The GPX result is never read. The exit status and the error text tell whether gpsbabel
    // accepted the file.
    return run_tool(gpsbabel_.string(), {"-i", "garmin_fit", "-f", file.string(), "-o", "gpx", "-F", (dir_ / "out.gpx").string()},
                    dir_);
  }

  // Checks one decoded file against what the race says of its rider.
  void expect_file_matches(const nlohmann::json& d, const RaceExpectation& e, bool has_power) {
    EXPECT_TRUE(d["isFit"].get<bool>());
    EXPECT_TRUE(d["integrity"].get<bool>());
    EXPECT_EQ(d["errors"], nlohmann::json::array());
    EXPECT_EQ(d["counts"]["fileIdMesgs"], 1);
    EXPECT_EQ(d["counts"]["recordMesgs"], e.records);
    EXPECT_EQ(d["counts"]["lapMesgs"], 1);
    EXPECT_EQ(d["counts"]["sessionMesgs"], 1);
    EXPECT_EQ(d["counts"]["activityMesgs"], 1);
    // Timer start, a stop and start around each gap, the final stop.
    EXPECT_EQ(d["counts"]["eventMesgs"], 2 + 2 * e.gaps);
    EXPECT_EQ(d["fileId"]["type"], "activity");
    EXPECT_EQ(d["firstRecord"]["timestamp"], utc_text(e.first_unix_s));
    EXPECT_EQ(d["lastRecord"]["timestamp"], utc_text(e.last_unix_s));
    EXPECT_EQ(d["firstRecord"]["distance"], 0);
    // The single lap and the single session both cover the whole race, so they must carry the same
    // totals.
    for (const char* kind : {"sessions", "laps"}) {
      SCOPED_TRACE(kind);
      const nlohmann::json& s = d[kind][0];
      EXPECT_EQ(s["startTime"], utc_text(e.first_unix_s));
      EXPECT_NEAR(s["totalDistance"].get<double>(), e.distance_m, 0.01);
      // Elapsed time runs from the first to the last record with the gaps included, while timer
      // time below comes from the race's own timer_s.
      EXPECT_NEAR(s["totalElapsedTime"].get<double>(), static_cast<double>(e.last_unix_s - e.first_unix_s), 1e-9);
      EXPECT_NEAR(s["totalTimerTime"].get<double>(), e.timer_s, 1e-9);
      if (has_power) {
        // FIT stores average power in whole watts, so rounding may move it by up to half a watt:
        // 200.4 is stored as 200. The expected average is optional and is read only when the rider
        // has power.
        EXPECT_NEAR(s["avgPower"].get<double>(), *e.average_power_w, 0.5);
      } else {
        // Missing data must leave the field out; an average of 0 would fail here.
        EXPECT_FALSE(s.contains("avgPower"));
        EXPECT_FALSE(s.contains("avgCadence"));
      }
    }
    EXPECT_NEAR(d["activity"]["totalTimerTime"].get<double>(), e.timer_s, 1e-9);
    EXPECT_EQ(d["activity"]["numSessions"], 1);
  }

  fs::path node_;
  fs::path gpsbabel_;
  fs::path dir_;
};

TEST_F(ExportRiderFitTool, OfficialDecoderAndGpsbabelReadEveryRider) {
  const fs::path pkg = package(kSeconds, riders());
  // rider_arg is what goes on the command line and rider is who must come out, so "no argument"
  // and 42 both expect the first rider.
  struct Case {
    const char* what;
    std::optional<std::int64_t> rider_arg;
    RaceRider rider;
  };
  const std::vector<Case> cases = {
      {"the target, by default", std::nullopt, riders()[0]},
      {"a gap in the middle: the timer stops", 7, riders()[1]},
      {"no power or cadence in the states", 9, riders()[2]},
      {"the target, named", 42, riders()[0]},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file name, because the tool refuses an output that exists.
    const std::string out = "rider-" + std::to_string(++n) + ".fit";
    std::vector<std::string> args{"pkg", "--out", out};
    if (c.rider_arg) {
      args.push_back("--rider");
      args.push_back(std::to_string(*c.rider_arg));
    }
    ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Must use the same length as package() above, or the expected counts and times would not
    // match.
    const RaceExpectation e = race_expectation(c.rider, kSeconds);
    EXPECT_EQ(r.out, "FIT-fil sparad: " + out + " (" + std::to_string(e.records) + " punkter, åkare " +
                         std::to_string(c.rider.id) + " " + c.rider.name + ")\n");
    const nlohmann::json d = decode(dir_ / out, true);
    expect_file_matches(d, e, c.rider.power);
    for (const nlohmann::json& record : d["records"]) {
      // Power and cadence must be in every record or in none. A rider without them still has heart
      // rate and altitude.
      EXPECT_EQ(record.contains("power"), c.rider.power);
      EXPECT_EQ(record.contains("cadence"), c.rider.power);
      EXPECT_TRUE(record.contains("heartRate"));
      EXPECT_TRUE(record.contains("altitude"));
    }
    ToolRun babel = gpsbabel(dir_ / out);
    EXPECT_EQ(babel.status, 0) << babel.err;
    // Status 0 alone is not enough: a warning from gpsbabel also fails the case.
    EXPECT_EQ(babel.err, "");
  }
  (void)pkg;
}

TEST_F(ExportRiderFitTool, FourHourRaceStaysWholeAndExact) {
  // One rider for 4 hours (14,400 records): small in riders so it stays fast.
  const int seconds = 4 * 3600;
  const RaceRider rider{3, "Lång Åkare", true, 7200, 45};
  package(seconds, {rider});
  ToolRun r = tool({"pkg", "--out", "long.fit"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The record count is part of the comparison, so a file cut short would fail even if it decoded.
  expect_file_matches(decode(dir_ / "long.fit"), race_expectation(rider, seconds), true);
  ToolRun babel = gpsbabel(dir_ / "long.fit");
  EXPECT_EQ(babel.status, 0) << babel.err;
}

TEST_F(ExportRiderFitTool, RefusalsWriteNothing) {
  package(20, riders());
  // The riders are 42, 7 and 9, so 999 is a valid number that matches nobody.
  ToolRun unknown = tool({"pkg", "--rider", "999", "--out", "x.fit"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Rider 999 is not in the recording\n");
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "x.fit"));

  // The content is compared afterwards, so a tool that reported the error but had already emptied
  // the file would fail.
  vantor::common::write_new_file(dir_ / "mine.fit", "keep me");
  ToolRun exists = tool({"pkg", "--out", "mine.fit"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_NE(exists.err.find("File exists"), std::string::npos) << exists.err;
  EXPECT_EQ(vantor::common::read_file(dir_ / "mine.fit"), "keep me");

  // The missing --out is found while parsing, hence status 2 where the refusals above give 1.
  ToolRun usage = tool({"pkg"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--out"), std::string::npos);

  // No temporary file is left beside the outputs.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // Matches names where something follows the extension, such as x.fit.tmp. The existing
    // mine.fit does not match, since nothing comes after it.
    EXPECT_EQ(entry.path().string().find(".fit."), std::string::npos) << entry.path();
  }
}

TEST_F(ExportRiderFitTool, DecodersRefuseADamagedFile) {
  // The two decoders do check: one flipped byte fails both.
  package(20, riders());
  ASSERT_EQ(tool({"pkg", "--out", "good.fit"}).status, 0);
  std::string bytes = vantor::common::read_file(dir_ / "good.fit");
  // XOR with a nonzero value changes the byte whatever it was: 0x00 becomes 0x5A and 0x5A becomes
  // 0x00. The file keeps its size.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
  vantor::common::write_new_file(dir_ / "bad.fit", bytes);
  EXPECT_FALSE(decode(dir_ / "bad.fit")["integrity"].get<bool>());
  ToolRun babel = gpsbabel(dir_ / "bad.fit");
  EXPECT_NE(babel.status, 0);
  EXPECT_NE(babel.err.find("CRC"), std::string::npos) << babel.err;
}

}  // namespace
