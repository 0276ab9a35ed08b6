/*
 * Drives a real main window against a private settings root, a fake engine and scripted answers,
 * and checks what the user would see. The fixture builds a window for each test. The tests then
 * either write the session state directly and refresh, or click the controls, and read the widgets
 * afterwards. Results that arrive through the poll timer, the focus or the engine process are
 * awaited with a running event loop, while the direct effects of a click are checked at once.
 * Requests for the sign-in and settings dialogs end in counters, so those dialogs do not open
 * here.
 */
#include "app/gui/recorder_window.h"
#include "app/engine/engine_reader.h"

#include <QDialog>

#include <cmath>
#include <QKeyEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/gui/gui_testing.h"
#include "app/gui/look.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "app/testing/status_waits.h"
#include "common/errors.h"
#include "settings/credentials.h"
#include "settings/settings.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;

using app::testing::Box;
using testing::colour_at;
using testing::notices;
using testing::process_until;

// The member order matters: `diagnostics` and `install` are initialised from `env`, so `env` has
// to come before them. The window holds plain pointers to `diagnostics` and `ui`, which is why
// TearDown deletes it before the members go.
class WindowTest : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  fs::path install = env.make_install(VANTOR_NODE, fs::path(VANTOR_TESTDATA_DIR) / "fake_engine.mjs");
  // A QPointer turns null when the window is deleted, also when the window does that itself after
  // a close. CloseRequests waits for exactly this, and TearDown uses it to avoid a second delete.
  QPointer<RecorderWindow> window;
  int vantor_dialogs = 0, account_dialogs = 0;

  void SetUp() override {
    // The icon must be in place before the window is built, because a window shows the icon it
    // found at construction.
    fs::copy_file(VANTOR_FAVICON, install / "favicon.png");
    window = make_window();
  }
  void TearDown() override {
    // Notices are widgets of their own, so they are removed separately to keep them out of the
    // next test's `notices()`.
    for (QWidget* n : notices()) delete n;
    if (window) {
      // A test that failed halfway may leave an engine running. It is killed and its exit awaited
      // while the window still exists; `p` keeps the process at hand during the wait, even if a
      // poll changes the state meanwhile.
      if (auto p = window->state().process) {
        p->kill();
        process_until([&] { return p->has_exited(); });
      }
      delete window;
    }
  }
  // Without arguments the window gets the fixture's log; `with_log` false gives it no log at all,
  // whatever `log` is. The hooks are set after construction, which is early enough because the
  // first poll comes 100 ms later and needs the event loop.
  RecorderWindow* make_window(Diagnostics* log = nullptr, bool with_log = true) {
    auto* w = new RecorderWindow(with_log ? (log ? log : diagnostics.get()) : nullptr,
                                 AppPaths{install, env.store}, &ui);
    w->dialog_hooks.vantor = [this] { ++vantor_dialogs; };
    w->dialog_hooks.account = [this] { ++account_dialogs; };
    return w;
  }
  RecorderState& s() { return window->state(); }
  // Puts the window in the signed-in state without a service or `activate_user`: the state fields
  // are set by hand and a shared ghost account is stored for the same address. The closing refresh
  // is needed because writing to the state does not change the widgets.
  void sign_in_ready(const std::string& target = "12345") {
    s().user_email = "rider@example.com";
    settings::store_ghost("rider@example.com", "shared", "ghost@example.com", "secret");
    s().account_ready = true;
    s().target = target;
    window->recorder().refresh();
  }
  // Closes the log before reading it, so call this only after everything the test wants to find
  // there has happened.
  std::string log_text() {
    diagnostics->close();
    return app::testing::read_text(diagnostics->log_path());
  }
};

