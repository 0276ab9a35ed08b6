/*
 * Runs self_test on a fake install folder built afresh for the test and reads back the JSON report
 * it leaves in a folder of its own. The failure cases break one thing at a time (the engine
 * module, the Node runtime, the time limit, the window check, the report folder) and expect the
 * matching exception to come out. The window check is a counting lambda, so its counter also shows
 * how far a run came before it stopped. The plain tests at the end pin down the exact text of the
 * report, the synthetic capture and the file URIs.
 */
#include "app/desktop/self_check.h"

#include <gtest/gtest.h>

#include "app/base/path_text.h"
#include "app/engine/engine_process.h"
#include "app/testing/app_env.h"
#include "app/testing/standin.h"
#include "capture/engine_contract.h"
#include "common/errors.h"

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

class SelfTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers of `install` and `reports` use it, and members
  // are initialized in declaration order.
  testing::AppEnv env;
  fs::path install = env.make_install(testing::node_runtime_for_tests(VANTOR_NODE), fs::path(VANTOR_TESTDATA_DIR) / "fake_engine.mjs");
  fs::path reports = env.root / "reports";
  int window_checks = 0;
  // Captures `this`, so a count of 0 after a run proves that self_test failed before it reached
  // the window check.
  WindowCheck window = [this](Diagnostics*) { ++window_checks; };

  void SetUp() override { fs::create_directories(reports); }
  // Finds a temporary folder left beside the report. An empty folder also gives true, so this does
  // not prove that a report was written.
  bool only_report_left() {
    for (auto& entry : fs::directory_iterator(reports))
      if (entry.path().filename() != "report.json") return false;
    return true;
  }
};

TEST_F(SelfTest, ACompleteInstallPassesEveryCheck) {
  // The stream is a temporary and closes at the end of the statement, so the old text is on disk
  // before self_test runs. The exact comparison below then shows that the report replaces it.
  std::ofstream(reports / "report.json") << "old";
  self_test(reports / "report.json", install, window);
  EXPECT_EQ(read_text(reports / "report.json"),
            R"({"ok": true, "checks": ["GUI", "DPAPI", "engine dependencies", "save roundtrip", )"
            R"("analysis preparation"]})");
  EXPECT_EQ(window_checks, 1);
  EXPECT_TRUE(only_report_left());
}

TEST_F(SelfTest, WithoutTheEngineModuleTheReportSaysWhyAndTheErrorGoesOn) {
  fs::remove(install / "engine" / "src" / "zwift.mjs");
  EXPECT_THROW(self_test(reports / "report.json", install, window), common::ValidationError);
  const auto report = nlohmann::ordered_json::parse(read_text(reports / "report.json"));
  EXPECT_EQ(report["ok"], false);
  const std::string error = report["error"];
  // rfind with position 0 can match only at the start, so this is a prefix test; the place that
  // follows "(at " differs between builds.
  EXPECT_EQ(error.rfind("vantor::common::ValidationError: the collector engine's modules did not load: node "
                        "ended with exit status 1 (at ",
                        0),
            0u)
      << error;
#ifdef _WIN32
  // The Windows build names no call chain (no libbacktrace there).
  EXPECT_NE(error.find("(at an unknown place)"), std::string::npos) << error;
#else
  EXPECT_NE(error.find("self_check.cpp:"), std::string::npos) << error;
#endif
  // The engine check comes before the window check, although the success report names "GUI" first.
  EXPECT_EQ(window_checks, 0);
  EXPECT_TRUE(only_report_left());
}

TEST_F(SelfTest, ARuntimeThatRefusesThisWindowsIsNamed) {
  // The stand-in ends as Node does on a Windows older than it supports.
  const fs::path runtime = install / capture::NODE_RUNTIME;
  // copy_file without options fails on an existing target, so the real runtime has to go first.
  fs::remove(runtime);
  fs::copy_file(testing::engine_standin_program(), runtime);
  env.set_env("VANTOR_STANDIN_REFUSE", std::to_string(NODE_STATUS_WINDOWS_TOO_OLD));
  EXPECT_THROW(self_test(reports / "report.json", install, window), common::ValidationError);
  const auto report = nlohmann::ordered_json::parse(read_text(reports / "report.json"));
  EXPECT_EQ(report["ok"], false);
  EXPECT_NE(report["error"].get<std::string>().find(
                "node ended with exit status 216, its refusal to run on this version of Windows (the Node runtime "
                "needs Windows 10 or later)"),
            std::string::npos)
      << report["error"];
  EXPECT_EQ(window_checks, 0);
  EXPECT_TRUE(only_report_left());
}

