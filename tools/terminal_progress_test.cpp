// The progress bar of save_collector_capture and benchmark_jsonl_zstd: drawn
// on standard error when that is a terminal, absent otherwise.
#include <gtest/gtest.h>

#ifdef _WIN32
// The tests draw on a pseudo-terminal (forkpty), which Windows lacks.
TEST(TerminalProgress, NeedsAPseudoTerminal) {
  // The rest of the file sits in the other branch because tool_run_terminal.h needs pty.h; this
  // single skipped test still leaves an entry with the reason in the Windows report.
  GTEST_SKIP() << "no pseudo-terminal (forkpty) on Windows; the bar's console output is not tested there";
}
#else

#include "common/files.h"
#include "common/uuid.h"
#include "tools/tool_run.h"
#include "tools/tool_run_terminal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vantor::tools::testing::run_tool;
using vantor::tools::testing::run_tool_on_terminal;
using vantor::tools::testing::ToolRun;

// The tests run the built tools as child processes and judge the bar by the bytes that reach
// standard error. Each test gets its own randomly named folder, which serves both as the child's
// working folder and as the place for captured output, so parallel runs do not meet.
class TerminalProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-terminal-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_);
    fs::copy_file(fs::path(VANTOR_TESTDATA_DIR) / "sample-race.jsonl", dir_ / "race.jsonl");
    // The same sample under a second name gives the benchmark test two captures of equal size.
    fs::copy_file(fs::path(VANTOR_TESTDATA_DIR) / "sample-race.jsonl", dir_ / "other.jsonl");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The percentages drawn, in order.
std::vector<double> percents(const std::string& terminal) {
  std::vector<double> out;
  // Matches one complete draw: thirty cells, the number, then the erase sequence. The number is
  // padded to five characters, so 7.5 follows three spaces and 100.0 only one, hence the " +". A
  // clear has no brackets and is not counted.
  static const std::regex bar(R"(\r\[[#-]{30}\] +([0-9]+\.[0-9]) %\x1b\[K)");
  for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), bar); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stod((*it)[1].str()));
  }
  return out;
}

void expect_a_bar_that_rises_to_100_and_is_cleared(const std::string& terminal) {
  const std::vector<double> shown = percents(terminal);
  // An empty list ends the helper here, since back() below needs an element.
  ASSERT_FALSE(shown.empty()) << terminal;
  // Equal neighbours are allowed because line() redraws the bar with an unchanged percentage after
  // each printed line.
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i], shown[i - 1]) << terminal;
  EXPECT_EQ(shown.back(), 100.0);
  const std::string cleared = "\r\x1b[K";
  ASSERT_GE(terminal.size(), cleared.size());
  // A draw also ends in the erase sequence, but after "%"; only clear() puts it directly after
  // "\r", so this ending proves that no bar is left.
  EXPECT_EQ(terminal.substr(terminal.size() - cleared.size()), cleared) << "the bar is taken away at the end";
}

TEST_F(TerminalProgress, SaveToolDrawsABarOnlyOnATerminal) {
  const std::vector<std::string> args{"race.jsonl", "--output-dir", "pkg", "--name", "Lopp"};
  ToolRun plain = run_tool(VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE, args, dir_, dir_);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "") << "nothing extra when standard error is not a terminal";

  // The second run gets a folder of its own, because the tool fails when the output folder exists,
  // as the next test shows.
  const std::vector<std::string> again{"race.jsonl", "--output-dir", "pkg2", "--name", "Lopp"};
  ToolRun shown = run_tool_on_terminal(VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE, again, dir_, dir_);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "Kontrollerar inspelningen…\nFörbereder inspelningen för analys…\nKomprimerar och verifierar SHA-256…\n"
            "Sparat och verifierat: pkg2\n")
      << "standard output is unchanged";
  expect_a_bar_that_rises_to_100_and_is_cleared(shown.err);
}

TEST_F(TerminalProgress, SaveToolFailureOnATerminalShowsTheMessageOnACleanLine) {
  fs::create_directories(dir_ / "exists");
  ToolRun r = run_tool_on_terminal(VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE,
                                   {"race.jsonl", "--output-dir", "exists", "--name", "Lopp"}, dir_, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kontrollerar inspelningen…\n");
  // The bar is cleared before the message; the terminal turns "\n" into "\r\n".
  const std::size_t message = r.err.find("File exists");
  ASSERT_NE(message, std::string::npos) << r.err;
  // The last "\r" before the message must be the start of a clear. Had a bar been drawn after the
  // last clear, its own "\r" would lie later and the two positions would differ.
  EXPECT_EQ(r.err.rfind("\r\x1b[K", message), r.err.find_last_of('\r', message)) << r.err;
}

TEST_F(TerminalProgress, BenchmarkToolDrawsOneBarOverAllCapturesOnlyOnATerminal) {
  ToolRun plain = run_tool(VANTOR_TOOL_BENCHMARK_JSONL_ZSTD, {"race.jsonl", "other.jsonl", "--output-dir", "out"}, dir_,
                           dir_);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  ToolRun shown = run_tool_on_terminal(VANTOR_TOOL_BENCHMARK_JSONL_ZSTD,
                                       {"race.jsonl", "other.jsonl", "--output-dir", "out2"}, dir_, dir_);
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::istringstream lines(shown.out);
  std::vector<nlohmann::ordered_json> results;
  // parse throws on text that is not JSON, so a stray message on standard output fails the test
  // here.
  for (std::string line; std::getline(lines, line);) results.push_back(nlohmann::ordered_json::parse(line));
  ASSERT_EQ(results.size(), 2u) << "one result line per capture on standard output, nothing else";
  EXPECT_EQ(results[0]["verified"], true);
  EXPECT_EQ(results[1]["verified"], true);
  // A bar that started again at 0 for the second capture would break the rising order, so this
  // also shows that one bar spans both.
  expect_a_bar_that_rises_to_100_and_is_cleared(shown.err);
  // Halfway through the run (the first of two equal captures done) the bar
  // had not yet reached 100 %.
  const std::vector<double> shown_percents = percents(shown.err);
  EXPECT_LT(shown_percents.front(), 100.0);
}

}  // namespace

#endif  // _WIN32