TEST_F(WindowTest, TitleSizesAndTexts) {
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Vantor Recorder · Pilot 0.2.6-test.3"));
  EXPECT_EQ(window->size(), QSize(760, 850));
  EXPECT_EQ(window->minimumSize(), QSize(700, 600));
  EXPECT_EQ(window->rec->text(), QStringLiteral("● REC"));
  EXPECT_EQ(window->stop->text(), QStringLiteral("■ STOP"));
  EXPECT_EQ(window->upload_button->text(), QStringLiteral("Ladda upp / försök igen"));
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Logga in på Vantor för att börja."));
  EXPECT_EQ(window->account_label->text(), QStringLiteral("Logga in på Vantor för att börja."));
  EXPECT_EQ(window->detail_label->text(), QString::fromUtf8(DETAIL_INITIAL));
  // Only the fixed beginning is compared; the rest of the default name is left open.
  EXPECT_TRUE(window->name_entry->text().startsWith(QStringLiteral("Träningspass ")));
  QStringList entries;
  for (QAction* a : window->menu->actions()) entries << a->text();
  EXPECT_EQ(entries, (QStringList{"Vantor-konto…", "Öppna osparad inspelning…", "Exportera FIT…",
                                  "Spara felsökningspaket…", "Genomskinligt när inaktivt"}));
  EXPECT_FALSE(window->menu->isTearOffEnabled());
  EXPECT_TRUE(window->dim_action->isChecked());
}

// Each row lists the expected state of the buttons in one situation. `idle` stands for the five
// inputs that are locked together while the session is busy. An upload does not lock them: in the
// last row REC and the inputs stay enabled, and only the upload button itself is held back.
TEST_F(WindowTest, ControlsFollowTheSituations) {
  struct Row {
    const char* name;
    std::function<void()> set;
    bool rec, arm, stop, save, folder, upload, idle;
  };
  const std::vector<Row> rows = {
      {"signed out", [] {}, false, false, false, false, false, false, true},
      {"ready", [&] { sign_in_ready(); }, true, true, false, false, false, false, true},
      {"stopped with a capture",
       [&] {
         sign_in_ready();
         s().source = env.root / "a.jsonl";
         s().unsaved = true;
       },
       true, true, false, true, false, false, true},
      {"saving",
       [&] {
         sign_in_ready();
         s().source = env.root / "a.jsonl";
         s().unsaved = s().busy = true;
       },
       false, false, false, false, false, false, false},
      {"uploading",
       [&] {
         sign_in_ready();
         s().saved_folder = env.root / "pkg";
         s().uploading = true;
       },
       true, true, false, false, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new window, so `source`, `busy` or `uploading` from the row before
    // cannot leak in. The `set` callbacks reach the state through `s()`, which looks up `window`
    // when called and therefore finds the new one.
    delete window;
    window = make_window();
    row.set();
    // The callbacks change fields after the refresh inside `sign_in_ready`, so the controls need
    // another one.
    window->recorder().refresh();
    EXPECT_EQ(window->rec->isEnabled(), row.rec);
    EXPECT_EQ(window->arm_button->isEnabled(), row.arm);
    EXPECT_EQ(window->stop->isEnabled(), row.stop);
    EXPECT_EQ(window->save->isEnabled(), row.save);
    EXPECT_EQ(window->folder->isEnabled(), row.folder);
    EXPECT_EQ(window->upload_button->isEnabled(), row.upload);
    for (QWidget* w : std::initializer_list<QWidget*>{window->load, window->more, window->name_entry,
                                                      window->target_entry, window->auto_pen_check})
      EXPECT_EQ(w->isEnabled(), row.idle) << w->objectName().toStdString();
    // Never governed.
    EXPECT_TRUE(window->switch_user->isEnabled());
    EXPECT_TRUE(window->auto_upload_check->isEnabled());
  }
}

TEST_F(WindowTest, AccountLineColours) {
  // Polishing gives the labels their final palette without showing the window; the colours below
  // are read from that palette.
  window->ensurePolished();
  EXPECT_EQ(window->account_label->palette().color(QPalette::WindowText).name(), "#f7bb68");
  sign_in_ready();
  EXPECT_EQ(window->account_label->text(), QStringLiteral("rider@example.com · Ghost: gemensamt"));
  EXPECT_EQ(window->account_label->palette().color(QPalette::WindowText).name(), "#aab8c7");
  // Still signed in, but without a usable ghost account: the line returns to the warning colour,
  // and the status tells the user what REC is waiting for.
  s().account_ready = false;
  window->recorder().refresh();
  EXPECT_EQ(window->account_label->text(),
            QStringLiteral("rider@example.com · Ghost-konto saknas. Öppna Inställningar."));
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Ställ in ghost-kontot för att kunna starta REC."));
  EXPECT_EQ(window->account_label->palette().color(QPalette::WindowText).name(), "#f7bb68");
}

TEST_F(WindowTest, LogoKeepsEveryNthPixel) {
  struct Case {
    int size, logo;
  };
  // The step is size / 32 in whole numbers, at least 1, and the logo size is the icon size divided
  // by the step, rounded up. 512 gives step 16 and 32 pixels; 20 gives step 1 and stays 20; 95
  // gives step 2 and keeps columns 0, 2, … 94, which makes 48.
  for (const auto& c : std::vector<Case>{{64, 32}, {512, 32}, {256, 32}, {20, 20}, {95, 48}}) {
    QImage icon(c.size, c.size, QImage::Format_ARGB32);
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x) icon.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    // Each logo pixel must equal the source pixel at n times its position, so averaging or
    // smoothing would fail here.
    const QImage logo = reduce_logo(icon);
    EXPECT_EQ(logo.width(), c.logo) << c.size;
    const int n = std::max(1, c.size / 32);
    for (int y = 0; y < logo.height(); ++y)
      for (int x = 0; x < logo.width(); ++x) ASSERT_EQ(logo.pixel(x, y), icon.pixel(x * n, y * n));
  }
  // The installed 256-pixel icon gives a 32-pixel logo in the header.
  ASSERT_NE(window->logo_label, nullptr);
  EXPECT_EQ(window->logo().size(), QSize(32, 32));
  EXPECT_FALSE(window->windowIcon().isNull());
  // A 64-pixel icon: a 32-pixel logo.
  QImage(64, 64, QImage::Format_ARGB32).save(QString::fromStdString((install / "favicon.png").string()));
  delete window;
  window = make_window();
  EXPECT_EQ(window->logo().size(), QSize(32, 32));
  // Without favicon.png: no logo.
  fs::remove(install / "favicon.png");
  delete window;
  window = make_window();
  EXPECT_EQ(window->logo_label, nullptr);
  EXPECT_TRUE(window->logo().isNull());
}

