/*
 * Checks the Recorder without a window: a fake host records what it is asked to show, and scripted
 * answers replace the message boxes. Some tests set the state or feed events by hand; others start
 * a fake engine script in a real Node process and follow it from launch to exit. In those, events
 * take effect only while the test polls, so the state right after record() is stable and can be
 * compared exactly. Settings, logs and captures live in a test environment that the fixture
 * creates before everything else.
 */
#include "app/session/recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/base/path_text.h"
#include "app/engine/engine_reader.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "app/testing/standin.h"
#include "app/testing/status_waits.h"
#include "capture/engine_contract.h"
#include "common/errors.h"
#include "settings/credentials.h"
#include "settings/settings.h"

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

using testing::Box;
using testing::read_text;
using testing::wait_until;

// Stands in for the window by counting calls and keeping their arguments. close_warning_notice()
// is not overridden, so the interface's empty default runs and closing a warning leaves no trace
// in `notices`.
class FakeHost : public RecorderHost {
 public:
  std::vector<ControlStates> shown;
  int texts_shown = 0, stop_disabled = 0, vantor_dialogs = 0, account_dialogs = 0, opacity_updates = 0,
      destroyed = 0;
  std::vector<std::pair<std::string, bool>> notices;
  // Callbacks are kept and not run, so a test sees only what happens directly.
  std::vector<std::function<void()>> soon;
  bool notice_fails = false;

  // Keeps a copy for each refresh, so `shown.back()` is what the user would see now.
  void show_state(const ControlStates& c) override { shown.push_back(c); }
  void show_texts() override { ++texts_shown; }
  void disable_stop() override { ++stop_disabled; }
  void open_vantor_dialog() override { ++vantor_dialogs; }
  void open_account_dialog() override { ++account_dialogs; }
  void show_notice(const std::string& text, bool warning) override {
    // Simulates a window that cannot show notices, which the RecorderHost contract allows to
    // throw.
    if (notice_fails) throw std::runtime_error("no display");
    notices.emplace_back(text, warning);
  }
  void call_soon(std::function<void()> f) override { soon.push_back(std::move(f)); }
  void update_opacity() override { ++opacity_updates; }
  void destroy_window() override { ++destroyed; }
};

// The order of the members matters. The environment comes first because the log and install
// folders are made from it; the recorder comes last and is destroyed first, because it holds
// references to the host and the interaction and a plain pointer to the diagnostics.
class RecorderTest : public ::testing::Test {
 protected:
  testing::AppEnv env;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  FakeHost host;
  testing::ScriptedInteraction ui;
  // Builds an install folder from a Node runtime and the fake engine script, so that launch()
  // passes its installation checks and starts a real process.
  fs::path install = env.make_install(testing::node_runtime_for_tests(VANTOR_NODE), fs::path(VANTOR_TESTDATA_DIR) / "fake_engine.mjs");
  std::unique_ptr<Recorder> recorder;

  void SetUp() override { recorder = make(); }
  void TearDown() override {
    // Let an engine that still runs end, so that it does not outlive the test folder.
    if (recorder && recorder->state().process) {
      recorder->state().process->kill();
      // Nothing polls here, so no "stopped" event is handled and the process pointer stays valid
      // throughout the wait.
      wait_until([&] { return recorder->state().process->has_exited(); });
    }
  }

  // Each Recorder made here uses the same settings, store and log, so a second one sees what the
  // first has saved.
  std::unique_ptr<Recorder> make() {
    return std::make_unique<Recorder>(host, ui, diagnostics.get(), install, env.store);
  }

  RecorderState& s() { return recorder->state(); }

  // Meets every condition of record(). The ready flag alone is not enough, because record() reads
  // the stored ghost login itself. The non-ASCII letter in the password also tests that the text
  // reaches the engine's environment unchanged.
  void sign_in_ready(const std::string& target = "12345") {
    s().user_email = "rider@example.com";
    settings::store_ghost("rider@example.com", "shared", "ghost@example.com", "pässword");
    s().account_ready = true;
    s().target = target;
  }

