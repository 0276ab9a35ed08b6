// The window through a whole road as a new user meets it: what the window
// shows after each step (the summary of the capture in hand, the status line
// and its colour, the highlighted next step, the one warning notice), and the
// look of the controls on the way (progress bar, check boxes, choosers).
#include <QAction>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <QApplication>
#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QDir>
#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "account/access.h"
#include "account/testing/fake_account_service.h"
#include "app/engine/live_health.h"
#include "app/gui/gui_testing.h"
#include "app/gui/qt_interaction.h"
#include "app/gui/recorder_window.h"
#include "app/gui/save_upload_window.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "capture/test_captures.h"
#include "common/files.h"
#include "common/uuid.h"
#include "settings/credentials.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::colour_at;
using testing::process_until;

constexpr const char* kRider = "rider@example.com";

QString flow_screenshot(const char* name) {
  QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
  return QStringLiteral(VANTOR_SCREENSHOT_DIR "/") + QLatin1String(name);
}

class WindowFlow : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  account::testing::FakeAccountService fake;
  fs::path install = env.make_install(VANTOR_NODE, fs::path(VANTOR_TESTDATA_DIR) / "fake_engine.mjs");
  std::unique_ptr<RecorderWindow> window;

  void SetUp() override {
    env.set_env("VANTOR_ACCOUNT_API", fake.base_url());
    env.set_env("VANTOR_PLATFORM_ORIGIN", std::nullopt);
    env.set_env("FAKE_ENGINE_SCENARIO", std::nullopt);
    window = std::make_unique<RecorderWindow>(diagnostics.get(), AppPaths{install, env.store}, &ui);
    window->dialog_hooks.vantor = [] {};
    window->dialog_hooks.account = [] {};
    save_upload_of(*window)->actions().set_poll_interval(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    for (QWidget* n : testing::notices()) delete n;
    if (window) {
      if (auto p = window->state().process) {
        p->kill();
        process_until([&] { return p->has_exited(); });
      }
      window.reset();
    }
  }
  RecorderState& s() { return window->state(); }
  QProgressBar* bar() { return save_upload_of(*window)->progress_bar(); }
  void sign_in() {
    s().user_email = kRider;
    settings::store_ghost(kRider, "shared", "ghost@example.com", "secret");
    s().account_ready = true;
    s().target = "12345";
    fake.add_account(kRider, "pw");
    account::Access(fake.base_url()).write(ordered_json{{"email", kRider}, {"session", fake.open_session(kRider)}});
    window->recorder().refresh();
  }
  fs::path write_capture(const std::string& text) {
    fs::create_directories(env.store / "Original");
    const fs::path path = env.store / "Original" / ("c-" + common::random_uuid_hex().substr(0, 8) + ".jsonl");
    common::write_new_file(path, text);
    return path;
  }
  QAction* menu_entry(const QString& text) {
    for (QAction* a : window->menu->actions())
      if (a->text() == text) return a;
    return nullptr;
  }
  // "Öppna osparad inspelning…" with `capture` chosen.
  void pick(const fs::path& capture) {
    ui.paths.push_back(capture);
    menu_entry(QStringLiteral("Öppna osparad inspelning…"))->trigger();
  }
  void lay_out() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
};

// Pixels of `image`'s row `y` that are not the panel's background.
int ink_in_row(const QImage& image, int y) {
  int ink = 0;
  for (int x = 0; x < image.width(); ++x)
    if (colour_at(image, x, y) != QStringLiteral("#1d252e")) ++ink;
  return ink;
}