// The main window is opaque while it has the focus and goes to 0.75 when a dialog takes it, unless
// the option is off.
TEST_F(WindowTest, DimmingFollowsTheFocusAndABurstGivesOneUpdate) {
  window->show();
  window->activateWindow();
  window->name_entry->setFocus();
  ASSERT_TRUE(process_until([&] { return QApplication::focusWidget() == window->name_entry; }));
  // The result of this wait is ignored on purpose; the expectation that follows reports the actual
  // opacity.
  process_until([&] { return window->windowOpacity() == 1.0; }, std::chrono::milliseconds(500));
  EXPECT_EQ(window->windowOpacity(), 1.0);

  // A dialog of the program takes the focus: dimmed.
  QDialog dialog(window);
  auto* field = new QLineEdit(&dialog);
  (new QVBoxLayout(&dialog))->addWidget(field);
  dialog.show();
  dialog.activateWindow();
  field->setFocus();
  ASSERT_TRUE(process_until([&] { return QApplication::focusWidget() == field; }));
  // QWidget keeps the opacity in 8 bits, so 0.75 comes back as 191/255, about 0.749, and needs a
  // tolerance. 1.0 is stored exactly and can be compared directly.
  EXPECT_TRUE(process_until([&] { return std::abs(window->windowOpacity() - 0.75) < 0.01; }, std::chrono::seconds(2)))
      << window->windowOpacity() << " updates " << window->opacity_updates() << " focus "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");

  // Back to the main window: opaque.
  dialog.hide();
  window->activateWindow();
  window->target_entry->setFocus();
  EXPECT_TRUE(process_until([&] { return window->windowOpacity() == 1.0; }, std::chrono::seconds(2)));

  // With the option off the dialog does not dim.
  window->dim_action->trigger();
  EXPECT_FALSE(s().dim_inactive);
  dialog.show();
  dialog.activateWindow();
  field->setFocus();
  process_until([&] { return QApplication::focusWidget() == field; });
  // That nothing dims can only be shown by giving a pending update time to run.
  testing::process_for(std::chrono::milliseconds(100));
  EXPECT_EQ(window->windowOpacity(), 1.0);
  dialog.hide();

  // A burst of focus events: one update.
  testing::process_for(std::chrono::milliseconds(50));
  // The pause before this lets updates from hiding the dialog finish, so they are not counted as
  // part of the burst.
  const int before = window->opacity_updates();
  // `sendEvent` delivers at once and the event loop does not run in between, so all 50 events
  // arrive before the scheduled update can fire. The counter must rise by one, not by 50.
  for (int i = 0; i < 25; ++i) {
    QFocusEvent in(QEvent::FocusIn), out(QEvent::FocusOut);
    QApplication::sendEvent(window->name_entry, &in);
    QApplication::sendEvent(window->name_entry, &out);
  }
  testing::process_for(std::chrono::milliseconds(100));
  EXPECT_EQ(window->opacity_updates(), before + 1);
}

