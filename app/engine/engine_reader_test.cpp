#include "app/engine/engine_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/base/path_text.h"
#include "app/testing/app_env.h"
#include "app/testing/standin.h"
#include "common/errors.h"

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

// The exit code of a child ended by EngineProcess::kill(): SIGKILL on Linux,
// TerminateProcess's code on Windows.
#ifdef _WIN32
constexpr int kKilledExitCode = 1;
#else
// The shell's convention for a death by signal: 128 plus SIGKILL's 9 gives 137.
constexpr int kKilledExitCode = 128 + 9;
#endif

TEST(DecodeUtf8Lossy, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  // The literals around the stray byte are split because a hex escape swallows each hex digit that
  // follows, and b is one. The surrogate gives three replacements since A0 is above the 9F allowed
  // after ED: ED is replaced alone, then A0 and 80 each count as stray bytes.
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

// Each element of `chunks` plays the part of one read, so a test can put the cut between reads
// wherever it wants.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  // The view points into the splitter's own buffer, which is cleared right after the call, so the
  // line has to be copied.
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& chunk : chunks) splitter.feed(chunk, on_line);
  splitter.finish(on_line);
  return lines;
}

TEST(LineSplitter, EndsLinesAtLfCrAndCrLf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb\rc\r\nd"}), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split({"a\r", "\nb\n"}), (V{"a", "b"}));        // CR LF split across reads
  EXPECT_EQ(split({"a\r\r\nb"}), (V{"a", "", "b"}));        // CR then CR LF: an empty line between
  EXPECT_EQ(split({"a\n\nb"}), (V{"a", "", "b"}));
  EXPECT_EQ(split({"par", "tial", "\n"}), (V{"partial"}));
  EXPECT_EQ(split({"no end"}), (V{"no end"}));
  // finish() adds no empty line when the text stops at a line end.
  EXPECT_EQ(split({"x\n"}), (V{"x"}));
  // The CR here follows an LF, so it ends an empty line of its own; only the LF after it is
  // swallowed.
  EXPECT_EQ(split({"\n", "\r\n"}), (V{"", ""}));
}

class EngineLines : public ::testing::Test {
 protected:
  testing::AppEnv env;
  std::unique_ptr<Diagnostics> diagnostics =
      std::make_unique<Diagnostics>(env.root / "Logs", "test");
  // Built from a plain pointer, so `diagnostics` is declared before it and destroyed after it.
  LogSink log{diagnostics.get()};
  EventQueue events;
  fs::path standin = testing::engine_standin_program();

  std::vector<Event> drain() {
    std::vector<Event> out;
    while (auto e = events.try_take()) out.push_back(*e);
    return out;
  }
  // Closes the diagnostics before reading the file, so call it only when everything to be checked
  // has been handled.
  std::string log_text() {
    diagnostics->close();
    return read_text(diagnostics->log_path());
  }
};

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
  // Nine lines give five events: the TypeError line is only logged, and the indented ALL GOOD, the
  // chatter and the lower-case form post nothing.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, "recording_started");
  EXPECT_EQ(got[0].value, "REC_STARTED: pen_entry");
  EXPECT_EQ(got[1].kind, "status");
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
  // CR LF, a lone CR, a byte that is no UTF-8 and a last line without its end.
  auto process = EngineProcess::start(
      standin, {"out=Ansluter\\r\\nALL GOOD 1\\rALL GOOD \\xFF 2\\nREC_STARTED: manual", "exit=7"}, env.root);
  // Runs on the test's own thread and returns only after the child has been waited for, so the
  // queue is complete when it is drained.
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
  // A folder and a value outside ASCII (and outside any ANSI code page).
  const fs::path work = env.root / fs::path(u8"arbetsmapp åäö ✓");
  fs::create_directories(work);
  // The child's script writes to standard error only, so the text can arrive as an event only if
  // that stream is read together with standard output.
  auto process = EngineProcess::start(standin, {"err=STARTAR {env:VANTOR_MONITOR_USERNAME} {cwd}\\n"}, work,
                                      {{"VANTOR_MONITOR_USERNAME", "gäst ✓"}});
  read_process(*process, events, log);
  const auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  // Compared in canonical form, since the path built by the test may run through symbolic links.
  EXPECT_EQ(got[0].value, "STARTAR gäst ✓ " + utf8_text(fs::canonical(work)));
  EXPECT_EQ(got[1].value, 0);
}