TEST_F(WindowFlow, TheProgressBarLeavesTheStatusLinesDescendersWhole) {
  sign_in();
  s().auto_upload = false;
  pick(write_capture(capture::testing::four_line_capture()));
  window->show();
  window->save->click();
  ASSERT_TRUE(bar()->isVisible());
  // A line with descenders (p, g, y), as the save's first progress text.
  s().status = "Förbereder inspelningen för analys…";
  window->show_texts();
  lay_out();
  QLabel* status = window->status_label;
  const QImage line = status->grab().toImage();
  // The text's lowest pixels lie inside the line: its last rows are empty.
  EXPECT_EQ(ink_in_row(line, line.height() - 1), 0);
  EXPECT_EQ(ink_in_row(line, line.height() - 2), 0);
  // And the bar's drawing starts below it, with a gap.
  const QImage shot = window->grab().toImage();
  const int status_bottom = status->mapTo(window.get(), QPoint(0, status->height() - 1)).y();
  const QPoint bar_at = bar()->mapTo(window.get(), QPoint(bar()->width() / 2, 0));
  ASSERT_GT(bar_at.y(), status_bottom);
  for (int y = status_bottom + 1; y <= status_bottom + 3; ++y)
    EXPECT_EQ(colour_at(shot, bar_at.x(), y), QStringLiteral("#1d252e")) << y;
  ASSERT_TRUE(shot.save(flow_screenshot("flow_saving.png")));
  ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
}

// Pixels inside `area` of `image` (device pixels) that are dark (the tick's
// #142330 and its smoothed edge) and light (the ticked box's fill).
struct Ink {
  int dark = 0;
  int light = 0;
};
Ink ink_in(const QImage& image, const QRect& area) {
  Ink ink;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const int luma = qGray(image.pixel(x, y));
      if (luma < 70) ++ink.dark;
      if (luma > 110) ++ink.light;
    }
  return ink;
}

// The inside of a check box's indicator (its border left out), in device
// pixels of the box's own grab.
QRect indicator_inside(QCheckBox* box, qreal ratio) {
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect r = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  return QRect(QPoint(r.left() * ratio, r.top() * ratio), QPoint(r.right() * ratio, r.bottom() * ratio))
      .adjusted(2, 2, -2, -2);
}

TEST_F(WindowFlow, ATickedBoxShowsATickInTheLooksColours) {
  window->show();
  struct Case {
    const char* what;
    bool locked;
  };
  for (const Case c : {Case{"settable", false}, Case{"locked while a run is on", true}}) {
    SCOPED_TRACE(c.what);
    s().busy = c.locked;
    window->recorder().refresh();
    QCheckBox* box = window->auto_pen_check;
    ASSERT_EQ(box->isEnabled(), !c.locked);
    for (bool on : {false, true}) {
      s().auto_pen = on;
      window->recorder().refresh();
      const QImage shot = box->grab().toImage();
      const QRect inside = indicator_inside(box, shot.devicePixelRatio());
      const Ink ink = ink_in(shot, inside);
      if (on) {
        // A tick (dark) on the filled box (light): not a plain filled square.
        EXPECT_GE(ink.dark, inside.width()) << "no tick";
        EXPECT_GE(ink.light, inside.width() * inside.height() / 3) << "not filled";
        ASSERT_TRUE(shot.save(flow_screenshot(c.locked ? "flow_check_ticked_locked.png" : "flow_check_ticked.png")));
      } else {
        EXPECT_EQ(ink.light, 0) << "an empty box";
      }
    }
  }
  s().busy = false;
  window->recorder().refresh();
  // Ticking by the mouse shows the tick as well.
  s().auto_upload = false;
  window->recorder().refresh();
  QCheckBox* upload = window->auto_upload_check;
  upload->click();
  ASSERT_TRUE(upload->isChecked());
  const QImage shot = upload->grab().toImage();
  EXPECT_GE(ink_in(shot, indicator_inside(upload, shot.devicePixelRatio())).dark, 6);

  // The menu's check item "Genomskinligt när inaktivt", ticked.
  ASSERT_TRUE(window->dim_action->isChecked());
  window->menu->popup(window->mapToGlobal(QPoint(40, 40)));
  ASSERT_TRUE(process_until([&] { return window->menu->isVisible(); }));
  const QImage menu = window->menu->grab().toImage();
  ASSERT_TRUE(menu.save(flow_screenshot("flow_menu_ticked.png")));
  const qreal ratio = menu.devicePixelRatio();
  const QRect item = window->menu->actionGeometry(window->dim_action);
  // The indicator sits in the item's left padding.
  const QRect left(QPoint(item.left() * ratio, item.top() * ratio),
                   QPoint((item.left() + 24) * ratio, item.bottom() * ratio));
  // The light box there, and a dark tick inside it.
  QRect box;
  for (int y = left.top(); y <= left.bottom(); ++y)
    for (int x = left.left(); x <= left.right(); ++x)
      if (qGray(menu.pixel(x, y)) > 110) box |= QRect(x, y, 1, 1);
  ASSERT_GE(box.width(), 8) << "no ticked box";
  EXPECT_GE(ink_in(menu, box.adjusted(2, 2, -2, -2)).dark, box.width()) << "no tick";
  window->menu->hide();
}