  // Closes the log before reading it, so this belongs at the end of a test, after the events it
  // looks for.
  std::string log_text() {
    diagnostics->close();
    return read_text(diagnostics->log_path());
  }

  // Polls until `done` or the time limit.
  bool poll_until(const std::function<bool()>& done) {
    // Engine events wait in the queue until poll() takes them, so the wait has to poll between its
    // checks; a plain wait would never see the state change.
    return wait_until(done, [&] { recorder->poll(); });
  }
};

TEST_F(RecorderTest, StartsWithTheInitialStateAndReadsTheTopLevelChoices) {
  EXPECT_TRUE(s().auto_pen);
  EXPECT_TRUE(s().auto_upload);
  EXPECT_EQ(s().store, env.store);
  EXPECT_EQ(s().status, STATUS_READY);
  EXPECT_EQ(s().detail, DETAIL_INITIAL);
  EXPECT_TRUE(std::regex_match(s().name, std::regex("Träningspass \\d{4}-\\d{2}-\\d{2}")));
  // The choices are read only in the constructor, so the stored values show up in a second
  // Recorder and not in the first.
  settings::save_settings({{"auto_pen", false}, {"auto_upload", false}});
  auto other = make();
  EXPECT_FALSE(other->state().auto_pen);
  EXPECT_FALSE(other->state().auto_upload);
}

// Signed out and without a capture, the rules replace the status with the sign-in text. Once
// signed in with a capture in hand they give no override, and the text set by the test survives.
TEST_F(RecorderTest, RefreshWritesTheAccountLineAndTheStatusOverride) {
  s().status = "något";
  recorder->refresh();
  EXPECT_EQ(s().status, TEXT_SIGN_IN);
  EXPECT_EQ(s().account_notice, TEXT_SIGN_IN);
  ASSERT_FALSE(host.shown.empty());
  EXPECT_EQ(host.shown.back().account_colour, "#f7bb68");
  s().user_email = "rider@example.com";
  s().source = "/x/picked.jsonl";
  s().status = "Vald inspelning";
  recorder->refresh();
  EXPECT_EQ(s().status, "Vald inspelning");  // a capture in hand: status left as it was
}

// The cases sit on the edges of the rule: 2147483647 is the last accepted value and 2147483648 the
// first refused. The 23 nines would not fit a long long and must be stopped digit by digit. " 42"
// shows that nothing is trimmed, and the Arabic digits are multi-byte characters that fail the
// ASCII range test.
TEST_F(RecorderTest, TargetRule) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"0", false},
                                         {"12a4", false},
                                         {"", false},
                                         {"2147483648", false},
                                         {"99999999999999999999999", false},
                                         {" 42", false},
                                         {"-1", false},
                                         {"١٢", false},
                                         {"2147483647", true},
                                         {"1", true},
                                         {"007", true}})
    EXPECT_EQ(parse_target(c.text).has_value(), c.ok) << c.text;
}

TEST_F(RecorderTest, CapturePathIsLocalStampAndEightHexDigitsInOriginal) {
  const auto path = capture_file_path(env.store, std::chrono::system_clock::now());
  // Only the path is computed; the folder need not exist yet, since launch() creates it.
  EXPECT_EQ(path.parent_path(), env.store / "Original");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("\\d{8}-\\d{6}-[0-9a-f]{8}\\.jsonl")))
      << path;
}

