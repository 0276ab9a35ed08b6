/*
 * Runs the capture compression tool on small captures and checks its exit status, what it prints
 * and which files it leaves. Each test works in a fresh randomly named folder: capture() writes
 * the inputs there, run() starts the tool, and TearDown removes the folder. Usage errors must end
 * with status 2 before the output folder is made. Failures during the work are judged by which
 * outputs exist afterwards.
 */
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "tools/tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vantor::common::read_file;
using vantor::common::write_new_file;

using vantor::tools::testing::run_tool;
using vantor::tools::testing::ToolRun;

// Kept apart from kCapture so that a test can cut exactly this record off by its length. It must
// be defined first, because kCapture copies it when the two are initialised in order.
const std::string kEnd = R"({"kind": "end", "reason": "user_stop", "monotonicNs": "3000000000"})";
const std::string kCapture =
    R"({"kind": "start", "target": 42, "format": "experimental-sauce-states-v1", "monotonicNs": "0"})"
    "\n"
    R"({"kind": "profiles", "profiles": [{"athleteId": 42, "name": "Åsa Öberg"}], "monotonicNs": "1"})"
    "\n" +
    kEnd + "\n";

class BenchmarkJsonlZstd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-zstd-tool-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_);
  }
  void TearDown() override { vantor::tools::testing::remove_test_folder(dir_); }

  // Creates the parent folders as needed, so two captures can share a file name in different
  // folders.
  fs::path capture(const fs::path& relative, const std::string& bytes = kCapture) {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    write_new_file(path, bytes);
    return path;
  }

  // Runs the tool with `args`, standard output and error captured.
  ToolRun run(const std::vector<std::string>& args) { return run_tool(VANTOR_TOOL_BENCHMARK_JSONL_ZSTD, args, dir_); }

  fs::path dir_;
};

// A final newline gives no empty last line: "a\nb\n" is two lines and "" is none. The counts below
// therefore equal the number of results printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(BenchmarkJsonlZstd, CompressesEachCaptureAndWritesTheSummary) {
  // A non-ASCII folder name shows the \u escapes in both outputs.
  fs::path a = capture(fs::path(u8"Åsa") / "a.jsonl");
  fs::path b = capture("b.jsonl");
  // None of these folders exist yet, so success shows that the tool creates the missing parents
  // too.
  fs::path out = dir_ / "new" / "parents" / "out";

  ToolRun r = run({a.string(), b.string(), "--output-dir", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u);
  // The ordered type keeps the keys as the tool printed them. Both text comparisons below depend
  // on that order.
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const std::string& line : lines) {
    nlohmann::ordered_json result = nlohmann::ordered_json::parse(line);
    // One line, ", " and ": " separators, non-ASCII as \u escapes.
    EXPECT_EQ(line, vantor::common::to_json_text(result, vantor::common::json_form::kSpacedAscii));
    EXPECT_EQ(result["verified"], true);
    results.push_back(result);
  }
  // canonical() resolves links in the path and throws if the file is missing, so the "compressed"
  // checks also prove that the files were written.
  EXPECT_EQ(results[0]["source"], fs::canonical(a).string());
  EXPECT_NE(lines[0].find(R"("source": ")"), std::string::npos);
  EXPECT_NE(lines[0].find("\\u00c5sa"), std::string::npos);
  EXPECT_EQ(results[0]["compressed"], fs::canonical(out / "a.jsonl.zst").string());
  EXPECT_EQ(results[1]["compressed"], fs::canonical(out / "b.jsonl.zst").string());

  // Rebuilt from the printed lines, so the file must hold the same results in the same order, with
  // "results" before "note" and one newline at the end.
  nlohmann::ordered_json summary;
  summary["results"] = results;
  summary["note"] =
      "Single local run; timings include filesystem caching. Restore timing includes streaming "
      "SHA-256. No filtering, deduplication, thinning or upload.";
  EXPECT_EQ(
      read_file(out / "benchmark.json"),
      vantor::common::to_json_text(summary, vantor::common::json_form::kIndentedAscii) + "\n");
  EXPECT_EQ(read_file(a), kCapture);
}

// Outputs are named after the file name alone, so both captures would become race.jsonl.zst in the
// same folder.
TEST_F(BenchmarkJsonlZstd, SameFileNameTwiceIsAUsageErrorAndCreatesNothing) {
  fs::path a = capture(fs::path("one") / "race.jsonl");
  fs::path b = capture(fs::path("two") / "race.jsonl");
  fs::path out = dir_ / "out";
  ToolRun r = run({a.string(), b.string(), "--output-dir", out.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Capture filenames must be distinct"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--output-dir"), std::string::npos) << "no usage text: " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(out));
}

// Names differing only in case are two files on Linux and one on Windows,
// whose file names ignore case: there they are refused before anything is
// written, like the same name twice.
TEST_F(BenchmarkJsonlZstd, NamesDifferingOnlyInCaseFollowTheFileSystem) {
  fs::path a = capture(fs::path("one") / "race.jsonl");
  // This name and the next differ only in case, including Å against å, so a comparison that folds
  // ASCII letters alone would miss the clash. The first capture clashes with neither.
  fs::path b = capture(fs::path("two") / u8"RACE-Å.jsonl");
  fs::path c = capture(fs::path("three") / u8"race-å.jsonl");
  ToolRun r = run({a.string(), b.string(), c.string(), "--output-dir", (dir_ / "out").string()});
#ifdef _WIN32
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Capture filenames must be distinct"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
#else
  EXPECT_EQ(r.status, 0) << r.err;
#endif
}

TEST_F(BenchmarkJsonlZstd, UsageErrorsExitWithStatusTwo) {
  fs::path a = capture("a.jsonl");
  // The last case has everything required, so only the unknown option can make it fail.
  const std::vector<std::vector<std::string>> cases = {
      {a.string()},                               // no --output-dir
      {"--output-dir", (dir_ / "out").string()},  // no capture
      {a.string(), "--output-dir", (dir_ / "out").string(), "--bogus"},
  };
  for (const auto& args : cases) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

// Even an empty folder is refused. The status is 1 and not 2, because the command line itself is
// valid.
TEST_F(BenchmarkJsonlZstd, ExistingOutputFolderFailsBeforeAnyCaptureIsRead) {
  fs::path a = capture("a.jsonl");
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  ToolRun r = run({a.string(), "--output-dir", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(BenchmarkJsonlZstd, FirstFailureEndsTheRunAndKeepsEarlierResults) {
  fs::path good = capture("good.jsonl");
  // kCapture ends with kEnd and a newline, so removing kEnd.size() + 1 bytes leaves the start and
  // profiles lines whole, each with its newline.
  fs::path bad = capture("noend.jsonl", kCapture.substr(0, kCapture.size() - kEnd.size() - 1));
  fs::path later = capture("later.jsonl");
  fs::path out = dir_ / "out";
  ToolRun r = run({good.string(), bad.string(), later.string(), "--output-dir", out.string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Capture lacks a final end record: " + bad.string()), std::string::npos)
      << r.err;
  // Only the good capture is reported. The one after the failure is never compressed, and the
  // summary is missing because not every capture succeeded.
  EXPECT_EQ(lines_of(r.out).size(), 1u);
  EXPECT_TRUE(fs::exists(out / "good.jsonl.zst"));
  EXPECT_FALSE(fs::exists(out / "noend.jsonl.zst"));
  EXPECT_FALSE(fs::exists(out / "later.jsonl.zst"));
  EXPECT_FALSE(fs::exists(out / "benchmark.json"));
}

}  // namespace
