/*
 * Takes a sample race through three tools in turn: save_collector_capture makes a package,
 * analyse_recording turns it into a result folder and inspect_analysis reads that folder. SetUp
 * does the saving, so a test starts from a finished package called "pkg" in a folder of its own.
 * The tests compare the tools' text output and exit status, and use separate output names because
 * an analysis refuses a folder that exists.
 */
#include "common/files.h"
#include "common/uuid.h"
#include "tools/tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using vantor::tools::testing::run_tool;
using vantor::tools::testing::ToolRun;
using Json = nlohmann::ordered_json;

// The sample race saved once into a package, then analysed by the tool and
// summarised by inspect_analysis.
class AnalyseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("vantor-analyse-tool-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_);
    fs::copy_file(fs::path(VANTOR_TESTDATA_DIR) / "sample-race.jsonl", dir_ / "race.jsonl");
    ToolRun saved = run_tool(VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE, {"race.jsonl", "--output-dir", "pkg", "--name", "Lopp"},
                             dir_, dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, while TearDown still removes
    // the folder.
    ASSERT_EQ(saved.status, 0) << saved.err;
  }
  void TearDown() override { vantor::tools::testing::remove_test_folder(dir_); }
  ToolRun analyse(const std::vector<std::string>& args) {
    return run_tool(VANTOR_TOOL_ANALYSE_RECORDING, args, dir_, dir_);
  }
  ToolRun inspect(const std::vector<std::string>& args) {
    return run_tool(VANTOR_TOOL_INSPECT_ANALYSIS, args, dir_, dir_);
  }
  fs::path dir_;
};

TEST_F(AnalyseTool, APackageAndItsRecordingGiveTheSameAnalysisWhichInspectSummarises) {
  ToolRun a = analyse({"pkg", "--out", "a"});
  ASSERT_EQ(a.status, 0) << a.err;
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(a.out.rfind("Analysis: a\nAnalysis id: ", 0), 0u) << a.out;
  EXPECT_NE(a.err.find("Saved validation\n"), std::string::npos);
  ToolRun b = analyse({"pkg/recording.sqlite3", "--out", "b"});
  ASSERT_EQ(b.status, 0) << b.err;
  // The first lines name different folders, "Analysis: a" and "Analysis: b", so they are cut off
  // before comparing.
  EXPECT_EQ(a.out.substr(a.out.find('\n') + 1), b.out.substr(b.out.find('\n') + 1));  // id and fingerprint

  // The headline first, one item a line; the store's summary with --json.
  ToolRun headline = inspect({"a"});
  ASSERT_EQ(headline.status, 0) << headline.err;
  EXPECT_EQ(headline.out.rfind("Inspelning: Lopp\n", 0), 0u) << headline.out;
  // The leading line break requires the label to begin a line.
  for (const char* item : {"\nMålåkare: ", "\nPlacering: ", "\nMedeleffekt i loppet: ", "\nAnalysens kontroller: "}) {
    EXPECT_NE(headline.out.find(item), std::string::npos) << item << "\n" << headline.out;
  }
  EXPECT_EQ(headline.out.find('{'), std::string::npos);
  ToolRun summary = inspect({"a", "--json"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  const Json s = Json::parse(summary.out);
  EXPECT_EQ(s["run"]["status"], "complete");
  EXPECT_EQ(s["run"]["algorithm_version"], "offline-v3");
  EXPECT_GT(s["counts"]["participants"].get<int>(), 1);
  EXPECT_GT(s["counts"]["trajectories"].get<int>(), 1);
  EXPECT_EQ(s["counts"]["validation"], 8);
  EXPECT_FALSE(s["race_windows"].empty());
  // The folder and the database inside it must give identical output in both forms.
  EXPECT_EQ(inspect({"a/analysis.sqlite3", "--json"}).out, summary.out);
  EXPECT_EQ(inspect({"a/analysis.sqlite3"}).out, headline.out);
}

TEST_F(AnalyseTool, AConfigurationChangesTheIdAndBadInputFails) {
  vantor::common::write_new_file(dir_ / "config.json", R"({"gap_seconds": 5})");
  ToolRun plain = analyse({"pkg", "--out", "plain"});
  ToolRun other = analyse({"pkg", "--out", "other", "--config", "config.json"});
  ASSERT_EQ(other.status, 0) << other.err;
  // Again without the first line, which would differ by folder name even if the configuration had
  // no effect.
  EXPECT_NE(plain.out.substr(plain.out.find('\n')), other.out.substr(other.out.find('\n')));

  // Valid JSON with a value out of range: 20 is checked against the default split_distance_m, and
  // the message therefore carries no line and column.
  vantor::common::write_new_file(dir_ / "bad.json", R"({"join_distance_m": 20})");
  ToolRun bad = analyse({"pkg", "--out", "bad", "--config", "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Analysis configuration 'bad.json': join_distance_m must be below split_distance_m\n");
  // The configuration is loaded before the analysis starts, so a bad one leaves no output folder.
  EXPECT_FALSE(fs::exists(dir_ / "bad"));

  // Relies on the first run of this test having made "plain".
  ToolRun exists = analyse({"pkg", "--out", "plain"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_NE(exists.err.find("exists"), std::string::npos) << exists.err;

  ToolRun usage = analyse({"pkg"});
  // Usage errors end with 2 from parse_arguments, failures during the work with 1.
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--out"), std::string::npos);

  ToolRun missing = inspect({"nothing-here"});
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
