#include "capture/zstd_stream.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "tools/tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using vantor::tools::testing::run_tool;
using vantor::tools::testing::ToolRun;

class SaveTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-save-tool-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_);
    fs::copy_file(fs::path(VANTOR_TESTDATA_DIR) / "sample-race.jsonl", dir_ / "race.jsonl");
  }
  void TearDown() override { vantor::tools::testing::remove_test_folder(dir_); }
  ToolRun tool(const std::vector<std::string>& args) { return run_tool(VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE, args, dir_, dir_); }
  fs::path dir_;
};

TEST_F(SaveTool, PrintsProgressAndThePackageFolder) {
  // The spaces around the name must be gone in the manifest, while the folder is printed as given.
  ToolRun r = tool({"race.jsonl", "--output-dir", "pkg", "--name", " Kvällslopp "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kontrollerar inspelningen…\nFörbereder inspelningen för analys…\nKomprimerar och verifierar SHA-256…\n"
            "Sparat och verifierat: pkg\n");
  auto manifest = nlohmann::ordered_json::parse(vantor::common::read_file(dir_ / "pkg" / "manifest.json"));
  EXPECT_EQ(manifest["name"], "Kvällslopp");
  EXPECT_TRUE(fs::exists(dir_ / "pkg" / "capture.jsonl.zst"));
}

TEST_F(SaveTool, EndCheckFailureComesAfterAllThreeProgressTexts) {
  // An end record longer than the end check reads passes the inspection and
  // the import; the round trip's end check then refuses it, after the third
  // progress text, and no package is published.
  std::string text = vantor::common::read_file(dir_ / "race.jsonl");
  const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
  auto end = nlohmann::ordered_json::parse(text.substr(last));
  end["note"] = std::string(70000, 'x');
  text = text.substr(0, last) + end.dump() + "\n";
  vantor::common::write_new_file(dir_ / "long-end.jsonl", text);

  ToolRun r = tool({"long-end.jsonl", "--output-dir", "pkg", "--name", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Kontrollerar inspelningen…\nFörbereder inspelningen för analys…\nKomprimerar och verifierar SHA-256…\n");
  EXPECT_EQ(r.err,
            "Capture's last line is longer than 65536 bytes, the most the end check reads: long-end.jsonl\n");
  EXPECT_TRUE(fs::exists(dir_ / "pkg" / "recording.sqlite3"));
  EXPECT_FALSE(fs::exists(dir_ / "pkg" / "manifest.json"));
  EXPECT_FALSE(fs::exists(dir_ / "pkg" / "capture.jsonl.zst"));
}

TEST_F(SaveTool, FailuresAndUsage) {
  ToolRun missing_name = tool({"race.jsonl", "--output-dir", "pkg"});
  EXPECT_EQ(missing_name.status, 2);
  EXPECT_NE(missing_name.err.find("--name"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "pkg"));

  ToolRun blank = tool({"race.jsonl", "--output-dir", "pkg", "--name", "  "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "Ange ett inspelningsnamn.\n");
  EXPECT_EQ(blank.out, "");

  fs::create_directories(dir_ / "exists");
  ToolRun exists = tool({"race.jsonl", "--output-dir", "exists", "--name", "x"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_NE(exists.err.find("File exists"), std::string::npos);
  EXPECT_EQ(exists.out, "Kontrollerar inspelningen…\n");
}

#ifndef _WIN32
TEST_F(SaveTool, KilledAtAnyStepLeavesNoManifestBesideAnUnfinishedPackage) {
  // The race's lines between its start and its end, many times over: a
  // capture of tens of megabytes, whose save takes long enough to be killed
  // in the middle of each step. Wherever the kill lands, a folder with a
  // manifest holds the whole verified package, and a package file is only
  // ever the verified copy.
  const std::string race = vantor::common::read_file(dir_ / "race.jsonl");
  const std::size_t first_end = race.find('\n') + 1;
  const std::size_t last_begin = race.rfind('\n', race.size() - 2) + 1;
  std::string big = race.substr(0, first_end);
  for (int i = 0; i < 60; ++i) big += race.substr(first_end, last_begin - first_end);
  big += race.substr(last_begin);
  vantor::common::write_new_file(dir_ / "big.jsonl", big);
  const std::string capture_sha256 = vantor::common::digest_file(dir_ / "big.jsonl").sha256;

  const char* steps[] = {"Kontrollerar inspelningen…", "Förbereder inspelningen för analys…",
                         "Komprimerar och verifierar SHA-256…"};
  int folder = 0;
  for (const char* step : steps) {
    for (int delay_ms : {0, 40}) {
      SCOPED_TRACE(std::string(step) + " + " + std::to_string(delay_ms) + " ms");
      const std::string name = "pkg" + std::to_string(++folder);
      const fs::path out = dir_ / ("out" + std::to_string(folder));
      const pid_t pid = ::fork();
      if (pid == 0) {
        vantor::tools::testing::exec_tool_child(VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE,
                                                {"big.jsonl", "--output-dir", name, "--name", "x"}, dir_, out,
                                                ::open("/dev/null", O_WRONLY));
      }
      // Killed once the step's progress text is out (or when the save ended
      // before it was seen).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int wstatus = 0;
      bool ended = false;
      while (!ended && std::chrono::steady_clock::now() < give_up) {
        if (fs::exists(out) && vantor::common::read_file(out).find(step) != std::string::npos) break;
        ended = ::waitpid(pid, &wstatus, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
      }
      const fs::path package = dir_ / name;
      if (fs::exists(package / "manifest.json")) {
        auto manifest = nlohmann::ordered_json::parse(vantor::common::read_file(package / "manifest.json"));
        EXPECT_TRUE(manifest["compression"]["verified"].get<bool>());
        EXPECT_TRUE(fs::exists(package / "capture.jsonl.zst"));
        EXPECT_TRUE(fs::exists(package / "quality.json"));
        EXPECT_FALSE(fs::exists(package / "capture.jsonl.zst.partial"));
      } else if (fs::exists(package / "capture.jsonl.zst")) {
        // Renamed from the partial copy only once verified, before the
        // reports are written.
        vantor::capture::ZstdSource copy(package / "capture.jsonl.zst");
        EXPECT_EQ(vantor::common::digest_stream(copy).sha256, capture_sha256);
      }
    }
  }
}
#endif

}  // namespace