// Each case takes a state that could record and breaks one condition, so the box that appears can
// only come from that condition.
TEST_F(RecorderTest, EveryRefusalOfRecordShowsItsBoxAndStartsNothing) {
  struct Case {
    const char* name;
    std::function<void()> set;
    Box box;
  };
  const std::vector<Case> cases = {
      {"uploading", [&] { s().uploading = true; },
       {"information", "Uppladdning pågår", "Invänta uppladdningen innan nästa inspelning."}},
      {"blank name", [&] { s().name = " \t "; }, {"error", "Namn saknas", "Ange ett inspelningsnamn."}},
      {"target 0", [&] { s().target = "0"; }, {"error", "Zwift-ID", "Ange ett giltigt numeriskt Zwift-ID."}},
      {"target with a letter", [&] { s().target = "12a"; },
       {"error", "Zwift-ID", "Ange ett giltigt numeriskt Zwift-ID."}},
      {"empty target", [&] { s().target = ""; }, {"error", "Zwift-ID", "Ange ett giltigt numeriskt Zwift-ID."}},
      {"target one too big", [&] { s().target = "2147483648"; },
       {"error", "Zwift-ID", "Ange ett giltigt numeriskt Zwift-ID."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Recorder drops what the previous case broke. The lambdas go through s(), which looks
    // up the current recorder when they run, so they change this one.
    recorder = make();
    sign_in_ready();
    c.set();
    ui.boxes.clear();
    recorder->record();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0], c.box);
    EXPECT_FALSE(s().busy);
    EXPECT_FALSE(s().process);
    // The folder is created only in launch(), so its absence shows that the call was refused
    // before that.
    EXPECT_FALSE(fs::exists(env.store / "Original"));
  }
}

// The target is empty here as well, but the sign-in check comes earlier in record(), so the dialog
// opens and no box about the target appears.
TEST_F(RecorderTest, RecordWhenSignedOutOpensTheSignInDialog) {
  recorder->record();
  EXPECT_EQ(host.vantor_dialogs, 1);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(s().busy);
}

// A no must leave the old capture in hand, which is why the source path is compared afterwards.
// The file itself does not have to exist: the question depends on the unsaved flag alone.
TEST_F(RecorderTest, DecliningToLeaveAnUnpackagedCaptureStartsNothing) {
  sign_in_ready();
  s().source = env.root / "old.jsonl";
  s().unsaved = true;
  ui.answers = {false};
  recorder->record();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], (Box{"question", "Inte paketerad",
                              "Fortsätta utan att paketera? Råinspelningen finns kvar på disk."}));
  EXPECT_FALSE(s().busy);
  EXPECT_EQ(s().source, env.root / "old.jsonl");
}

TEST_F(RecorderTest, AGhostLoginThatCannotBeReadMarksTheAccountNotReady) {
  s().user_email = "rider@example.com";
  s().account_ready = true;
  s().target = "42";
  s().settings["ghost_mode"] = "personal";  // nothing stored for the personal mode
  recorder->record();
  EXPECT_FALSE(s().account_ready);
  EXPECT_EQ(host.account_dialogs, 1);
  EXPECT_FALSE(s().busy);
  // record() refreshes before it opens the account dialog, so the last state shown must already
  // have recording and arming disabled.
  ASSERT_FALSE(host.shown.empty());
  EXPECT_FALSE(host.shown.back().rec);
  EXPECT_FALSE(host.shown.back().arm_button);
  EXPECT_EQ(host.shown.back().account_colour, "#f7bb68");
}

// Removes the runtime first and the engine script in the second round. Both must give the same
// box, while the log records that the start failed.
TEST_F(RecorderTest, LaunchFailuresAreLoggedAndReported) {
  for (const char* missing : {capture::NODE_RUNTIME, "engine/record.mjs"}) {
    SCOPED_TRACE(missing);
    // The install folder is built again in each round, because the previous one deleted a file
    // from it.
    install = env.make_install(testing::node_runtime_for_tests(VANTOR_NODE), fs::path(VANTOR_TESTDATA_DIR) / "fake_engine.mjs");
    fs::remove(install / missing);
    recorder = make();
    sign_in_ready("77");
    ui.boxes.clear();
    recorder->record();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0], (Box{"error", "Kunde inte starta",
                                "Kontrollera att programmet är korrekt installerat och att vald "
                                "inspelningsmapp går att skriva till."}));
    EXPECT_FALSE(s().busy);
    // The source is assigned only after a successful start, so it is still empty here.
    EXPECT_FALSE(s().source);
    // The profile already holds the new target.
    EXPECT_EQ(settings::read_profile("rider@example.com").value("target", 0), 77);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("\"record_start_failed\""), std::string::npos);
  // The closing quote in the search text matters: without it, "record_start" would also match
  // "record_start_failed".
  EXPECT_EQ(log.find("\"record_start\""), std::string::npos);
}