// A button's own background (inside its border).
QString face(QPushButton* button) {
  const QImage shot = button->grab().toImage();
  return colour_at(shot, 5 * shot.devicePixelRatio(), 5 * shot.devicePixelRatio());
}

// Whether the status line's text is drawn in `colour` (its solid pixels).
bool status_drawn_in(QLabel* status, const char* colour) {
  const QImage shot = status->grab().toImage();
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (colour_at(shot, x, y) == QLatin1String(colour)) return true;
  return false;
}

TEST_F(WindowFlow, TheHighlightedButtonFollowsTheNextStep) {
  sign_in();
  window->show();
  const QString lit = QStringLiteral("#8dc2ff"), plain = QStringLiteral("#273442");
  auto lit_one = [&]() -> std::string {
    std::string out;
    for (QPushButton* b : {window->rec, window->stop, window->save, window->upload_button})
      if (face(b) == lit) out += (out.empty() ? "" : ",") + b->objectName().toStdString();
    return out;
  };
  EXPECT_EQ(lit_one(), "rec");

  window->rec->click();
  ASSERT_TRUE(process_until([&] { return s().status.find("ALL GOOD") != std::string::npos; }));
  EXPECT_EQ(lit_one(), "stop");
  EXPECT_TRUE(status_drawn_in(window->status_label, "#8dc2ff"));

  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !s().busy; }));
  ASSERT_EQ(s().status, STATUS_STOPPED);
  EXPECT_EQ(lit_one(), "save");
  EXPECT_EQ(face(window->rec), plain);
  ASSERT_TRUE(window->grab().save(flow_screenshot("flow_stopped.png")));

  // A whole capture (the stand-in engine's holds no race), Spara, the
  // automatic upload and its analysis.
  ui.answers.push_back(true);  // leave the unpackaged one
  pick(write_capture(capture::testing::four_line_capture()));
  EXPECT_EQ(lit_one(), "save");
  window->save->click();
  ASSERT_TRUE(process_until([&] { return s().analysis_url.has_value() || (!s().busy && !s().uploading); },
                            std::chrono::seconds(60)));
  ASSERT_TRUE(s().analysis_url.has_value()) << s().status << " / " << s().upload_status;
  ASSERT_EQ(window->upload_button->text().toStdString(), TEXT_OPEN_ANALYSIS);
  EXPECT_EQ(lit_one(), "upload_button");
  ASSERT_TRUE(window->grab().save(flow_screenshot("flow_analysis_ready.png")));
}

TEST_F(WindowFlow, EngineWarningsAreAmberInTheStatusLine) {
  sign_in();
  window->show();
  env.set_env("FAKE_ENGINE_SCENARIO", "flood");  // records and prints VARNING lines
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return s().status.rfind("VARNING", 0) == 0; })) << s().status;
  EXPECT_TRUE(status_drawn_in(window->status_label, "#f7bb68"));
  EXPECT_FALSE(status_drawn_in(window->status_label, "#8dc2ff"));
  ASSERT_TRUE(window->grab().save(flow_screenshot("flow_engine_warning.png")));
  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !s().busy; }));
  ASSERT_EQ(s().status, STATUS_STOPPED);
  EXPECT_TRUE(status_drawn_in(window->status_label, "#8dc2ff"));
  EXPECT_FALSE(status_drawn_in(window->status_label, "#f7bb68"));
}

