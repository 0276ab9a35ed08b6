// "Exportera FIT…" through the window's real controls: the "⋯" menu entry,
// the rider choice dialog (driven by its list and buttons), the save chooser
// answered by the test, the export on its worker and the closing box.
#include "app/gui/fit_export_window.h"

#include <QAccessible>
#include <QAction>
#include <QTest>
#include <QDir>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "app/gui/gui_testing.h"
#include "app/gui/recorder_window.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "capture/save.h"
#include "capture/test_race_captures.h"
#include "common/files.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;
using capture::testing::RaceRider;
using testing::process_until;

// Each test gets a fresh window with a ready account and a target but no saved package;
// have_package() adds that. Tests arm when_dialog_opens() first, then call run_export(), and read
// the outcome from the scripted interaction and the window's state.
class FitExportWindowTest : public ::testing::Test {
 protected:
  // Declared before the window and so destroyed after it, because the window is given a pointer to
  // ui and paths below env.
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  std::unique_ptr<RecorderWindow> window;
  // Rider rows as the dialog listed them. They are appended at each opening and not cleared
  // between two openings in one test.
  std::vector<std::string> dialog_rows;

  void SetUp() override {
    window = std::make_unique<RecorderWindow>(nullptr, AppPaths{env.root / "install", env.store}, &ui);
    window->dialog_hooks.vantor = [] {};
    window->dialog_hooks.account = [] {};
    window->state().user_email = "rider@example.com";
    window->state().account_ready = true;
    window->state().target = "42";
    window->recorder().refresh();
  }
  void TearDown() override {
    // Let a worker's last event arrive before the window goes.
    if (fit_export_of(*window)) process_until([&] { return !fit_export_of(*window)->action().running(); });
    window.reset();
  }

  // A saved package of a short race, as after "Spara".
  fs::path have_package() {
    fs::create_directories(env.store / "Original");
    const fs::path capture = env.store / "Original" / "race.jsonl";
    // Rider 42 is the target, and the 30 returns as the "30 punkter" of the closing box. Rider 11
    // has an empty name and must be missing from the dialog.
    common::write_new_file(capture, capture::testing::race_capture(
                                        42, 30, {{42, "Anna Mål"}, {7, "Bo Lucka"}, {9, "Ärlig Åkare"}, {11, ""}}));
    const fs::path package = env.store / "Kvällslopp 20261020-170000-abcdef";
    capture::save_capture(capture, package, "Kvällslopp");
    // Writing the state directly does not update the menu entry. Its enabled state is worked out
    // again at the menu's next aboutToShow, so the tests open the menu after calling this.
    window->state().saved_folder = package;
    window->state().saved_file = package / "capture.jsonl.zst";
    return package;
  }

  QAction* entry() { return fit_export_of(*window)->menu_action(); }
  // Opens the "⋯" menu as the user does; true when the entry is enabled.
  bool entry_enabled() {
    // popup() returns at once, unlike exec(), so the helper can wait for the menu and read the
    // entry while it is up.
    window->menu->popup(window->more->mapToGlobal(QPoint(0, window->more->height())));
    process_until([&] { return window->menu->isVisible(); });
    const bool enabled = entry()->isEnabled();
    window->menu->hide();
    return enabled;
  }
  // While the rider dialog is up: `act` runs on it once.
  void when_dialog_opens(std::function<void(RiderChoiceDialog&)> act) {
    // The dialog's exec() holds up the test body until the dialog closes, so the test acts from a
    // timer that the dialog's own event loop keeps serving.
    auto* timer = new QTimer(window.get());
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [this, timer, act] {
      RiderChoiceDialog* d = fit_export_of(*window)->open_dialog();
      if (!d || !d->isVisible()) return;
      // Stopped before act runs, because act may handle events itself and a second tick would run
      // it again. deleteLater() is needed since this is the timer's own slot.
      timer->stop();
      timer->deleteLater();
      for (int i = 0; i < d->list->count(); ++i) dialog_rows.push_back(d->list->item(i)->text().toStdString());
      act(*d);
    });
    timer->start();
  }
  void run_export() {
    window->menu->popup(window->more->mapToGlobal(QPoint(0, window->more->height())));
    process_until([&] { return window->menu->isVisible(); });
    // Arm when_dialog_opens() before this point. Once the dialog is up nothing else closes it, and
    // the wait below cannot finish while its exec() runs.
    entry()->trigger();
    window->menu->hide();
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(process_until([&] { return !fit_export_of(*window)->action().running(); }));
  }
};

TEST_F(FitExportWindowTest, EntrySitsInTheMenuAndNeedsASavedPackage) {
  QStringList texts;
  for (QAction* a : window->menu->actions()) texts << a->text();
  // Neighbouring indexes show that the constructor found its anchor entry and inserted directly
  // before it.
  EXPECT_EQ(texts.indexOf(QStringLiteral("Exportera FIT…")) + 1, texts.indexOf(QStringLiteral("Spara felsökningspaket…")));
  // Three states in turn: no package gives disabled, a saved package gives enabled, and a package
  // with busy set gives disabled again.
  EXPECT_FALSE(entry_enabled());
  have_package();
  EXPECT_TRUE(entry_enabled());
  window->state().busy = true;  // a save runs
  EXPECT_FALSE(entry_enabled());
}