TEST_F(SelfTest, WithoutTheRuntimeTheNodeRunFails) {
  // remove returns false when there was nothing to delete; the assertion keeps the test from
  // passing on an install that never had a runtime.
  ASSERT_TRUE(fs::remove(install / capture::NODE_RUNTIME));
  EXPECT_THROW(self_test(reports / "report.json", install, window), common::IoError);
  const auto report = nlohmann::ordered_json::parse(read_text(reports / "report.json"));
  EXPECT_EQ(report["ok"], false);
  EXPECT_NE(report["error"].get<std::string>().find("IoError"), std::string::npos);
  EXPECT_TRUE(only_report_left());
}

TEST_F(SelfTest, AnImportThatTakesTooLongFails) {
  // The top-level await holds the import open for 60 seconds, far beyond the 500 ms limit passed
  // below.
  std::ofstream(install / "engine" / "src" / "zwift.mjs") << "await new Promise((r) => setTimeout(r, 60000));\n";
  env.set_env("VANTOR_STANDIN_DELAY_MS", "60000");  // the same slow start from the Windows stand-in
  EXPECT_THROW(self_test(reports / "report.json", install, window, std::chrono::milliseconds(500)),
               common::TimedOut);
  EXPECT_TRUE(only_report_left());
}

TEST_F(SelfTest, AFailingWindowCheckAndAMissingReportFolder) {
  EXPECT_THROW(self_test(reports / "report.json", install,
                         [](Diagnostics*) { throw common::ValidationError("the STOP button is enabled"); }),
               common::ValidationError);
  EXPECT_NE(read_text(reports / "report.json").find("the STOP button is enabled"), std::string::npos);
  // With no folder to write into, not even the failure report can be left; the IoError must come
  // out and the folder must not be created.
  EXPECT_THROW(self_test(env.root / "missing" / "report.json", install, window), common::IoError);
  EXPECT_FALSE(fs::exists(env.root / "missing"));
}

TEST(SelfTestReport, IsPureAsciiOnOneLine) {
  // Mixes a valid non-ASCII letter with 0xFF, a byte that never occurs in UTF-8, so building the
  // report must survive a broken message as well as escape a good one.
  const std::string text = self_test_failure_report(
      std::make_exception_ptr(common::ValidationError("Inspelningen är trasig \xFF")));
  // Read as unsigned char, because a signed char would make bytes from 0x80 up negative and let
  // them pass.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\\u00e4"), std::string::npos);
}

TEST(SelfTestCapture, FourRecordsInTheirOrder) {
  EXPECT_EQ(self_test_capture_text(),
            "{\"kind\":\"start\",\"target\":42,\"format\":\"experimental-sauce-states-v1\",\"receivedAt\":"
            "\"2026-10-20T00:00:00Z\",\"monotonicNs\":\"0\"}\n"
            "{\"kind\":\"states\",\"source\":\"udp\",\"playerStates\":[{\"athleteId\":42,\"worldTime\":1000,"
            "\"power\":100}],\"receivedAt\":\"2026-10-20T00:00:01Z\",\"monotonicNs\":\"1000000000\"}\n"
            "{\"kind\":\"profiles\",\"profiles\":[{\"athleteId\":42,\"name\":\"Pilot Test\"}],\"receivedAt\":"
            "\"2026-10-20T00:00:02Z\",\"monotonicNs\":\"2000000000\"}\n"
            "{\"kind\":\"end\",\"reason\":\"user_stop\",\"receivedAt\":\"2026-10-20T00:00:03Z\",\"monotonicNs\":"
            "\"3000000000\"}\n");
}

TEST(FileUri, PercentEncodesWhatIsNotPlain) {
  struct Case {
    fs::path path;
    std::string uri;
  };
  std::vector<Case> cases = {
      {"/opt/Vantor Recorder/engine/src/zwift.mjs", "file:///opt/Vantor%20Recorder/engine/src/zwift.mjs"},
      {fs::path(u8"/a/å#?.mjs"), "file:///a/%C3%A5%23%3F.mjs"},
      {fs::path(u8"C:/Användare/ä:b.mjs"), "file:///C:/Anv%C3%A4ndare/%C3%A4%3Ab.mjs"},  // only the drive's colon stays
  };
#ifdef _WIN32
  // Only Windows treats the backslash as a separator, so this case cannot hold elsewhere.
  cases.push_back({fs::path(u8"C:\\Program Files\\Vantor ✓\\engine\\src\\zwift.mjs"),
                   "file:///C:/Program%20Files/Vantor%20%E2%9C%93/engine/src/zwift.mjs"});
#endif
  for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << utf8_text(c.path);
}

}  // namespace
}  // namespace vantor::app