TEST_F(WindowFlow, AfterTheAnalysisTheStatusLineNoLongerSaysItAwaitsTheUpload) {
  sign_in();
  window->show();
  struct Case {
    const char* what;
    std::string capture;
    const char* saved;
    const char* analysed;
  };
  std::string crashed = capture::testing::four_line_capture();
  const std::string clean_end = "\"reason\":\"user_stop\"";
  crashed.replace(crashed.find(clean_end), clean_end.size(), "\"reason\":\"crashed\"");
  const std::vector<Case> cases = {
      {"clean", capture::testing::four_line_capture(), STATUS_SAVED, STATUS_ANALYSED},
      {"with data-quality concerns", crashed, STATUS_SAVED_WITH_CONCERNS, STATUS_ANALYSED_WITH_CONCERNS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pick(write_capture(c.capture));
    window->save->click();
    ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
    EXPECT_EQ(window->status_label->text().toStdString(), c.saved);
    ASSERT_TRUE(process_until([&] { return !s().uploading; }, std::chrono::seconds(30)));
    ASSERT_TRUE(s().analysis_url.has_value()) << s().upload_status;
    EXPECT_EQ(window->upload_status_label->text().toStdString(), UPLOAD_DONE);
    EXPECT_EQ(window->status_label->text().toStdString(), c.analysed);
  }
  ASSERT_TRUE(window->grab().save(flow_screenshot("flow_analysed.png")));
  // A failed upload leaves the package waiting for one: the status stays.
  fake.set_analysis({"failed"});
  pick(write_capture(capture::testing::four_line_capture()));
  window->save->click();
  ASSERT_TRUE(process_until([&] { return !s().busy && !s().uploading; }, std::chrono::seconds(60)));
  EXPECT_EQ(s().upload_status, UPLOAD_FAILED);
  EXPECT_EQ(window->status_label->text().toStdString(), STATUS_SAVED);
}

TEST_F(WindowFlow, TheSummaryLineBelongsToTheCaptureInHand) {
  sign_in();
  s().auto_upload = false;
  window->show();
  QLabel* summary = window->health_view->text();
  // A run of the stand-in engine, which records nothing of the target.
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return s().status.find("ALL GOOD") != std::string::npos; }));
  window->stop->click();
  ASSERT_TRUE(process_until([&] { return !s().busy && s().live_report.has_value(); }));
  ASSERT_TRUE(window->health_view->isVisible());
  EXPECT_TRUE(summary->text().contains(QStringLiteral("målåkaren 0 observationer"))) << summary->text().toStdString();

  // Another capture picked: the run's summary is gone.
  ui.answers.push_back(true);  // leave the unpackaged run
  const fs::path other = write_capture(capture::testing::four_line_capture());
  pick(other);
  ASSERT_EQ(s().source, other);
  EXPECT_FALSE(window->health_view->isVisible());
  EXPECT_EQ(summary->text(), QString());

  // Its Spara shows its own summary, the one of its quality report.
  window->save->click();
  ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
  ASSERT_TRUE(s().saved_folder.has_value()) << s().status;
  const ordered_json quality =
      ordered_json::parse(common::read_file(*s().saved_folder / "quality.json"));
  EXPECT_TRUE(window->health_view->isVisible());
  EXPECT_EQ(summary->text().toStdString(), live_summary_text(quality));
  EXPECT_FALSE(summary->text().contains(QStringLiteral("målåkaren 0 observationer")));
  ASSERT_TRUE(window->grab().save(flow_screenshot("flow_picked_and_saved.png")));
}

// The warning notices on screen, by their texts.
std::vector<std::string> warning_notices() {
  std::vector<std::string> out;
  for (QWidget* n : testing::notices())
    if (n->property("kind").toString() == QStringLiteral("warning"))
      out.push_back(n->findChild<QLabel*>(QStringLiteral("notice_text"))->text().toStdString());
  return out;
}

