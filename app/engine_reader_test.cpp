/*
 * Follows engine output from raw bytes to posted events. The first tests cover the pieces alone:
 * repairing UTF-8 and cutting chunks into lines. The EngineLines fixture then feeds lines to
 * handle_engine_line, or real shell scripts to read_process, and looks at both the event queue and
 * the diagnostics log. The last tests drive EngineProcess directly, for writing, closing input,
 * killing and failing to start. They need /bin/sh and /bin/cat.
 */
#include "app/engine_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/testing/app_env.h"
#include "common/errors.h"

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

// The number of replacement characters is the point. A sequence that starts well and breaks off
// gives one, but a byte that cannot follow its lead byte starts anew: ED allows 80 to 9F next, so
// ED A0 80 gives three.
TEST(DecodeUtf8Lossy, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ALL GOOD", "ALL GOOD"},
      {"Ansluter \xC3\xA5", "Ansluter \xC3\xA5"},                  // å kept
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                          // stray byte
      {"\xC3", "\xEF\xBF\xBD"},                                    // truncated at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                              // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
      {"\xF0\x9F\x9A\xB4", "\xF0\x9F\x9A\xB4"},                    // four-byte character kept
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

// Feeds the chunks to one splitter, as successive reads would, and then calls finish, which hands
// over a last line without an ending. The callback copies each line, since a string_view does not
// own its text.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& chunk : chunks) splitter.feed(chunk, on_line);
  splitter.finish(on_line);
  return lines;
}

// A CR at the end of a chunk is the hard case: the line ends there, and an LF opening the next
// chunk must not add an empty one.
TEST(LineSplitter, EndsLinesAtLfCrAndCrLf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb\rc\r\nd"}), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split({"a\r", "\nb\n"}), (V{"a", "b"}));        // CR LF split across reads
  EXPECT_EQ(split({"a\r\r\nb"}), (V{"a", "", "b"}));        // CR then CR LF: an empty line between
  EXPECT_EQ(split({"a\n\nb"}), (V{"a", "", "b"}));
  EXPECT_EQ(split({"par", "tial", "\n"}), (V{"partial"}));
  EXPECT_EQ(split({"no end"}), (V{"no end"}));
  EXPECT_EQ(split({"x\n"}), (V{"x"}));
  EXPECT_EQ(split({"\n", "\r\n"}), (V{"", ""}));
}

// Gives each test its own folder, log and queue.
class EngineLines : public ::testing::Test {
 protected:
  testing::AppEnv env;
  std::unique_ptr<Diagnostics> diagnostics =
      std::make_unique<Diagnostics>(env.root / "Logs", "test");
  // Holds a raw pointer to the diagnostics, which must therefore be declared above it: members are
  // built in this order and destroyed in reverse.
  LogSink log{diagnostics.get()};
  EventQueue events;

  // Empties the queue without waiting, so a second call returns just what was posted since.
  std::vector<Event> drain() {
    std::vector<Event> out;
    while (auto e = events.try_take()) out.push_back(*e);
    return out;
  }
  // Closes the log before reading it, so call this after the last line has been handled.
  std::string log_text() {
    diagnostics->close();
    return read_text(diagnostics->log_path());
  }
};

// Nine lines give five events. The TypeError, the indented ALL GOOD, the chatter and the
// lower-case "all good" post nothing, so matching depends on both position and letter case.
TEST_F(EngineLines, EachLineKindPostsAndLogsAsItShould) {
  handle_engine_line("REC_STARTED: pen_entry  ", events, log);
  handle_engine_line("ARMED: watching", events, log);
  handle_engine_line("  TypeError: secret text 1234", events, log);
  handle_engine_line("ALL GOOD: fine", events, log);
  handle_engine_line("VARNING: slow", events, log);
  handle_engine_line("VARNING slow", events, log);
  handle_engine_line("  ALL GOOD", events, log);
  handle_engine_line("random chatter", events, log);
  handle_engine_line("all good", events, log);
  const auto got = drain();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, "recording_started");
  // Trailing spaces are gone, but the rest of the line is kept.
  EXPECT_EQ(got[0].value, "REC_STARTED: pen_entry");
  EXPECT_EQ(got[1].kind, "status");
  // The event carries the fixed status text, not the engine's own "ARMED: watching".
  EXPECT_EQ(got[1].value, STATUS_ARMED);
  EXPECT_EQ(got[2].value, "ALL GOOD: fine");
  EXPECT_EQ(got[3].value, "VARNING: slow");
  EXPECT_EQ(got[4].value, "VARNING slow");
  const std::string text = log_text();
  EXPECT_NE(text.find("\"collector_TypeError\""), std::string::npos);
  EXPECT_NE(text.find("\"collector_healthy\""), std::string::npos);
  EXPECT_NE(text.find("\"collector_status\""), std::string::npos);   // "VARNING:" as first word
  EXPECT_NE(text.find("\"collector_warning\""), std::string::npos);  // "VARNING" alone
  // Never the engine's text.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("slow"), std::string::npos);
  EXPECT_EQ(text.find("fine"), std::string::npos);
}