TEST_F(FitExportWindowTest, ChosenRiderIsExportedWhereTheChooserSays) {
  const fs::path package = have_package();
  const fs::path out = env.root / "bo.fit";
  ui.paths.push_back(env.root / "bo");  // without extension: ".fit" is added
  when_dialog_opens([&](RiderChoiceDialog& d) {
    const QImage shot = d.grab().toImage();
    QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
    EXPECT_TRUE(shot.save(QStringLiteral(VANTOR_SCREENSHOT_DIR "/fit_rider_choice.png")));
    EXPECT_EQ(d.list->currentRow(), 0);  // the target is preselected
    // Row 1 is Bo Lucka, so the expected file name and text also prove that the chosen row reaches
    // the export, not the preselected one.
    d.list->setCurrentRow(1);
    d.export_button->click();
  });
  run_export();
  // Target first, then by name and id; a rider without profile is not offered.
  EXPECT_EQ(dialog_rows, (std::vector<std::string>{"Anna Mål (42) – mål", "Bo Lucka (7)", "Ärlig Åkare (9)"}));
  ASSERT_EQ(ui.save_initials.size(), 1u);
  // The suggestion joins the recording's name, without the folder's time stamp, and the rider's
  // name, and it lies in the store rather than in the package.
  EXPECT_EQ(ui.save_initials[0], env.store / fs::u8path("Kvällslopp – Bo Lucka.fit"));
  ASSERT_EQ(ui.of_kind("save_file").size(), 1u);
  EXPECT_EQ(ui.of_kind("save_file")[0].title, "Exportera FIT-fil");
  const auto done = ui.of_kind("information");
  // When the closing box is missing, the failure message shows the first error's text, if there is
  // one.
  ASSERT_EQ(done.size(), 1u) << (ui.of_kind("error").empty() ? "" : ui.of_kind("error")[0].text);
  EXPECT_EQ(done[0].title, "FIT-fil sparad");
  EXPECT_EQ(done[0].text, "FIT-filen för Bo Lucka är sparad (30 punkter):\n" + out.string());
  const std::string bytes = common::read_file(out);
  // A FIT header has its ".FIT" mark at bytes 8 to 11, after the size and version fields.
  EXPECT_EQ(bytes.substr(8, 4), ".FIT");
  EXPECT_EQ(window->state().status, FIT_STATUS_DONE);
  // The package itself is left as it was.
  EXPECT_FALSE(fs::exists(package / "bo.fit"));
}

TEST_F(FitExportWindowTest, FailureShowsItsReasonAndKeepsTheExistingFile) {
  have_package();
  common::write_new_file(env.root / "taken.fit", "mine");
  ui.paths.push_back(env.root / "taken.fit");
  when_dialog_opens([](RiderChoiceDialog& d) { d.export_button->click(); });
  run_export();
  const auto errors = ui.of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, "Exporten misslyckades");
  // rfind() with position 0 can only match at the start, so 0 means the text begins with this
  // sentence.
  EXPECT_EQ(errors[0].text.rfind("FIT-filen kunde inte sparas.\n", 0), 0u);
  EXPECT_NE(errors[0].text.find("File exists"), std::string::npos) << errors[0].text;
  EXPECT_EQ(common::read_file(env.root / "taken.fit"), "mine");
  EXPECT_EQ(window->state().status, FIT_STATUS_FAILED);
  EXPECT_TRUE(entry_enabled());  // a new attempt may follow
}

// Covers both places to back out. The made-up status "Före" would be overwritten if either one
// counted as a result.
TEST_F(FitExportWindowTest, CancellingTheDialogOrTheChooserWritesNothing) {
  have_package();
  window->state().status = "Före";
  when_dialog_opens([](RiderChoiceDialog& d) { d.cancel_button->click(); });
  run_export();
  EXPECT_TRUE(ui.of_kind("save_file").empty());
  EXPECT_EQ(window->state().status, "Före");

  // nullopt stands for a cancelled save chooser. The first round queues no path because it must
  // not get as far as the chooser.
  ui.paths.push_back(std::nullopt);
  when_dialog_opens([](RiderChoiceDialog& d) { d.export_button->click(); });
  run_export();
  // The count covers both rounds: none from the cancelled dialog, one from this round.
  EXPECT_EQ(ui.of_kind("save_file").size(), 1u);
  EXPECT_TRUE(ui.of_kind("information").empty());
  EXPECT_TRUE(ui.of_kind("error").empty());
  EXPECT_EQ(window->state().status, "Före");
}

TEST_F(FitExportWindowTest, DialogReadsForAssistiveTechnologyAndWorksByKeyboard) {
  have_package();
  ui.paths.push_back(env.root / "by-keyboard.fit");
  when_dialog_opens([](RiderChoiceDialog& d) {
    // The lambda returns void, which ASSERT_NE requires; a null interface ends the check before it
    // is used.
    auto named = [](QWidget* w, QAccessible::Role role, const char* name) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->role(), role);
      EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(name));
    };
    named(d.list, QAccessible::List, "Åkare");
    named(d.export_button, QAccessible::Button, "Exportera…");
    named(d.cancel_button, QAccessible::Button, "Avbryt");
    // Down to the second rider, Enter exports it.
    d.list->setFocus();
    QTest::keyClick(d.list, Qt::Key_Down);
    // The list does not consume Return, so the key reaches the dialog, which clicks its default
    // button, the export button.
    QTest::keyClick(d.list, Qt::Key_Return);
  });
  run_export();
  const auto done = ui.of_kind("information");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].text.find("Bo Lucka"), std::string::npos) << done[0].text;
  EXPECT_TRUE(fs::exists(env.root / "by-keyboard.fit"));
}

}  // namespace
}  // namespace vantor::app::gui
