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

}  // namespace
