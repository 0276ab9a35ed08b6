// What the console tools say when they are given the wrong thing: each bad
// input names what it is and the path as the user wrote it.
#include "common/files.h"
#include "common/uuid.h"
#include "tools/tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using vantor::tools::testing::run_tool;
using vantor::tools::testing::ToolRun;

// Runs three console tools on wrong input and compares exit status, standard error and the files
// left behind with what each case expects. The fixture builds one folder with a real capture, a
// package saved from it and a set of damaged files, and the test walks a table of cases through
// run_tool in that folder. The cases share the folder and run in order, so none may leave anything
// behind that a later one could trip over. The number of folder entries is checked once at the
// end, which ties the fixture's files to that count.
struct BadInput {
  const char* name;
  const char* tool;
  std::vector<std::string> args;
  std::string message;  // the whole of standard error, when `exact`; else a part of it
  // Set to false when part of the text comes from the operating system and only the rest can be
  // compared.
  bool exact = true;
};

class ToolMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-tool-messages-" + vantor::common::random_uuid_hex());
    fs::create_directories(dir_ / "empty-folder");
    fs::copy_file(fs::path(VANTOR_TESTDATA_DIR) / "sample-race.jsonl", dir_ / "race.jsonl");
    // The package is made by the real save tool, so the cases that take "pkg" get past the package
    // check and fail on their configuration or output path instead. A failed save is fatal here,
    // and googletest then skips the test body.
    ToolRun saved = run_tool(VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE, {"race.jsonl", "--output-dir", "pkg", "--name", "Lopp"},
                             dir_, dir_);
    ASSERT_EQ(saved.status, 0) << saved.err;
    write("empty.jsonl", "");
    write("notes.txt", "Att göra:\n- cykla\n");
    // Whitespace alone must count as empty, not as a JSON syntax error.
    write("empty.json", " \n");
    write("open.json", "{");
    // The stray bracket is at column 23 of the third line: two spaces, 18 characters of quoted
    // name, a colon and a space come before it.
    write("lines.json", "{\n  \"gap_seconds\": 5,\n  \"split_distance_m\": ]\n}");
    // The letter å takes two bytes in UTF-8. The x is the seventh character but the eighth byte,
    // so the expected column 7 shows that characters are counted.
    write("wide.json", "{\"å\": x}");
    write("list.json", "[1]");
    // Only the join distance is given, so the expected message depends on the default split
    // distance being no more than 20.
    write("crossed.json", R"({"join_distance_m": 20})");
  }
  void TearDown() override { vantor::tools::testing::remove_test_folder(dir_); }
  void write(const char* name, const std::string& text) { vantor::common::write_new_file(dir_ / name, text); }
  fs::path dir_;
};

// Shared by the analysis and the FIT export, which must word this alike. The path appears twice,
// quoted as typed.
const std::string kRawCapture =
    "'race.jsonl' is a raw capture, not a saved recording. Save it first (\"Spara\" in the window, or "
    "save_collector_capture 'race.jsonl' --output-dir PACKAGE --name NAME), then give the package folder.\n";