TEST_F(WindowFlow, OneWarningNoticeAtATimeGoneWithItsCause) {
  sign_in();
  s().auto_upload = false;
  window->show();
  env.set_env("FAKE_ENGINE_SCENARIO", "abort");  // records, then ends with exit code 3
  const std::vector<std::string> aborted = {NOTICE_ABORTED};
  auto aborted_run = [&] {
    window->rec->click();
    ASSERT_TRUE(process_until([&] { return s().busy; }));
    ASSERT_TRUE(process_until([&] { return !s().busy; }));
    ASSERT_EQ(s().status, STATUS_ABORTED);
  };
  aborted_run();
  EXPECT_EQ(warning_notices(), aborted);

  // The next run: the last one's notice goes when it starts, and its own
  // abort gives one notice, not a second on top.
  ui.answers.push_back(true);  // leave the unpackaged capture
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return warning_notices().empty(); }));
  ASSERT_TRUE(process_until([&] { return !s().busy; }));
  process_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(warning_notices(), aborted);

  // "Stäng" closes it for good.
  auto* close = window->warning_notice()->findChild<QPushButton*>(QStringLiteral("notice_close"));
  ASSERT_NE(close, nullptr);
  close->click();
  ASSERT_TRUE(process_until([&] { return warning_notices().empty(); }));
  EXPECT_TRUE(s().warnings.empty());

  // Spara of the aborted capture: the notice has had its say.
  ui.answers.push_back(true);
  aborted_run();
  ASSERT_EQ(warning_notices(), aborted);
  window->save->click();
  ASSERT_TRUE(process_until([&] { return warning_notices().empty(); }));
  ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
  EXPECT_TRUE(warning_notices().empty());
}

// The visible top-level windows other than `except`, newest last.
std::vector<QWidget*> shown_windows(const std::vector<const QWidget*>& except) {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && std::find(except.begin(), except.end(), w) == except.end() &&
        w->objectName() != QLatin1String("notice"))
      out.push_back(w);
  return out;
}

// How far `dialog` lies from where it belongs: centred over `owner`, or,
// where that would leave the screen's free area (the test screen is small),
// as near to it as the area allows; in pixels, the larger of the two
// directions.
int off_centre(const QWidget* dialog, const QWidget* owner) {
  const QRect free = dialog->screen()->availableGeometry();
  const QRect d = dialog->frameGeometry();
  const QPoint want = owner->frameGeometry().center();
  auto along = [](int centre, int size, int low, int high) {
    return std::clamp(centre - size / 2, low, std::max(low, high + 1 - size));
  };
  const int x = along(want.x(), d.width(), free.left(), free.right());
  const int y = along(want.y(), d.height(), free.top(), free.bottom());
  return std::max(std::abs(d.x() - x), std::abs(d.y() - y));
}

// Runs `check` on the modal dialog once it shows (from inside its own event
// loop), then closes it.
void on_modal(std::function<void(QWidget*)> check) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, check] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    QApplication::processEvents();
    check(dialog);
    dialog->close();
  });
  timer->start();
}

