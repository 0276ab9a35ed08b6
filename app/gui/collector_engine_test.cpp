// The window with the project's collector engine (engine/), end to end
// through the real controls: simulated races at a high time scale.
#include <QLabel>

#include <gtest/gtest.h>

#include "app/engine/engine_reader.h"
#include "app/gui/gui_testing.h"
#include "app/gui/recorder_window.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "app/testing/status_waits.h"
#include "settings/credentials.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;
using testing::notices;
using testing::process_until;

// Fixture for tests that click the window's buttons and then let events run in process_until until
// the state or the status line shows the outcome. A failed ASSERT ends only the test body;
// TearDown still runs and ends the engine process.
class CollectorEngine : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  // Declared after env, whose root it uses, and before window, which holds a plain pointer to it.
  // Members are destroyed in reverse order, so it outlives the window.
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  fs::path install = env.make_engine_install(VANTOR_NODE, VANTOR_ENGINE_DIR);
  std::unique_ptr<RecorderWindow> window;

  void SetUp() override {
    // The defaults for each test. A test that needs another value sets it again before the click
    // that starts the engine, as with the pen delay of 20 or the abort fault.
    env.set_env("VANTOR_ENGINE", "simulate");
    env.set_env("VANTOR_SIM_TIME_SCALE", "20");
    env.set_env("VANTOR_SIM_PEN_DELAY", "never");
    env.set_env("VANTOR_SIM_SEED", "7");
    env.set_env("VANTOR_SIM_FAULT", std::nullopt);
    window = std::make_unique<RecorderWindow>(diagnostics.get(), AppPaths{install, env.store}, &ui);
    // The state set below already counts as signed in and ready, so a request for either dialog is
    // a failure.
    window->dialog_hooks.vantor = [] { FAIL() << "sign-in requested"; };
    window->dialog_hooks.account = [] { FAIL() << "settings requested"; };
    auto& s = window->state();
    // Signs in without the dialog: the user, the stored ghost login and the ready flag are set
    // directly, and refresh() then brings the controls into line with them.
    s.user_email = "rider@example.com";
    settings::store_ghost("rider@example.com", "shared", "ghost@example.com", "secret");
    s.account_ready = true;
    s.target = "2851123";
    window->recorder().refresh();
    window->show();
  }
  void TearDown() override {
    for (QWidget* n : notices()) delete n;
    if (auto p = window->state().process) {
      // Ending the process is not taken as immediate: events run until it has exited, and only
      // then is the window destroyed.
      p->kill();
      process_until([&] { return p->has_exited(); });
    }
    window.reset();
  }
  QString status() const { return window->status_label->text(); }
  bool watching() const { return app::testing::shows_pen_watch(status().toStdString()); }
  // Dereferences source, so it may only be called once a recording or a pen watch has set it.
  std::string capture_text() const { return app::testing::read_text(*window->state().source); }
};

TEST_F(CollectorEngine, RecWithATargetThenStop) {
  window->rec->click();
  // Busy is already set when click() returns. The later wait for busy to clear can therefore not
  // pass before the recording has begun.
  ASSERT_TRUE(window->state().busy);
  ASSERT_TRUE(process_until([&] { return status().startsWith(QStringLiteral("● REC – ALL GOOD")); }))
      << status().toStdString();
  ASSERT_TRUE(process_until([&] { return notices().size() == 1; }));
  EXPECT_EQ(notices()[0]->findChild<QLabel*>("notice_text")->text(), QStringLiteral("Inspelning startad"));
  EXPECT_EQ(notices()[0]->property("kind").toString(), QStringLiteral("plain"));
  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !window->state().busy; }));
  EXPECT_EQ(status(), QStringLiteral("Stoppad. Klicka Spara för att förbereda filen."));
  EXPECT_TRUE(window->save->isEnabled());
  // The capture itself holds the reason for its end: user_stop here, connection_lost when the
  // engine aborts.
  EXPECT_NE(capture_text().find("\"user_stop\""), std::string::npos);
  // No warning after a clean stop; the plain notice closes itself after its
  // 4 s, which a slow stop may outlast.
  EXPECT_LE(notices().size(), 1);
  for (QWidget* n : notices()) EXPECT_EQ(n->property("kind").toString(), QStringLiteral("plain"));
}

