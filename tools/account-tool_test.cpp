/*
 * Runs account-tool through run_tool against a fake account service and checks its exit status,
 * its exact output and what it leaves behind. The fixture names the fake's address in
 * VANTOR_ACCOUNT_API, so a run of the tool talks to fake_. A test then looks from two sides:
 * state() reads what was saved on this computer, and fake_ tells which requests arrived and which
 * sessions live. Saved state carries over between runs within one test, which is how a logout
 * finds the session of an earlier login.
 */
#include "account/access.h"
#include "account/testing/fake_account_service.h"
#include "account/testing/test_home.h"
#include "common/files.h"
#include "settings/settings.h"
#include "tools/tool_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::account {
namespace {

using Fake = testing::FakeAccountService;

using tools::testing::ToolRun;

class AccountToolTest : public ::testing::Test {
 protected:
  AccountToolTest() {
    // The one account the fake knows; "fel-lösen" below is refused because it differs from this
    // password.
    fake_.add_account("rider@example.com", "hemligt");
    home_.set("VANTOR_ACCOUNT_API", fake_.base_url());
  }

  // Runs account-tool with `args`, `input` on its standard input.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
    return tools::testing::run_tool(VANTOR_TOOL_ACCOUNT_TOOL, args, home_.root(), {}, input);
  }

  // Reads the saved state anew at every call, so a check after run() sees what that run wrote.
  nlohmann::ordered_json state() const { return Access(fake_.base_url()).read(); }

  // Declared before fake_, so it is built first and destroyed last.
  testing::TestHome home_;
  Fake fake_;
};

TEST_F(AccountToolTest, WithoutAKnownCommandPrintsUsageAndSucceeds) {
  // No argument, unknown words and the help options end alike; "LOGIN" shows that command names
  // are case-sensitive.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"status"}, {"LOGIN"}, {"-x"}, {"--help"}, {"-h"}}) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Användning: account-tool login|logout\n");
  }
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(AccountToolTest, LoginStoresTheAddressTrimmedAndLowerCased) {
  ToolRun r = run({"login"}, "  Rider@Example.COM \nhemligt\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The prompts end without a line break and piped input is not echoed, so both prompts and the
  // result share one line.
  EXPECT_EQ(r.out, "Vantor e-post: Vantor lösenord: Klart.\n");
  EXPECT_EQ(state()["email"], "rider@example.com");
  // A missing key would read as null, so the test stops here before asking the fake about a
  // session that is no string.
  ASSERT_TRUE(state()["session"].is_string());
  EXPECT_TRUE(fake_.session_live(state()["session"]));
  EXPECT_EQ(r.out.find("hemligt"), std::string::npos);
  EXPECT_EQ(r.err.find("hemligt"), std::string::npos);
}

TEST_F(AccountToolTest, RefusedLoginPrintsTheMessageAndEndsWithStatusOne) {
  ToolRun r = run({"login"}, "rider@example.com\nfel-lösen\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Vantor e-post: Vantor lösenord: "
            "Kontrollera Vantor-inloggningen och att mejladressen är verifierad.\n");
  EXPECT_EQ(r.out.find("fel-lösen"), std::string::npos);
  // A refused login must leave no state file at all, not merely one without a session.
  EXPECT_FALSE(std::filesystem::exists(Access::state_path()));
}

TEST_F(AccountToolTest, LogoutWithoutSessionStillCallsTheService) {
  ToolRun r = run({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Logga in på Vantor igen.\n");
  auto received = fake_.received();
  // Fatal, because the next lines index the first request.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/recorder/v1/logout");
  EXPECT_EQ(received[0].header("Authorization"), std::nullopt);
}

TEST_F(AccountToolTest, LogoutAfterLoginEndsTheSession) {
  ASSERT_EQ(run({"login"}, "rider@example.com\nhemligt\n").status, 0);
  // Copied before the logout, which removes it from the saved state; the last check needs it to
  // ask the fake.
  const std::string session = state()["session"];
  ToolRun r = run({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Klart.\n");
  // Logout drops the session but keeps the address.
  EXPECT_FALSE(state().contains("session"));
  EXPECT_EQ(state()["email"], "rider@example.com");
  EXPECT_FALSE(fake_.session_live(session));
}

TEST_F(AccountToolTest, InvalidBaseUrlIsReportedLikeAnyAccountError) {
  // Replaces the address set by the fixture; the tool reads it when it starts.
  home_.set("VANTOR_ACCOUNT_API", "http://localhost/api/recorder/v1");
  ToolRun r = run({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Kontoserverns adress saknas eller är fel. Produktionsservern är ännu inte "
            "aktiverad.\n");
}

// A fresh install names no server: the local library, which only the window
// starts. Both commands say so before asking for anything, and nothing is
// stored.
TEST_F(AccountToolTest, WithoutANamedServerItSaysToUseTheWindowOrNameATeamServer) {
  home_.set("VANTOR_ACCOUNT_API", std::nullopt);
  const std::string says =
      "Det lokala biblioteket på den här datorn nås bara från Vantor Recorder: logga in och ut i "
      "programmets fönster. För en teamserver: ange dess adress i fönstrets inloggning eller i "
      "VANTOR_ACCOUNT_API.\n";
  for (const char* command : {"login", "logout"}) {
    SCOPED_TRACE(command);
    // Credentials are supplied, yet the output must equal the message exactly, which proves that
    // no prompt came first.
    ToolRun r = run({command}, "rider@example.com\nhemligt\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, says);
  }
  // The settings' own name for it says the same.
  settings::save_settings(nlohmann::ordered_json{{"account_api", kLocalLibraryBase}});
  EXPECT_EQ(run({"logout"}).out, says);
  EXPECT_FALSE(std::filesystem::exists(Access::state_path()));
  EXPECT_TRUE(fake_.received().empty());

  // A team server named in the settings is used.
  settings::save_settings(nlohmann::ordered_json{{"account_api", fake_.base_url()}});
  // The variable is still unset here, so the address can come only from the settings just saved.
  ToolRun r = run({"login"}, "rider@example.com\nhemligt\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(state()["email"], "rider@example.com");
}

TEST_F(AccountToolTest, EndOfInputAtAPromptFailsWithAnErrorReport) {
  // The first input ends at the address prompt, the second at the password prompt.
  for (const char* input : {"", "rider@example.com\n"}) {
    ToolRun r = run({"login"}, input);
    EXPECT_NE(r.status, 0);
    // The report goes to standard error, unlike the refusals above, which are read from standard
    // output.
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out.find("Klart."), std::string::npos);
  }
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(AccountToolTest, SignInWhileTheWindowHoldsTheLockIsBusy) {
  // Lives until the test ends, so the tool meets a lock that is already taken. The prompts still
  // appear, but no request may be sent.
  common::FileLock held = Access(fake_.base_url()).lock("account-state");
  ToolRun r = run({"login"}, "rider@example.com\nhemligt\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Vantor e-post: Vantor lösenord: Insamlaren används redan på denna dator.\n");
  EXPECT_TRUE(fake_.received().empty());
}

}  // namespace
}  // namespace vantor::account