TEST_F(ToolMessages, BadInputsAreNamedForWhatTheyAre) {
  const std::string analyse = VANTOR_TOOL_ANALYSE_RECORDING;
  const std::string fit = VANTOR_TOOL_EXPORT_RIDER_FIT;
  const std::string save = VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE;
  // The arguments are complete in each case, so the failure comes from the tool's own checks and
  // not from argument parsing.
  const BadInput cases[] = {
      {"raw capture to the analysis", "analyse", {"race.jsonl", "--out", "out"}, kRawCapture},
      {"raw capture to the FIT export", "fit", {"race.jsonl", "--out", "out.fit"}, kRawCapture},
      {"empty file to the analysis", "analyse", {"empty.jsonl", "--out", "out"},
       "'empty.jsonl' is an empty file, not a recording.\n"},
      {"empty file to the FIT export", "fit", {"empty.jsonl", "--out", "out.fit"},
       "'empty.jsonl' is an empty file, not a recording.\n"},
      {"text file to the analysis", "analyse", {"notes.txt", "--out", "out"},
       "'notes.txt' is not a recording: give a package folder or its recording.sqlite3 (an SQLite recording "
       "database).\n"},
      {"the package's zstd copy", "fit", {"pkg/capture.jsonl.zst", "--out", "out.fit"},
       "'pkg/capture.jsonl.zst' is a zstd-compressed file (a package's copy of its capture), not a recording. Give "
       "the package folder that holds it, or its recording.sqlite3.\n"},
      {"a folder that is no package", "analyse", {"empty-folder", "--out", "out"},
       "'empty-folder' is a folder without recording.sqlite3: not a saved package. Give the package folder that "
       "\"Spara\" or save_collector_capture made, or its recording.sqlite3.\n"},
      {"empty configuration", "analyse", {"pkg", "--out", "out", "--config", "empty.json"},
       "Analysis configuration 'empty.json' is empty: it needs a JSON object.\n"},
      {"configuration cut off", "analyse", {"pkg", "--out", "out", "--config", "open.json"},
       "Analysis configuration 'open.json' is not valid JSON at line 1, column 2: Expecting property name enclosed "
       "in double quotes\n"},
      {"configuration broken on its third line", "analyse", {"pkg", "--out", "out", "--config", "lines.json"},
       "Analysis configuration 'lines.json' is not valid JSON at line 3, column 23: Expecting value\n"},
      {"columns count characters", "analyse", {"pkg", "--out", "out", "--config", "wide.json"},
       "Analysis configuration 'wide.json' is not valid JSON at line 1, column 7: Expecting value\n"},
      {"configuration that is no object", "analyse", {"pkg", "--out", "out", "--config", "list.json"},
       "Analysis configuration 'list.json': Unknown configuration fields or non-object configuration\n"},
      {"configuration with crossed distances", "analyse", {"pkg", "--out", "out", "--config", "crossed.json"},
       "Analysis configuration 'crossed.json': join_distance_m must be below split_distance_m\n"},
      {"FIT output that is a new folder", "fit", {"pkg", "--out", "newdir/"},
       "'newdir/' is a folder: give the name of the new FIT file\n"},
      {"FIT output that is a folder", "fit", {"pkg", "--out", "empty-folder"},
       "'empty-folder' is a folder: give the name of the new FIT file\n"},
      // The message is the system's own; it names the file asked for, never
      // the hidden temporary file beside it.
      {"FIT output in a missing folder", "fit", {"pkg", "--out", "newdir/race.fit"}, ": 'newdir/race.fit'\n", false},
      {"empty file to the save", "save", {"empty.jsonl", "--output-dir", "saved", "--name", "x"},
       "Filen är tom och innehåller ingen inspelning. Originalet finns kvar.\n"},
      {"text file to the save", "save", {"notes.txt", "--output-dir", "saved", "--name", "x"},
       "Filen är ingen inspelning från insamlaren: den består inte av JSON-rader. Originalet finns kvar.\n"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    // A tool name other than "analyse" or "fit" runs the save tool.
    const std::string tool = std::string(c.tool) == "analyse" ? analyse : std::string(c.tool) == "fit" ? fit : save;
    // The test folder is also the working folder, so the relative paths in the arguments turn up
    // unchanged in the messages.
    const ToolRun r = run_tool(tool, c.args, dir_, dir_);
    EXPECT_EQ(r.status, 1);
    if (c.exact) {
      EXPECT_EQ(r.err, c.message);
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // A temporary name containing ".fit-" must not reach the user.
      EXPECT_EQ(r.err.find(".fit-"), std::string::npos) << r.err;
    }
    // These are the output names the cases ask for, apart from empty-folder, which the fixture
    // made itself.
    for (const char* made : {"out", "out.fit", "newdir", "saved"}) EXPECT_FALSE(fs::exists(dir_ / made)) << made;
  }
  // Nothing is left beside the output either (no temporary files).
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(vantor::common::path_text(entry.path().filename()));
  // Eleven is what SetUp makes: empty-folder, race.jsonl, pkg and eight written files. run_tool
  // removes its own capture files, so they do not count. Change this number when SetUp gains or
  // loses a file.
  EXPECT_EQ(left.size(), 11u) << ::testing::PrintToString(left);
}

}  // namespace