// While signed out there is no user to store the choice for: it applies to this session, without a
// message box and without creating a settings file.
TEST_F(WindowTest, DimSwitchWhileSignedOutAppliesAndIsNotStored) {
  window->dim_action->trigger();
  EXPECT_FALSE(s().dim_inactive);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(fs::exists(env.root / "AppData" / "Local" / "Vantor" / "Recorder" / "settings.json"));
}

TEST_F(WindowTest, ACallbackErrorWithAndWithoutALog) {
  // The exception is thrown inside a button's action and must end in the callback guard, which
  // shows one error box and writes a log entry.
  window->action_hooks.save_recording = [] { throw common::IoError("disk", std::make_error_code(std::errc::io_error)); };
  s().source = env.root / "a.jsonl";
  s().unsaved = true;
  window->recorder().refresh();
  ASSERT_TRUE(window->save->isEnabled());
  window->save->click();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], (Box{"error", "Ett fel uppstod",
                              "Felet har loggats lokalt. Spara ett felsökningspaket via menyn ⋯."}));
  // The window goes on: the next poll still runs.
  const long ticks = window->poll_ticks();
  EXPECT_TRUE(process_until([&] { return window->poll_ticks() > ticks; }));
  EXPECT_NE(log_text().find("\"gui_callback_error\""), std::string::npos);

  delete window;
  // Without a log the box must not claim that the error was logged, so the text differs.
  window = make_window(nullptr, false);
  window->action_hooks.open_folder = [] { throw std::runtime_error("x"); };
  s().saved_folder = env.root;
  window->recorder().refresh();
  ui.boxes.clear();
  window->folder->click();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Ett fel uppstod. Felloggen är inte tillgänglig i denna körning.");
}

TEST_F(WindowTest, CloseRequests) {
  window->show();
  // Busy work refuses the close with a message, and the window stays. With only an unsaved
  // recording the user is asked instead, and the scripted `true` lets the close go through.
  s().busy = true;
  window->close();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Pågående arbete");
  QApplication::processEvents();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  s().busy = false;
  s().unsaved = true;
  ui.answers = {true};
  window->close();
  // The window is deleted through the event loop rather than inside `close()`, hence the wait for
  // the pointer to become null.
  EXPECT_TRUE(process_until([&] { return window.isNull(); }));
}

TEST_F(WindowTest, SignedOutRecOpensTheSignInDialogAndInstellningarTheSettings) {
  window->recorder().record();
  EXPECT_EQ(vantor_dialogs, 1);
  // `load` leads to the settings dialog. The sign-in count reaches 3 from REC, the switch button
  // and the first menu entry.
  window->load->click();
  EXPECT_EQ(account_dialogs, 1);
  window->switch_user->click();
  window->menu->actions()[0]->trigger();
  EXPECT_EQ(vantor_dialogs, 3);
}