TEST_F(RecorderTest, AnUnwritableRecordingsFolderIsALaunchFailure) {
  sign_in_ready();
  fs::create_directories(env.root);
  std::ofstream(env.root / "file") << "x";
  // The parent of this path is a regular file, so creating the folder must fail. That does not
  // depend on access rights, which a privileged account could bypass.
  s().store = env.root / "file" / "below";
  recorder->record();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Kunde inte starta");
  EXPECT_NE(log_text().find("\"record_start_failed\""), std::string::npos);
}

// Follows one plain recording through its whole life with the highest allowed target. The fake
// engine writes its arguments, working folder and login to the report file, which is compared with
// the contract at the end.
TEST_F(RecorderTest, ARecordingRunFromLaunchToStop) {
  sign_in_ready("2147483647");
  env.set_env("FAKE_ENGINE_REPORT", utf8_text(env.root / "engine-report.json"));
  recorder->record();
  ASSERT_TRUE(ui.boxes.empty()) << ui.boxes[0].title << ": " << ui.boxes[0].text;
  // The state after a launch.
  EXPECT_TRUE(s().busy);
  EXPECT_TRUE(s().unsaved);
  EXPECT_FALSE(s().watching_pen);
  ASSERT_TRUE(s().source);
  // Nothing has been polled yet, so the status is still the one set by launch(), however fast the
  // engine is.
  EXPECT_EQ(s().status, STATUS_CONNECTING);
  EXPECT_EQ(s().detail, "Råinspelning: " + utf8_text(*s().source));
  EXPECT_EQ(settings::read_profile("rider@example.com").value("target", 0), 2147483647);
  // The first ALL GOOD announces the recording once.
  ASSERT_TRUE(poll_until([&] { return s().status.rfind("● REC – ALL GOOD", 0) == 0; })) << s().status;
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0], (std::pair<std::string, bool>{NOTICE_STARTED, false}));
  recorder->stop_recording();
  EXPECT_EQ(s().status, STATUS_STOPPING);
  EXPECT_EQ(host.stop_disabled, 1);
  ASSERT_TRUE(poll_until([&] { return !s().busy; }));
  // Exit code 0 with a capture on disk gives the normal stop text. The capture stays unsaved,
  // since stopping does not package it.
  EXPECT_EQ(s().status, STATUS_STOPPED);
  EXPECT_TRUE(s().unsaved);
  EXPECT_FALSE(s().process);
  EXPECT_TRUE(host.shown.back().save);
  // Still one notice: repeated healthy lines announce nothing more, and a clean exit raises no
  // warning.
  EXPECT_EQ(host.notices.size(), 1u);
  // The engine got the contract's command line, folder and login.
  const auto report = nlohmann::json::parse(read_text(env.root / "engine-report.json"));
  // 14400 seconds are the four hours promised in the initial detail text.
  EXPECT_EQ(report["args"], nlohmann::json::array({"--target", "2147483647", "--seconds", "14400", "--out",
                                                   utf8_text(*s().source), "--control"}));
  // Both paths are made canonical, so that a symbolic link in the test folder's path does not make
  // equal folders differ.
  EXPECT_EQ(fs::canonical(path_from_utf8(report["cwd"].get<std::string>())), fs::canonical(install));
  EXPECT_EQ(report["user"], "ghost@example.com");
  EXPECT_EQ(report["password"], "pässword");
  // The login went only to the engine.
  EXPECT_EQ(std::getenv("VANTOR_MONITOR_PASSWORD"), nullptr);
  const std::string capture = read_text(*s().source);
  EXPECT_NE(capture.find("\"user_stop\""), std::string::npos);
  const std::string log = log_text();
  for (const char* event : {"record_start", "recording_started", "stop_requested", "collector_exit",
                            "collector_healthy", "collector_connecting", "collector_starting"})
    EXPECT_NE(log.find(std::string("\"") + event + "\""), std::string::npos) << event;
  EXPECT_NE(log.find("\"exit_code\": 0"), std::string::npos);
  EXPECT_EQ(log.find("pässword"), std::string::npos);
  EXPECT_EQ(log.find("states flowing"), std::string::npos);
}