TEST_F(CollectorEngine, APenWatchThatEntersThePen) {
  env.set_env("VANTOR_SIM_PEN_DELAY", "20");
  window->arm_button->click();
  ASSERT_TRUE(window->state().watching_pen);
  // An armed watch has nothing to save yet. That makes unsaved the sign of pen entry that the next
  // line waits for.
  EXPECT_FALSE(window->state().unsaved);
  ASSERT_TRUE(process_until([&] { return window->state().unsaved; }));
  // The notice comes with the first ALL GOOD of the recording, not before
  // (the two may have come in one poll).
  if (status() == QString::fromUtf8(STATUS_PEN_ENTRY)) {
    EXPECT_TRUE(notices().isEmpty());
  } else {
    EXPECT_TRUE(status().startsWith(QStringLiteral("● REC – ALL GOOD"))) << status().toStdString();
    EXPECT_EQ(notices().size(), 1);
  }
  EXPECT_FALSE(window->state().watching_pen);
  EXPECT_TRUE(window->state().unsaved);
  // If only the pen entry had been seen above, the notice is still to come; otherwise this wait is
  // met at once.
  ASSERT_TRUE(process_until([&] { return notices().size() == 1; }));
  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !window->state().busy; }));
  EXPECT_EQ(status(), QStringLiteral("Stoppad. Klicka Spara för att förbereda filen."));
  EXPECT_TRUE(window->save->isEnabled());
}

TEST_F(CollectorEngine, APenWatchEndedWithoutACapture) {
  window->arm_button->click();
  ASSERT_TRUE(process_until([&] { return watching(); })) << status().toStdString();
  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !window->state().busy; }));
  EXPECT_EQ(status(), QStringLiteral("Bevakning avslutad. Ingen inspelning skapades."));
  EXPECT_FALSE(window->save->isEnabled());
  // Arming the watch sets source to a path, but a watch that ends without pen entry leaves no file
  // there.
  EXPECT_FALSE(fs::exists(*window->state().source));
  EXPECT_TRUE(notices().isEmpty());
}

TEST_F(CollectorEngine, RecDuringAPenWatchUsesTheSameEngine) {
  window->arm_button->click();
  ASSERT_TRUE(process_until([&] { return watching(); })) << status().toStdString();
  // Kept from before the REC click, to show that the click goes on with the running process and
  // does not replace it.
  const auto engine = window->state().process;
  window->rec->click();
  EXPECT_EQ(window->state().process, engine);
  ASSERT_TRUE(process_until([&] {
    return app::testing::shows_recording_started(status().toStdString(), STATUS_MANUAL_START);
  })) << status().toStdString();
  ASSERT_TRUE(process_until([&] { return notices().size() == 1; }));
  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !window->state().busy; }));
  EXPECT_NE(capture_text().find("\"user_stop\""), std::string::npos);
  // One file means that the watch and the manual start share a capture; a second engine or a
  // restart would leave two.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& f : fs::directory_iterator(env.store / "Original")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(CollectorEngine, AnEngineThatAbortsAfterWriting) {
  env.set_env("VANTOR_SIM_FAULT", "abort");
  env.set_env("VANTOR_SIM_FAULT_AT", "2");
  window->rec->click();
  // Nothing clicks Stop here, so busy clears only because the engine ends by itself.
  ASSERT_TRUE(process_until([&] { return !window->state().busy; }));
  EXPECT_EQ(status(), QStringLiteral("Avbruten – åtgärd behövs. Spara för att kontrollera insamlad data."));
  EXPECT_TRUE(window->save->isEnabled());
  // Looks for a warning among all open notices, since the plain start notice may still be showing
  // beside it.
  bool warning = false;
  for (QWidget* n : notices()) warning = warning || n->property("kind").toString() == "warning";
  EXPECT_TRUE(warning);
  EXPECT_NE(capture_text().find("\"connection_lost\""), std::string::npos);
  // The log is closed before it is read back. It must hold the exit code, but not the ghost
  // password stored in SetUp.
  diagnostics->close();
  const std::string log = app::testing::read_text(diagnostics->log_path());
  EXPECT_NE(log.find("\"exit_code\": 4"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vantor::app::gui
