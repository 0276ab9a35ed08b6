// recorder-app as a program: --smoke-test and --self-test on an installed copy.
#include <QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/gui/app_main.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"

#include <QApplication>

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;

using app::testing::read_text;

// Each test gets a fresh install folder holding the built program, the icon and a fake engine, and
// starts the program as a separate process.
class ProgramTest : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  fs::path install;
  // Initialised from env.root, so env has to stay declared above it.
  fs::path reports = env.root / "reports";

  void SetUp() override {
    install = env.make_install(VANTOR_NODE, fs::path(VANTOR_TESTDATA_DIR) / "fake_engine.mjs");
    fs::copy_file(VANTOR_RECORDER_APP, install / "recorder-app");
    fs::copy_file(VANTOR_FAVICON, install / "favicon.png");
    fs::create_directories(reports);
  }

  // Returns the exit code, -1 after a crash, or -1000 when the program had to be killed at the
  // timeout. The negative values keep both cases apart from the program's own 0, 1 and 2.
  int run(const QStringList& args, int timeout_ms = 60000) {
    QProcess process;
    process.setProgram(QString::fromStdString((install / "recorder-app").string()));
    process.setArguments(args);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start();
    if (!process.waitForFinished(timeout_ms)) {
      process.kill();
      // Reaps the killed process before the QProcess object is destroyed.
      process.waitForFinished();
      return -1000;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
  // True for an empty folder as well, so it checks for leftover files and not for the report
  // itself.
  bool only_report_left() {
    for (auto& entry : fs::directory_iterator(reports))
      if (entry.path().filename() != "report.json") return false;
    return true;
  }
};

TEST_F(ProgramTest, SmokeTestEndsByItselfWithStatusZero) {
  EXPECT_EQ(run({"--smoke-test"}, 20000), 0);
  // A log of the run was opened and closed.
  bool closed = false;
  // One log file with the exit event is enough; the loop does not depend on the file's name.
  for (auto& f : fs::directory_iterator(env.root / "AppData" / "Local" / "Vantor" / "Recorder" / "Logs"))
    closed = closed || read_text(f.path()).find("\"application_exit\"") != std::string::npos;
  EXPECT_TRUE(closed);
}

// The leading "ignored" argument shows that the option is found at any position. The report is
// compared as exact text, so a change in the order or naming of the checks fails here.
TEST_F(ProgramTest, SelfTestOnAnInstalledCopy) {
  EXPECT_EQ(run({"ignored", "--self-test", QString::fromStdString((reports / "report.json").string())}), 0);
  EXPECT_EQ(read_text(reports / "report.json"),
            R"({"ok": true, "checks": ["GUI", "DPAPI", "engine dependencies", "save roundtrip", )"
            R"("analysis preparation"]})");
  EXPECT_TRUE(only_report_left());
  // The self-check returns before run_window, the place where the log folder is set up.
  EXPECT_FALSE(fs::exists(env.root / "AppData" / "Local" / "Vantor" / "Recorder" / "Logs"));
}

TEST_F(ProgramTest, SelfTestWithoutTheEngineModule) {
  // Removing one engine module makes node fail while the program itself still starts, so the
  // failure has to reach the report.
  fs::remove(install / "engine" / "src" / "zwift.mjs");
  EXPECT_NE(run({"--self-test", QString::fromStdString((reports / "report.json").string())}), 0);
  const auto report = nlohmann::json::parse(read_text(reports / "report.json"));
  EXPECT_EQ(report["ok"], false);
  EXPECT_NE(report["error"].get<std::string>().find("node ended with exit status"), std::string::npos);
  EXPECT_TRUE(only_report_left());
}

TEST_F(ProgramTest, SelfTestWithAMissingReportFolderOrNoPath) {
  EXPECT_NE(run({"--self-test", QString::fromStdString((env.root / "nowhere" / "r.json").string())}), 0);
  // The failed run must not create the missing parent folder on its own.
  EXPECT_FALSE(fs::exists(env.root / "nowhere"));
  EXPECT_EQ(run({"--self-test"}), 2);
}

}  // namespace
}  // namespace vantor::app::gui

namespace vantor::app::gui {
namespace {

// Runs the sequence inside the test process, on its existing application object, so that the boxes
// can be recorded.
TEST(MainSequence, WithoutALogTheWarningComesOnceAndTheProgramStillRuns) {
  app::testing::AppEnv env;
  std::filesystem::create_directories(env.root);
  // A plain file stands where the settings folder's parent should be, so no log folder can be
  // created below it.
  std::ofstream(env.root / "not-a-folder") << "x";
  env.set_env("LOCALAPPDATA", (env.root / "not-a-folder").string());
  app::testing::ScriptedInteraction ui;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_window(*qApp, true, &ui), 0);
  // The smoke timer closes the window after 300 ms; a shorter run would mean the loop ended for
  // another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], (app::testing::Box{"warning", "Felloggen kunde inte startas",
                                            "Recordern kan användas, men fellogg och felsökningspaket är inte "
                                            "tillgängliga. Kontrollera skrivåtkomst och ledigt diskutrymme."}));
}

TEST(MainSequence, WithALogNoBoxAndTheLogIsClosedAfterTheLoop) {
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  EXPECT_EQ(run_window(*qApp, true, &ui), 0);
  EXPECT_TRUE(ui.boxes.empty());
  const auto logs = env.root / "AppData" / "Local" / "Vantor" / "Recorder" / "Logs";
  std::string text;
  // Joins every log file, so the start and exit events may be in different files.
  for (auto& f : std::filesystem::directory_iterator(logs)) text += app::testing::read_text(f.path());
  EXPECT_NE(text.find("\"application_start\""), std::string::npos);
  EXPECT_NE(text.find("\"application_exit\""), std::string::npos);
}

}  // namespace
}  // namespace vantor::app::gui