// Covers the automatic path: the watch starts without a capture in hand, and the engine itself
// reports that the pen was entered.
TEST_F(RecorderTest, APenWatchThatEntersThePen) {
  sign_in_ready();
  env.set_env("FAKE_ENGINE_SCENARIO", "pen_entry");
  env.set_env("FAKE_ENGINE_REPORT", utf8_text(env.root / "engine-report.json"));
  recorder->arm_if_ready();
  ASSERT_TRUE(s().busy);
  EXPECT_TRUE(s().watching_pen);
  EXPECT_FALSE(s().unsaved);
  // One poll handles everything queued, so a healthy status may already have replaced the pen text
  // when the condition is tested. The cleared watch flag is therefore accepted as well.
  ASSERT_TRUE(poll_until([&] { return s().status == STATUS_PEN_ENTRY || !s().watching_pen; }));
  EXPECT_FALSE(s().watching_pen);
  EXPECT_TRUE(s().unsaved);
  ASSERT_TRUE(poll_until([&] { return !host.notices.empty(); }));
  EXPECT_EQ(host.notices[0].first, NOTICE_STARTED);
  const auto report = nlohmann::json::parse(read_text(env.root / "engine-report.json"));
  // The flag that makes the run a pen watch is the last argument.
  EXPECT_EQ(report["args"].back(), "--auto-pen");
  recorder->stop_recording();
  ASSERT_TRUE(poll_until([&] { return !s().busy; }));
  EXPECT_EQ(s().status, STATUS_STOPPED);
}

TEST_F(RecorderTest, RecDuringAPenWatchWritesRecAndStartsNoSecondEngine) {
  sign_in_ready();
  recorder->record(true);
  ASSERT_TRUE(s().watching_pen);
  // Kept for comparison after the second record() call: the same pointer means that the click went
  // to the running engine.
  const auto engine = s().process;
  ASSERT_TRUE(poll_until([&] { return testing::shows_pen_watch(s().status); })) << s().status;
  // Before the pen: no notice, the watch prefix.
  EXPECT_TRUE(host.notices.empty());
  recorder->record();
  EXPECT_EQ(s().process, engine);
  EXPECT_EQ(s().status, STATUS_REC_REQUESTED);
  // The REC command only asks. The run counts as recording once the engine's own start event has
  // been handled.
  ASSERT_TRUE(poll_until([&] { return testing::shows_recording_started(s().status, STATUS_MANUAL_START); }))
      << s().status;
  EXPECT_TRUE(s().unsaved);
  ASSERT_TRUE(poll_until([&] { return !host.notices.empty(); }));
  recorder->stop_recording();
  ASSERT_TRUE(poll_until([&] { return !s().busy; }));
  EXPECT_EQ(fs::directory_iterator(env.store / "Original") == fs::directory_iterator(), false);
  std::size_t files = 0;
  // Counts the captures, since a second engine would have written a second file.
  for ([[maybe_unused]] auto& f : fs::directory_iterator(env.store / "Original")) ++files;
  EXPECT_EQ(files, 1u);
}

// A watch stopped before the pen leaves no file, so there is nothing to save and the status says
// so. No notice appears either, because recording never started and the exit was clean.
TEST_F(RecorderTest, APenWatchEndedWithoutACapture) {
  sign_in_ready();
  recorder->record(true);
  ASSERT_TRUE(poll_until([&] { return testing::shows_pen_watch(s().status); })) << s().status;
  recorder->stop_recording();
  ASSERT_TRUE(poll_until([&] { return !s().busy; }));
  EXPECT_EQ(s().status, STATUS_WATCH_ENDED);
  EXPECT_FALSE(s().unsaved);
  EXPECT_TRUE(host.notices.empty());
  EXPECT_FALSE(host.shown.back().save);
}

