#include "common/files.h"
#include "common/uuid.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line; captures standard output and error.
ToolRun run(const std::string& command, const fs::path& dir) {
  fs::path err_file = dir / ("stderr-" + vantor::common::random_uuid_hex());
  ToolRun r;
  FILE* pipe = popen((command + " 2>'" + err_file.string() + "'").c_str(), "r");
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = vantor::common::read_file(err_file);
  fs::remove(err_file);
  return r;
}

class InspectTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-inspect-tool-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_);
    capture_ = dir_ / "capture \xc3\xa5.jsonl";
    fs::copy_file(fs::path(VANTOR_TESTDATA_DIR) / "sample-race.jsonl", capture_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string tool(const std::string& args) { return std::string("'") + VANTOR_TOOL_INSPECT_COLLECTOR_CAPTURE + "' " + args; }
  fs::path dir_;
  fs::path capture_;
};

TEST_F(InspectTool, PrintsTheReportAsAsciiJson) {
  ToolRun r = run(tool("'" + capture_.string() + "'"), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  for (unsigned char c : r.out) ASSERT_LT(c, 0x80);
  auto report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(report["file"], vantor::common::resolved_path(capture_).string());
  EXPECT_EQ(r.out.substr(0, 12), "{\n  \"file\": ");
}

TEST_F(InspectTool, WritesANewReportFileAndASummary) {
  fs::path out = dir_ / "report.json";
  ToolRun r = run("cd '" + dir_.string() + "' && " + tool("'" + capture_.string() + "' --output report.json"), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = vantor::common::read_file(out);
  EXPECT_NE(text.back(), '\n');
  auto report = nlohmann::ordered_json::parse(text);
  std::string expected = "Report: report.json\nAssessment: " + report["assessment"].get<std::string>() +
                         "; riders: " + std::to_string(report["riderCount"].get<int>()) +
                         "; observations: " + std::to_string(report["observations"].get<int>()) + "\n";
  for (const auto& c : report["concerns"]) expected += c.get<std::string>() + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(InspectTool, RefusesAnExistingOutputAfterInspecting) {
  fs::path out = dir_ / "report.json";
  vantor::common::write_new_file(out, "keep me");
  ToolRun r = run(tool("'" + capture_.string() + "' --output '" + out.string() + "'"), dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
  EXPECT_EQ(vantor::common::read_file(out), "keep me");
}

TEST_F(InspectTool, UsageAndReadFailures) {
  ToolRun none = run(tool(""), dir_);
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("capture"), std::string::npos);
  ToolRun help = run(tool("--help"), dir_);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("New JSON report; existing files are never overwritten"), std::string::npos);
  ToolRun missing = run(tool("'" + (dir_ / "nope.jsonl").string() + "' --output '" + (dir_ / "r.json").string() + "'"), dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "r.json"));
}

}  // namespace
