// The local library's child process with small stand-in services (shell
// scripts): no address in time, a service that ends on its own, one that
// ignores the end of its input.
#include "app/desktop/local_library.h"

#include "account/access_error.h"
#include "app/testing/app_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

class LocalLibraryScriptTest : public ::testing::Test {
 protected:
  // A service program that runs `body` as a shell script.
  LocalLibraryOptions script(const std::string& body) {
    const fs::path program = env_.root / ("service-" + std::to_string(++count_));
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    ::chmod(program.c_str(), 0700);
    LocalLibraryOptions o;
    o.program = program;
    o.data_folder = env_.root / "Bibliotek";
    o.start_limit = std::chrono::milliseconds(300);
    o.stop_limit = std::chrono::milliseconds(300);
    return o;
  }
  testing::AppEnv env_;
  int count_ = 0;
};

TEST_F(LocalLibraryScriptTest, TheAddressLineIsTakenAmongOtherLinesAndTheEndOfInputStopsIt) {
  // The banner on the merged error output comes first; the service then
  // ends when its input ends.
  LocalLibraryOptions o = script(
      "echo 'Local service on http://127.0.0.1:9 for this machine' >&2\n"
      "echo 'http://localhost:9/api/recorder/v1'\n"
      "echo 'http://127.0.0.1:4567/api/recorder/v1/'\n"
      "cat >/dev/null\n"
      "exit 0");
  o.stop_limit = std::chrono::seconds(60);
  std::vector<std::string> events;
  o.log = [&](std::string_view event, const nlohmann::ordered_json& fields) {
    events.push_back(std::string(event) + " " + fields.dump());
  };
  LocalLibrary library(o);
  EXPECT_EQ(library.base_url(), "http://127.0.0.1:4567/api/recorder/v1");
  EXPECT_EQ(library.base_url(), "http://127.0.0.1:4567/api/recorder/v1");
  EXPECT_EQ(library.starts(), 1);
  // Ends at the closed input, long before the limit.
  EXPECT_EQ(library.stop(), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("local_library_started {\"starts\":1,\"ms\":", 0), 0u) << events[0];
  EXPECT_EQ(events[1], "local_library_stopped {\"exit_status\":0,\"killed\":false}");
  // Started again on the next need, until the window closes it for good.
  EXPECT_EQ(library.base_url(), "http://127.0.0.1:4567/api/recorder/v1");
  library.close();
  EXPECT_FALSE(library.running());
  EXPECT_THROW((void)library.base_url(), account::AccessError);
  EXPECT_EQ(library.starts(), 2);
}

TEST_F(LocalLibraryScriptTest, NoAddressWithinTheStartLimitEndsTheChild) {
  LocalLibraryOptions o = script("echo starting\nexec sleep 600");
  std::vector<std::string> events;
  o.log = [&](std::string_view event, const nlohmann::ordered_json& fields) {
    events.push_back(std::string(event) + " " + fields.dump());
  };
  LocalLibrary library(o);
  EXPECT_THROW((void)library.base_url(), account::AccessError);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "local_library_stopped {\"exit_status\":137,\"killed\":true}");
  EXPECT_EQ(events[1].rfind("local_library_start_failed {\"ended\":false,\"exit_status\":137,\"ms\":", 0), 0u)
      << events[1];
  const std::string reason = library.last_failure();
  EXPECT_NE(reason.find("gave no address within 300 ms (starting)"), std::string::npos) << reason;
  EXPECT_NE(reason.find("exit status 137"), std::string::npos) << reason;
  EXPECT_FALSE(library.running());
}

TEST_F(LocalLibraryScriptTest, AServiceThatEndedOnItsOwnIsStartedAgain) {
  const fs::path marker = env_.root / "second-run";
  LocalLibraryOptions o = script(
      "if [ -e '" + marker.string() + "' ]; then echo http://127.0.0.1:2222/api/recorder/v1; cat >/dev/null; exit 0; fi\n"
      "touch '" + marker.string() + "'\n"
      "echo http://127.0.0.1:1111/api/recorder/v1\n"
      "exit 5");
  o.stop_limit = std::chrono::seconds(60);
  LocalLibrary library(o);
  EXPECT_EQ(library.base_url(), "http://127.0.0.1:1111/api/recorder/v1");
  // The first run has ended (its output is over once it exits).
  for (int i = 0; i < 2000 && library.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(library.running());
  EXPECT_EQ(library.base_url(), "http://127.0.0.1:2222/api/recorder/v1");
  EXPECT_EQ(library.starts(), 2);
  EXPECT_EQ(library.stop(), 0);
}

TEST_F(LocalLibraryScriptTest, AServiceThatIgnoresTheEndOfItsInputIsEndedAfterTheStopLimit) {
  LocalLibrary library(script("echo http://127.0.0.1:3333/api/recorder/v1\nexec sleep 600"));
  EXPECT_EQ(library.base_url(), "http://127.0.0.1:3333/api/recorder/v1");
  EXPECT_EQ(library.stop(), 137);
  EXPECT_FALSE(library.running());
}

}  // namespace
}  // namespace vantor::app