TEST_F(WindowFlow, DialogsOpenCentredOverTheirOwner) {
  window->dialog_hooks.vantor = [this] { window->vantor_dialog(); };
  window->dialog_hooks.account = [this] { window->account_dialog(); };
  window->show();
  window->move(0, 0);
  testing::process_for(std::chrono::milliseconds(50));
  const QWidget* main = window.get();

  // The sign-in dialog ("Byt användare").
  window->switch_user->click();
  testing::process_for(std::chrono::milliseconds(50));
  auto open = shown_windows({main});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_LE(off_centre(open[0], main), 2) << open[0]->metaObject()->className();
  open[0]->close();
  testing::process_for(std::chrono::milliseconds(20));

  // The settings dialog ("Inställningar"), and the Zwift dialog over it.
  sign_in();
  window->load->click();
  testing::process_for(std::chrono::milliseconds(50));
  open = shown_windows({main});
  ASSERT_EQ(open.size(), 1u);
  QWidget* settings = open[0];
  EXPECT_LE(off_centre(settings, main), 2) << settings->metaObject()->className();
  settings->move(settings->pos() + QPoint(40, -30));  // moved by the user
  for (QPushButton* b : settings->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Starta Zwift – inställningar…")) b->click();
  testing::process_for(std::chrono::milliseconds(50));
  open = shown_windows({main, settings});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_LE(off_centre(open[0], settings), 2) << open[0]->metaObject()->className();
  open[0]->close();
  settings->close();
  testing::process_for(std::chrono::milliseconds(20));

  // A message box and a file chooser of the window, wide enough for its
  // columns.
  QtInteraction boxes(window.get());
  int checked = 0;
  on_modal([&](QWidget* box) {
    EXPECT_LE(off_centre(box, main), 2) << "message box";
    ++checked;
  });
  boxes.error("Sparandet misslyckades", "Inspelningen saknar giltigt avslut eller innehåller trasiga rader.");
  fs::create_directories(env.store / "Original");
  write_capture(capture::testing::four_line_capture());
  on_modal([&](QWidget* dialog) {
    EXPECT_LE(off_centre(dialog, main), 2) << "file chooser";
    auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ++checked;
    if (!view) return;  // the system's own chooser (Windows), sized by the system
    ASSERT_TRUE(process_until([&] { return view->model() && view->model()->rowCount(view->rootIndex()) > 0; }));
    QApplication::processEvents();
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "the columns do not fit";
    // Size, type and date whole (their texts need no more than they get).
    for (int column = 1; column < view->model()->columnCount(view->rootIndex()); ++column) {
      const QString text = view->model()->index(0, column, view->rootIndex()).data().toString();
      EXPECT_GE(view->columnWidth(column), view->fontMetrics().horizontalAdvance(text))
          << "column " << column << ": " << text.toStdString();
    }
    EXPECT_TRUE(dialog->grab().save(flow_screenshot("flow_file_chooser.png")));
  });
  EXPECT_FALSE(boxes.choose_open_file("Välj avslutad råinspelning", env.store / "Original", "Inspelning (*.jsonl)"));
  EXPECT_EQ(checked, 2);
}

TEST_F(WindowFlow, AfterASaveTheNameStartsAgainFromTodaysDefault) {
  sign_in();
  s().auto_upload = false;
  window->show();
  pick(write_capture(capture::testing::four_line_capture()));
  window->name_entry->setText(QStringLiteral("Kvällslopp i Watopia"));
  ASSERT_EQ(s().name, "Kvällslopp i Watopia");
  const std::string before = default_recording_name(std::chrono::system_clock::now());
  window->save->click();
  ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
  ASSERT_TRUE(s().saved_file.has_value()) << s().status;
  // The package carries the name it was saved under...
  EXPECT_EQ(s().saved_file->filename().string(), "Kvällslopp i Watopia.jsonl.zst");
  // ...and the field is ready for the next race (today's, also across midnight).
  const std::string after = default_recording_name(std::chrono::system_clock::now());
  EXPECT_TRUE(s().name == before || s().name == after) << s().name;
  EXPECT_EQ(window->name_entry->text().toStdString(), s().name);
}

TEST_F(WindowFlow, ShowSavedFolderWithoutAnyFileManagerSaysSoAndWhere) {
#ifdef _WIN32
  GTEST_SKIP() << "explorer.exe is always there";
#endif
  // No session bus (so no file manager service) and no program to open a
  // folder with.
  env.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root / "no-bus").string());
  fs::create_directories(env.root / "empty-path");
  env.set_env("PATH", (env.root / "empty-path").string());
  s().auto_upload = false;
  pick(write_capture(capture::testing::four_line_capture()));
  window->save->click();
  ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
  ASSERT_TRUE(s().saved_file.has_value()) << s().status;
  ui.boxes.clear();
  window->folder->click();
  ASSERT_TRUE(process_until([&] { return !ui.boxes.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(ui.boxes[0], (app::testing::Box{"warning", TITLE_NO_FILE_MANAGER,
                                            TEXT_NO_FILE_MANAGER + s().saved_file->parent_path().string()}));
}

}  // namespace
}  // namespace vantor::app::gui