TEST_F(RecorderTest, AnEngineThatAbortsAfterWriting) {
  sign_in_ready();
  env.set_env("FAKE_ENGINE_SCENARIO", "abort");
  recorder->record();
  ASSERT_TRUE(poll_until([&] { return !s().busy; }));
  EXPECT_EQ(s().status, STATUS_ABORTED);
  EXPECT_TRUE(s().unsaved);
  // The first notice announced the start and the second is the warning. What was written before
  // the abort stays unsaved, and saving it is offered.
  ASSERT_EQ(host.notices.size(), 2u);
  EXPECT_EQ(host.notices[1], (std::pair<std::string, bool>{NOTICE_ABORTED, true}));
  EXPECT_TRUE(host.shown.back().save);
  const std::string log = log_text();
  EXPECT_NE(log.find("\"exit_code\": 3"), std::string::npos);
  EXPECT_NE(log.find("\"collector_aborted\""), std::string::npos);
}

// Writing STOP fails when the engine no longer reads its input. The status must then say that the
// exit is awaited, and the run must still end normally through its "stopped" event.
TEST_F(RecorderTest, StopAfterTheEngineClosedItsInput) {
  if (testing::wine_console_holds_child_input())
    GTEST_SKIP() << "under Wine the hidden console of an engine started without a console window holds the "
                    "engine's standard input too, so closing it there breaks no pipe";
  sign_in_ready();
  env.set_env("FAKE_ENGINE_SCENARIO", "close_input");
  recorder->record();
  ASSERT_TRUE(poll_until([&] { return s().status == STATUS_MANUAL_START; }));
  // The start event can arrive before the engine has closed its input, so a short pause lets that
  // happen before STOP is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  recorder->stop_recording();
  EXPECT_EQ(s().status, STATUS_WAITING_FOR_EXIT);
  // The button is disabled only when the command was written.
  EXPECT_EQ(host.stop_disabled, 0);
  ASSERT_TRUE(poll_until([&] { return !s().busy; }));
  EXPECT_EQ(s().status, STATUS_STOPPED);
}

