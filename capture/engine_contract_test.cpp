#include "capture/engine_contract.h"

#include <gtest/gtest.h>

namespace vantor::capture {
namespace {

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
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.event, c.event) << c.line;
    EXPECT_EQ(l.text, c.text) << c.line;
  }
  EXPECT_TRUE(classify_engine_line("REC_STARTED: pen_entry").pen_entry);
  EXPECT_FALSE(classify_engine_line("REC_STARTED: manual").pen_entry);
}

TEST(EngineContract, CommandLineOfARun) {
  EngineCommand cmd = engine_command("/opt/vantor", "2851123", "/data/Original/20261020-170000-abcdef01.jsonl", false);
  EXPECT_EQ(cmd.program, std::filesystem::path("/opt/vantor") / NODE_RUNTIME);
  EXPECT_EQ(cmd.working_folder, std::filesystem::path("/opt/vantor"));
  EXPECT_EQ(cmd.arguments,
            (std::vector<std::string>{"/opt/vantor/engine/record.mjs", "--target", "2851123", "--seconds", "14400",
                                      "--out", "/data/Original/20261020-170000-abcdef01.jsonl", "--control"}));
  EXPECT_EQ(engine_command("/opt/vantor", "1", "/x.jsonl", true).arguments.back(), "--auto-pen");
}

TEST(EngineContract, NonAsciiFoldersReachTheCommandLineAsUtf8) {
  const std::string home = "/home/\xc3\x85sa/Dokument";  // a user named Åsa
  const auto path = [](const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); };
  EngineCommand cmd = engine_command(path(home + "/Vantor"), "1", path(home + "/Original/\xe2\x82\xac.jsonl"), false);
  EXPECT_EQ(cmd.arguments[0], home + "/Vantor/engine/record.mjs");
  EXPECT_EQ(cmd.arguments[6], home + "/Original/\xe2\x82\xac.jsonl");
}

}  // namespace
}  // namespace vantor::capture
