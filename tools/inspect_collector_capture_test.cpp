/*
 * Runs the inspection tool on a copy of a sample capture and checks its two ways of reporting:
 * JSON on standard output, or a new file with a short summary printed. Each test has its own
 * folder, which SetUp fills and TearDown removes. The failure tests also check that an existing
 * file is kept and that no report appears for a capture that cannot be read.
 */
#include "common/files.h"
#include "tools/tool_run.h"
#include "common/uuid.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using vantor::tools::testing::run_tool;
using vantor::tools::testing::ToolRun;

class InspectTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-inspect-tool-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_);
    // The name holds a space and å as its two UTF-8 bytes, so every run also tests how arguments
    // are passed on.
    capture_ = dir_ / "capture \xc3\xa5.jsonl";
    fs::copy_file(fs::path(VANTOR_TESTDATA_DIR) / "sample-race.jsonl", capture_);
  }
  void TearDown() override { vantor::tools::testing::remove_test_folder(dir_); }
  // Give a cwd when an argument is a relative path, as the report test does.
  ToolRun tool(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return run_tool(VANTOR_TOOL_INSPECT_COLLECTOR_CAPTURE, args, dir_, cwd);
  }
  fs::path dir_;
  fs::path capture_;
};

TEST_F(InspectTool, PrintsTheReportAsAsciiJson) {
  ToolRun r = tool({capture_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The bytes are read as unsigned: in a signed char 0xC3 is negative and would pass as less than
  // 0x80.
  for (unsigned char c : r.out) ASSERT_LT(c, 0x80);
  auto report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(report["file"], vantor::common::resolved_path(capture_).string());
  // The 12 characters are the brace, the newline, two spaces, the quoted key (6), the colon and a
  // space. They pin the indent and "file" as the first key.
  EXPECT_EQ(r.out.substr(0, 12), "{\n  \"file\": ");
}

TEST_F(InspectTool, WritesANewReportFileAndASummary) {
  fs::path out = dir_ / "report.json";
  ToolRun r = tool({capture_.string(), "--output", "report.json"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = vantor::common::read_file(out);
  EXPECT_NE(text.back(), '\n');
  auto report = nlohmann::ordered_json::parse(text);
  // Built from the report file itself, so the summary must agree with it. The file name appears as
  // it was typed, not as a full path.
  std::string expected = "Report: report.json\nAssessment: " + report["assessment"].get<std::string>() +
                         "; riders: " + std::to_string(report["riderCount"].get<int>()) +
                         "; observations: " + std::to_string(report["observations"].get<int>()) + "\n";
  for (const auto& c : report["concerns"]) expected += c.get<std::string>() + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(InspectTool, RefusesAnExistingOutputAfterInspecting) {
  fs::path out = dir_ / "report.json";
  vantor::common::write_new_file(out, "keep me");
  ToolRun r = tool({capture_.string(), "--output", out.string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
  EXPECT_EQ(vantor::common::read_file(out), "keep me");
}

TEST_F(InspectTool, UsageAndReadFailures) {
  ToolRun none = tool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("capture"), std::string::npos);
  ToolRun help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("New JSON report; existing files are never overwritten"), std::string::npos);
  ToolRun missing = tool({(dir_ / "nope.jsonl").string(), "--output", (dir_ / "r.json").string()});
  // The command line is valid here, so a missing capture gives 1 where a missing argument gives 2.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "r.json"));
}

}  // namespace