// Feeds events directly, without an engine, so the order of the texts is fixed and exit codes can
// be chosen freely.
TEST_F(RecorderTest, StatusEventsAndTheStoppedTable) {
  s().user_email = "rider@example.com";
  s().account_ready = true;
  // Watching: prefix, no notice.
  s().busy = s().watching_pen = true;
  recorder->handle_event({"status", "ALL GOOD a"});
  EXPECT_EQ(s().status, "Bevakar fållan – spelar inte in ännu. ALL GOOD a");
  EXPECT_TRUE(host.notices.empty());
  // Pen entry, then the notice once.
  recorder->handle_event({"recording_started", "REC_STARTED: pen_entry"});
  EXPECT_EQ(s().status, STATUS_PEN_ENTRY);
  recorder->handle_event({"status", "ALL GOOD b"});
  recorder->handle_event({"status", "ALL GOOD c"});
  EXPECT_EQ(s().status, "● REC – ALL GOOD c");
  // Two healthy lines but one notice: the first sets the announced flag and the second only
  // updates the text.
  EXPECT_EQ(host.notices.size(), 1u);
  recorder->handle_event({"status", "VARNING x"});
  // A line that does not start with "ALL GOOD" is shown as it came, without a prefix.
  EXPECT_EQ(s().status, "VARNING x");
  recorder->handle_event({"recording_started", "REC_STARTED: manual"});
  EXPECT_EQ(s().status, STATUS_MANUAL_START);
  // Unknown kinds are dropped; a registered handler gets its kind.
  nlohmann::ordered_json got;
  recorder->set_event_handler("saved", [&](const nlohmann::ordered_json& v) { got = v; });
  recorder->handle_event({"saved", {{"a", 1}}});
  recorder->handle_event({"unknown", 5});
  EXPECT_EQ(got["a"], 1);

  struct Row {
    bool file;
    int code;
    const char* status;
    bool warning;
  };
  // The rows pair the presence of a capture with the exit code. With a file, 0 means stopped and 2
  // aborted; without one, 0 means that the watch ended and 1 that it was aborted. Each nonzero
  // code raises one warning.
  for (const auto& row : std::vector<Row>{{true, 0, STATUS_STOPPED, false},
                                          {true, 2, STATUS_ABORTED, true},
                                          {false, 0, STATUS_WATCH_ENDED, false},
                                          {false, 1, STATUS_WATCH_ABORTED, true},
                                          // Node refusing an old Windows: the cause is named.
                                          {false, NODE_STATUS_WINDOWS_TOO_OLD, STATUS_WINDOWS_TOO_OLD, true}}) {
    SCOPED_TRACE(row.status);
    host.notices.clear();
    s().busy = true;
    s().source = env.root / "run.jsonl";
    // Removes what an earlier row left behind, because the file's presence is what decides the
    // outcome.
    fs::remove(*s().source);
    if (row.file) std::ofstream(*s().source) << "{}\n";
    recorder->handle_event({"stopped", row.code});
    EXPECT_EQ(s().status, row.status);
    EXPECT_EQ(s().unsaved, row.file);
    EXPECT_FALSE(s().busy);
    // Each "stopped" event clears the old warnings first. The fake host does not record that
    // closing, so only the row's own warning is counted.
    EXPECT_EQ(host.notices.size(), row.warning ? 1u : 0u);
  }
}

// The status must still be updated although the notice throws, and no message box may replace it.
TEST_F(RecorderTest, ANoticeThatCannotBeShownIsOnlyLogged) {
  host.notice_fails = true;
  s().unsaved = true;
  recorder->handle_event({"status", "ALL GOOD"});
  EXPECT_EQ(s().status, "● REC – ALL GOOD");
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_NE(log_text().find("\"notification_failed\""), std::string::npos);
}