TEST_F(WindowTest, RecordToStopThroughTheControls) {
  sign_in_ready();
  window->show();
  // Typed into the entry: the bound value follows.
  window->target_entry->selectAll();
  for (QChar c : QStringLiteral("4242")) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(window->target_entry, &press);
  }
  EXPECT_EQ(s().target, "4242");
  window->rec->click();
  // The click starts the run before it returns, so the locked controls can be checked without
  // waiting.
  ASSERT_TRUE(s().busy);
  EXPECT_FALSE(window->rec->isEnabled());
  EXPECT_TRUE(window->stop->isEnabled());
  EXPECT_FALSE(window->target_entry->isEnabled());
  EXPECT_EQ(window->detail_label->text(),
            QStringLiteral("Råinspelning: ") + qt_path(*s().source));
  ASSERT_TRUE(process_until([&] { return window->status_label->text().startsWith("● REC – ALL GOOD"); }));
  ASSERT_TRUE(process_until([&] { return notices().size() == 1; }));
  QLabel* text = notices()[0]->findChild<QLabel*>("notice_text");
  EXPECT_EQ(text->text(), QStringLiteral("Inspelning startad"));
  // Later ALL GOOD lines give no second notice.
  testing::process_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(notices().size(), 1);
  window->stop->click();
  // STOP is acknowledged at once and disabled, but the session stays busy until the engine has
  // ended.
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Avslutar inspelningen…"));
  EXPECT_FALSE(window->stop->isEnabled());
  ASSERT_TRUE(process_until([&] { return !s().busy; }));
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Stoppad. Klicka Spara för att förbereda filen."));
  EXPECT_TRUE(window->save->isEnabled());
  EXPECT_TRUE(window->rec->isEnabled());
}

TEST_F(WindowTest, LeavingTheTargetEntryArmsAPenWatch) {
  sign_in_ready("");
  window->show();
  window->activateWindow();
  window->target_entry->setFocus();
  ASSERT_TRUE(process_until([&] { return window->target_entry->hasFocus(); }));
  // Set in the state rather than typed; moving the focus away from the entry is what starts the
  // watch.
  s().target = "777";
  window->name_entry->setFocus();
  ASSERT_TRUE(process_until([&] { return s().busy; }, std::chrono::seconds(3)));
  EXPECT_TRUE(s().watching_pen);
  // A pen watch is busy too, yet REC stays enabled, unlike during a recording, so the user can
  // start without waiting for the pen.
  EXPECT_TRUE(window->rec->isEnabled());
  EXPECT_FALSE(window->arm_button->isEnabled());
  ASSERT_TRUE(process_until([&] { return app::testing::shows_pen_watch(window->status_label->text().toStdString()); }))
      << window->status_label->text().toStdString();
  window->rec->click();  // REC during the watch goes to the same engine
  EXPECT_EQ(window->status_label->text(), QString::fromUtf8(STATUS_REC_REQUESTED));
  ASSERT_TRUE(process_until([&] { return notices().size() == 1; }));
  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !s().busy; }));
}

TEST_F(WindowTest, AnAbortedRunShowsTheWarningNotice) {
  sign_in_ready();
  // Must be set before REC is clicked, because the engine process takes over the environment when
  // it starts.
  env.set_env("FAKE_ENGINE_SCENARIO", "abort");
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return !s().busy; }));
  EXPECT_EQ(window->status_label->text(),
            QStringLiteral("Avbruten – åtgärd behövs. Spara för att kontrollera insamlad data."));
  EXPECT_TRUE(window->save->isEnabled());
  bool warning = false;
  // Other notices may be open as well, so the warning is picked out by its `kind` property instead
  // of by position or count.
  for (QWidget* n : notices())
    if (n->property("kind").toString() == "warning") {
      warning = true;
      EXPECT_EQ(n->findChild<QLabel*>("notice_text")->text(),
                QStringLiteral("Inspelningen eller bevakningen avbröts. Kontrollera recordern."));
    }
  EXPECT_TRUE(warning);
}

}  // namespace
}  // namespace vantor::app::gui