// Reads the child's output until it holds `text` (or the output ends).
std::string read_until(EngineProcess& process, const std::string& text) {
  // The search covers everything read so far, so `text` is found even when cut between two reads.
  // The result may run past it, as up to 64 bytes arrive at once.
  std::string got;
  char buffer[64];
  while (got.find(text) == std::string::npos) {
    const std::size_t n = process.read(buffer, sizeof buffer);
    if (n == 0) break;
    got.append(buffer, n);
  }
  return got;
}

constexpr const char* kWineKeepsInputOpen =
    "under Wine the hidden console of a child started without a console window holds the child's standard "
    "input too, so neither its close nor the child's end breaks the pipe";

TEST(EngineProcess, WritingAfterTheChildClosedItsInputFailsWithoutSignal) {
  const fs::path standin = testing::engine_standin_program();
  auto process = EngineProcess::start(standin, {"close-input", "out=closed\\n", "sleep=30000"}, ".");
  // This output follows close-input in the child's script, so once it is seen the input is closed
  // and the write below does not race with it.
  ASSERT_EQ(read_until(*process, "closed\n"), "closed\n");
  if (testing::wine_console_holds_child_input()) {
    // The child would sleep on for up to 30 s, so it is ended and waited for before the skip.
    process->kill();
    process->wait();
    GTEST_SKIP() << kWineKeepsInputOpen;
  }
  // On Linux a write to a pipe without a reader raises SIGPIPE, which by default would end the
  // test program; an exception is expected instead.
  EXPECT_THROW(process->write_line("STOP\n"), common::IoError);
  process->kill();
  EXPECT_EQ(process->wait(), kKilledExitCode);
  // Once the child has ended as well.
  EXPECT_THROW(process->write_line("STOP\n"), common::IoError);
}

TEST(EngineProcess, KillEndsARunningChildAtOnce) {
  const fs::path standin = testing::engine_standin_program();
  auto process = EngineProcess::start(standin, {"out=running\\n", "sleep=30000"}, ".");
  ASSERT_EQ(read_until(*process, "running\n"), "running\n");
  EXPECT_FALSE(process->has_exited());
  const auto killed_at = std::chrono::steady_clock::now();
  process->kill();
  EXPECT_EQ(process->wait(), kKilledExitCode);
  // Far below the child's 30 s sleep, so a wait that merely sat out the sleep would fail, while a
  // slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(10));
  EXPECT_TRUE(process->has_exited());
  char rest[16];
  EXPECT_EQ(process->read(rest, sizeof rest), 0u);
}

TEST(EngineProcess, CloseInputEndsAReadingChildAndAMissingProgramFailsToStart) {
  const fs::path standin = testing::engine_standin_program();
  auto process = EngineProcess::start(standin, {"cat"}, ".");
  process->write_line("hello\n");
  char buffer[16];
  EXPECT_EQ(process->read(buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "hello\n");
  // The end of its input is what lets the child finish: its output then ends, so read gives 0, and
  // it exits with 0.
  process->close_input();
  EXPECT_THROW(process->write_line("x\n"), common::IoError);
  EXPECT_EQ(process->read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(process->wait(), 0);
  // The failure has to come from start() itself, not later as the exit code of a child.
  EXPECT_THROW(EngineProcess::start(standin.parent_path() / "nonexistent" / "node", {}, "."), common::IoError);
}

}  // namespace
}  // namespace vantor::app
