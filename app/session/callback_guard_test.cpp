#include "app/session/callback_guard.h"

#include <gtest/gtest.h>

#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "common/errors.h"

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

TEST(CallbackGuard, AnErrorWithALogIsLoggedAndReportedAndTheCallerGoesOn) {
  testing::AppEnv env;
  Diagnostics diagnostics(env.root / "Logs", "test");
  testing::ScriptedInteraction ui;
  CallbackGuard guard(std::make_shared<LogSink>(&diagnostics), ui);
  bool after = false;
  guard.run([] { throw common::ValidationError("hemligt meddelande"); });
  guard.run([&] { after = true; });
  EXPECT_TRUE(after);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], (testing::Box{"error", "Ett fel uppstod",
                                       "Felet har loggats lokalt. Spara ett felsökningspaket via menyn ⋯."}));
  diagnostics.close();
  const std::string log = testing::read_text(diagnostics.log_path());
  EXPECT_NE(log.find("\"gui_callback_error\""), std::string::npos);
  EXPECT_NE(log.find("ValidationError"), std::string::npos);
  EXPECT_EQ(log.find("hemligt"), std::string::npos);
}

TEST(CallbackGuard, WithoutALogOnlyTheBoxSaysSo) {
  testing::ScriptedInteraction ui;
  CallbackGuard guard(std::make_shared<LogSink>(nullptr), ui);
  guard.wrap([] { throw std::runtime_error("x"); })();
  guard.run([] { throw 42; });
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[0], (testing::Box{"error", "Ett fel uppstod",
                                       "Ett fel uppstod. Felloggen är inte tillgänglig i denna körning."}));
}

TEST(CallbackGuard, ABoxThatFailsDoesNotEscape) {
  testing::ScriptedInteraction ui;
  ui.on_box = [](const testing::Box&) { throw std::runtime_error("no display"); };
  CallbackGuard guard(std::make_shared<LogSink>(nullptr), ui);
  EXPECT_NO_THROW(guard.run([] { throw std::runtime_error("x"); }));
}

}  // namespace
}  // namespace vantor::app