TEST_F(EngineLines, ReaderPostsStoppedAfterTheLastLineWithTheExitCode) {
  const fs::path script = env.root / "engine.sh";
  // The shell's printf writes the three kinds of line ending, the byte FF, which is not valid
  // UTF-8, and a last line without an ending. That last line must still arrive before the stopped
  // event.
  std::ofstream(script) << "printf 'Ansluter\\r\\nALL GOOD 1\\rALL GOOD \\377 2\\nREC_STARTED: manual'\nexit 7\n";
  auto process = EngineProcess::start("/bin/sh", {script.string()}, env.root);
  read_process(*process, events, log);
  const auto got = drain();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].value, "Ansluter");
  EXPECT_EQ(got[1].value, "ALL GOOD 1");
  EXPECT_EQ(got[2].value, "ALL GOOD \xEF\xBF\xBD 2");
  EXPECT_EQ(got[3].kind, "recording_started");
  EXPECT_EQ(got[4].kind, "stopped");
  EXPECT_EQ(got[4].value, 7);
  EXPECT_TRUE(process->has_exited());
}

TEST_F(EngineLines, StandardErrorIsMergedAndTheEnvironmentAndFolderAreHandedOver) {
  const fs::path script = env.root / "engine.sh";
  // Writes to standard error only, so the event below proves that both streams are read as one.
  std::ofstream(script) << "echo \"STARTAR $VANTOR_MONITOR_USERNAME $(pwd)\" >&2\n";
  fs::create_directories(env.root / "work");
  auto process = EngineProcess::start("/bin/sh", {script.string()}, env.root / "work",
                                      {{"VANTOR_MONITOR_USERNAME", "ghost"}});
  read_process(*process, events, log);
  const auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  // pwd may report a path with symbolic links resolved, so the expected folder is made canonical
  // too.
  EXPECT_EQ(got[0].value, "STARTAR ghost " + fs::canonical(env.root / "work").string());
  EXPECT_EQ(got[1].value, 0);
}

TEST(EngineProcess, WritingAfterTheChildClosedItsInputFailsWithoutSignal) {
  // The shell closes its own input but stays alive in sleep, so the failed write comes from the
  // closed pipe and not from an ended process.
  auto process = EngineProcess::start("/bin/sh", {"-c", "exec 0<&-; sleep 5"}, ".");
  // Gives the child time to close its end; an earlier write could land in the pipe's buffer and
  // succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
  // program; an exception is wanted instead.
  EXPECT_THROW(process->write_line("STOP\n"), common::IoError);
  process->kill();
  // Death by a signal is reported the shell's way, as 128 plus its number; 9 is SIGKILL.
  EXPECT_EQ(process->wait(), 128 + 9);
}

TEST(EngineProcess, CloseInputEndsAReadingChildAndAMissingProgramFailsToStart) {
  auto process = EngineProcess::start("/bin/cat", {}, ".");
  process->write_line("hello\n");
  char buffer[16];
  // "hello" and its line feed make six bytes.
  EXPECT_EQ(process->read(buffer, sizeof buffer), 6u);
  process->close_input();
  EXPECT_THROW(process->write_line("x\n"), common::IoError);
  // cat ends at end of input, which closes its output, and read then reports 0.
  EXPECT_EQ(process->read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(process->wait(), 0);
  EXPECT_THROW(EngineProcess::start("/nonexistent/node", {}, "."), common::IoError);
}

}  // namespace
}  // namespace vantor::app
