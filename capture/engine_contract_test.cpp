/*
 * Tests the classification of engine output lines and the assembly of the command line. The first
 * test walks a table of lines with the expected kind, event and text; the others build commands
 * from absolute folders and compare arguments by position, so a change in argument order fails
 * here. No engine is started; paths are only composed and compared.
 */
#include "capture/engine_contract.h"

#include "common/files.h"

#include <gtest/gtest.h>

namespace vantor::capture {
namespace {

// The near misses carry the rules: a leading space defeats the status and recording prefixes but
// not the error names, letter case counts, and a status prefix may match inside a longer word, as
// "ALL GOODNESS" shows.
TEST(EngineContract, ClassifiesOutputLines) {
  using K = EngineLineKind;
  struct Case {
    const char* line;
    K kind;
    const char* event;
    const char* text;
  } cases[] = {
      {"REC_STARTED: pen_entry  ", K::RecordingStarted, "", "REC_STARTED: pen_entry"},
      {"REC_STARTED: manual", K::RecordingStarted, "", "REC_STARTED: manual"},
      {" REC_STARTED: manual", K::Ignored, "", ""},
      {"ARMED: waiting in pen", K::Armed, "", ""},
      {"TypeError: x is undefined", K::EngineError, "collector_TypeError", ""},
      {"   RangeError: bad", K::EngineError, "collector_RangeError", ""},
      {"Error: boom", K::EngineError, "collector_Error", ""},
      {"SyntaxError : spaced", K::Ignored, "", ""},
      {"typeerror: lower", K::Ignored, "", ""},
      {"ALL GOOD 12 states/s", K::Status, "collector_healthy", "ALL GOOD 12 states/s"},
      {"  ALL GOOD with leading spaces", K::Ignored, "", ""},
      {"STARTAR insamling", K::Status, "collector_starting", "STARTAR insamling"},
      {"VARNING inga paket", K::Status, "collector_warning", "VARNING inga paket"},
      {"VARNING: med kolon", K::Status, "collector_status", "VARNING: med kolon"},
      {"VARNING", K::Status, "collector_warning", "VARNING"},
      {"AVBRYT nu", K::Status, "collector_action_required", "AVBRYT nu"},
      {"AVBRUTET av servern", K::Status, "collector_aborted", "AVBRUTET av servern"},
      {"AVBRYTX", K::Status, "collector_status", "AVBRYTX"},
      {"Avslutat: 120 s", K::Status, "collector_finished", "Avslutat: 120 s"},
      {"Ansluter till Zwift\t", K::Status, "collector_connecting", "Ansluter till Zwift"},
      {"ALL GOODNESS", K::Status, "collector_healthy", "ALL GOODNESS"},
      {"debug: something", K::Ignored, "", ""},
      {"", K::Ignored, "", ""},
  };
  for (const auto& c : cases) {
    EngineLine l = classify_engine_line(c.line);
    // The streamed line names the failing row, since EXPECT checks let the loop go on.
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.event, c.event) << c.line;
    EXPECT_EQ(l.text, c.text) << c.line;
  }
  // The table has no column for pen_entry, so the flag is checked apart.
  EXPECT_TRUE(classify_engine_line("REC_STARTED: pen_entry").pen_entry);
  EXPECT_FALSE(classify_engine_line("REC_STARTED: manual").pen_entry);
}

// An absolute folder on each system: "/opt/vantor" has no drive on Windows.
#ifdef _WIN32
const std::string kRoot = "C:\\Vantor";
const std::string kData = "D:\\data";
#else
const std::string kRoot = "/opt/vantor";
const std::string kData = "/data";
#endif

// Going through u8string makes the path read the bytes as UTF-8 on every system; a plain
// std::string would be read in the native narrow encoding on Windows.
std::filesystem::path utf8_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

TEST(EngineContract, CommandLineOfARun) {
  const auto capture = utf8_path(kData) / "Original" / "20261020-170000-abcdef01.jsonl";
  EngineCommand cmd = engine_command(kRoot, "2851123", capture, false);
  EXPECT_EQ(cmd.program, (std::filesystem::path(kRoot) / NODE_RUNTIME).make_preferred());
  EXPECT_EQ(cmd.working_folder, std::filesystem::path(kRoot));
  EXPECT_EQ(cmd.arguments,
            (std::vector<std::string>{common::path_text(std::filesystem::path(kRoot) / "engine" / "record.mjs"),
                                      "--target", "2851123", "--seconds", "14400", "--out",
                                      common::path_text(capture), "--control"}));
  // The pen flag is appended after --control, so back() finds it.
  EXPECT_EQ(engine_command(kRoot, "1", capture, true).arguments.back(), "--auto-pen");
}

TEST(EngineContract, NonAsciiFoldersReachTheCommandLineAsUtf8) {
  const auto home = utf8_path(kData) / utf8_path("\xc3\x85sa") / "Dokument";  // a user named Åsa
  EngineCommand cmd = engine_command(home / "Vantor", "1", home / "Original" / utf8_path("\xe2\x82\xac.jsonl"), false);
  const std::string home_text = common::path_text(home);
  // preferred_separator is a wchar_t on Windows, hence the cast before it is joined to narrow
  // text.
  const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  EXPECT_EQ(cmd.arguments[0], home_text + separator + "Vantor" + separator + "engine" + separator + "record.mjs");
  // Index 6 is the capture path: script, --target, ID, --seconds, limit and --out take 0 to 5.
  EXPECT_EQ(cmd.arguments[6], home_text + separator + "Original" + separator + "\xe2\x82\xac.jsonl");
  EXPECT_NE(home_text.find("\xc3\x85sa"), std::string::npos);
}

}  // namespace
}  // namespace vantor::capture