TEST_F(RecorderTest, ArmIfReadyStartsOnlyWhenEverythingHolds) {
  struct Case {
    const char* name;
    std::function<void()> set;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"all hold", [] {}, true},
      {"auto pen off", [&] { s().auto_pen = false; }, false},
      {"busy", [&] { s().busy = true; }, false},
      {"unsaved", [&] { s().unsaved = true; }, false},
      {"signed out", [&] { s().user_email.reset(); }, false},
      {"no ghost", [&] { s().account_ready = false; }, false},
      {"empty target", [&] { s().target = ""; }, false},
      {"zero target", [&] { s().target = "000"; }, false},
      {"letters", [&] { s().target = "4a"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the engine of an earlier case before its Recorder is replaced, so that it does not run
    // on beside the next case.
    if (auto process = recorder->state().process) {
      // wait() belongs to the reader thread, which reaps the process.
      process->kill();
      ASSERT_TRUE(wait_until([&] { return process->has_exited(); }));
    }
    recorder = make();
    sign_in_ready();
    c.set();
    recorder->arm_if_ready();
    EXPECT_EQ(s().process != nullptr, c.starts);
    // Unlike record(), a failed condition here is silent, because nobody clicked anything.
    EXPECT_TRUE(ui.boxes.empty());
  }
}

// 2147483648 consists of digits and is above zero, so it passes the arming test and is refused by
// the range check in record(). A running upload likewise gets its box from there.
TEST_F(RecorderTest, ArmIfReadyLeavesTheUpperBoundAndTheUploadToRecord) {
  sign_in_ready("2147483648");
  recorder->arm_if_ready();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Zwift-ID");
  recorder = make();
  sign_in_ready();
  s().uploading = true;
  ui.boxes.clear();
  recorder->arm_if_ready();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Uppladdning pågår");
}

TEST_F(RecorderTest, SetAutoPenStoresTheChoiceAndArmsWhenItCan) {
  sign_in_ready();
  s().unsaved = true;  // a capture in hand: only the choice is stored
  s().auto_pen = false;
  recorder->set_auto_pen();
  EXPECT_EQ(settings::read_settings()["auto_pen"], false);
  s().auto_pen = true;
  recorder->set_auto_pen();
  EXPECT_EQ(settings::read_settings()["auto_pen"], true);
  EXPECT_FALSE(s().process);
  s().unsaved = false;
  // With no capture in hand, the same call that only stored the choice before now also starts the
  // watch.
  recorder->set_auto_pen();
  EXPECT_TRUE(s().watching_pen);
}

// The document is read before it is changed, so a broken one stops the call early: no engine
// starts and the file keeps its content instead of being overwritten.
TEST_F(RecorderTest, SetAutoPenWithAnUnreadableSettingsDocumentArmsNothing) {
  sign_in_ready();
  const fs::path folder = env.root / "AppData" / "Local" / "Vantor" / "Recorder";
  fs::create_directories(folder);
  std::ofstream(folder / "settings.json") << "{broken";
  EXPECT_THROW(recorder->set_auto_pen(), common::ParseError);  // to the callback guard
  EXPECT_FALSE(s().process);
  EXPECT_EQ(read_text(folder / "settings.json"), "{broken");
}

TEST_F(RecorderTest, SaveOpacitySettingStoresOnlyWhenSignedIn) {
  s().dim_inactive = false;
  recorder->save_opacity_setting();
  // The dimming is applied even when signed out; only storing it needs an account.
  EXPECT_EQ(host.opacity_updates, 1);
  EXPECT_FALSE(settings::read_settings().contains("profiles"));
  EXPECT_TRUE(ui.boxes.empty());
  s().user_email = "rider@example.com";
  recorder->save_opacity_setting();
  EXPECT_EQ(settings::read_profile("rider@example.com")["dim_inactive"], false);
  EXPECT_EQ(host.opacity_updates, 2);
}

// Goes through the checks of close() in turn on one Recorder, so each step resets the flag of the
// one before. The destroyed counter grows only when the window really closes.
TEST_F(RecorderTest, CloseInEachSituation) {
  // Nothing in hand: closes.
  recorder->close();
  EXPECT_EQ(host.destroyed, 1);
  // Busy: only the information box.
  s().busy = true;
  recorder->close();
  EXPECT_EQ(host.destroyed, 1);
  EXPECT_EQ(ui.boxes.back(), (Box{"information", "Pågående arbete",
                                  "Stoppa inspelningen och invänta avslut eller sparande innan du stänger."}));
  s().busy = false;
  // Uploading, declined: nothing changes.
  s().uploading = true;
  ui.answers = {false};
  recorder->close();
  EXPECT_EQ(ui.boxes.back(), (Box{"question", "Uppladdning pågår",
                                  "Stäng och avbryt väntan? Den lokala filen är sparad. Servern kan fortsätta "
                                  "analysen."}));
  EXPECT_FALSE(s().upload_cancel->is_set());
  EXPECT_EQ(host.destroyed, 1);
  // Uploading, agreed: the wait is cancelled and the window closes.
  ui.answers = {true};
  recorder->close();
  EXPECT_TRUE(s().upload_cancel->is_set());
  EXPECT_EQ(host.destroyed, 2);
  // Unpackaged capture: the question; declining keeps the window.
  s().uploading = false;
  s().unsaved = true;
  // One answer for each of the two close() calls below: the first keeps the window and the second
  // lets it go.
  ui.answers = {false, true};
  recorder->close();
  EXPECT_EQ(host.destroyed, 2);
  EXPECT_EQ(ui.boxes.back().title, "Inte paketerad");
  recorder->close();
  EXPECT_EQ(host.destroyed, 3);
}

}  // namespace
}  // namespace vantor::app
