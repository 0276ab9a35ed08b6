// The live health of a recording through the real window with the project's
// collector engine (engine/) at a high time scale: the health line, its
// warnings as notices, and the summary at the end, which Spara's
// quality.json must equal.
#include <QDir>
#include <QImage>
#include <QLabel>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include <regex>

#include "app/engine/live_health.h"
#include "app/gui/gui_testing.h"
#include "app/gui/recorder_window.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "capture/inspect.h"
#include "common/json_doc.h"
#include "settings/credentials.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::colour_at;
using testing::notices;
using testing::process_until;

// The folder is made first because QImage::save() does not create missing folders.
QString screenshot_path(const char* name) {
  QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
  return QStringLiteral(VANTOR_SCREENSHOT_DIR "/") + QLatin1String(name);
}

class LiveHealthWindow : public ::testing::Test {
 protected:
  // The order matters: diagnostics and install are initialised from env, and the window, which
  // uses them all, comes last and so is destroyed first.
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  fs::path install = env.make_engine_install(VANTOR_NODE, VANTOR_ENGINE_DIR);
  std::unique_ptr<RecorderWindow> window;

  void SetUp() override {
    env.set_env("VANTOR_ENGINE", "simulate");
    env.set_env("VANTOR_SIM_TIME_SCALE", "20");
    env.set_env("VANTOR_SIM_PEN_DELAY", "never");
    env.set_env("VANTOR_SIM_SEED", "7");
    env.set_env("VANTOR_SIM_RIDERS", "40");
    env.set_env("VANTOR_SIM_FAULT", std::nullopt);
    env.set_env("VANTOR_SIM_REPLAY", std::nullopt);
  }
  // The window, after the test's engine settings (the follower's clock
  // rate is read from the environment when the window is made).
  void open(const std::string& target = "2851123") {
    window = std::make_unique<RecorderWindow>(diagnostics.get(), AppPaths{install, env.store}, &ui);
    window->dialog_hooks.vantor = [] { FAIL() << "sign-in requested"; };
    window->dialog_hooks.account = [] { FAIL() << "settings requested"; };
    window->recorder().live_health.tick = std::chrono::milliseconds(200);
    auto& s = window->state();
    s.user_email = "rider@example.com";
    settings::store_ghost("rider@example.com", "shared", "ghost@example.com", "secret");
    s.account_ready = true;
    s.auto_upload = false;
    s.target = target;
    window->recorder().refresh();
    window->show();
  }
  void TearDown() override {
    for (QWidget* n : notices()) delete n;
    if (window) {
      if (auto p = window->state().process) {
        p->kill();
        process_until([&] { return p->has_exited(); });
      }
      window.reset();
    }
  }

  QString health() const { return window->health_view->text()->text(); }
  bool health_shows(const char* text) const { return health().contains(QString::fromUtf8(text)); }
  // The recorded time at the start of the health line ("M:SS inspelat" or
  // "H:MM:SS inspelat"), in seconds; -1 when the line shows none.
  long long recorded_seconds() const {
    const std::string text = health().toStdString();
    const std::size_t end = text.find(" inspelat");
    if (end == std::string::npos || end == 0) return -1;
    long long total = 0;
    long long part = 0;
    for (std::size_t i = 0; i < end; ++i) {
      const char c = text[i];
      if (c == ':') {
        total = total * 60 + part;
        part = 0;
      } else if (c >= '0' && c <= '9') {
        part = part * 10 + (c - '0');
      } else {
        return -1;
      }
    }
    return total * 60 + part;
  }
  // Texts of the warning notices shown so far.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (QWidget* n : notices()) {
      if (n->property("kind").toString() == QStringLiteral("warning"))
        out.push_back(n->findChild<QLabel*>("notice_text")->text().toStdString());
    }
    return out;
  }
  long count(const std::vector<std::string>& texts, HealthWarning w) const {
    return std::count(texts.begin(), texts.end(), health_notice_text(w));
  }
  // How often `w` was raised in this run, by the diagnostics log (written
  // through at every record); its notice goes with the run.
  long raised(HealthWarning w) const {
    const std::string log = app::testing::read_text(diagnostics->log_path());
    const std::string needle = "\"warning\": " + std::to_string(static_cast<int>(w)) + ", \"active\": true";
    long n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  // STOP, then the summary.
  void stop_and_wait_for_summary() {
    window->stop->click();
    ASSERT_TRUE(process_until([&] { return !window->state().busy; }, std::chrono::seconds(30)));
    ASSERT_TRUE(process_until([&] { return window->state().live_report.has_value(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(health().startsWith(QStringLiteral("Sammanfattning: "))) << health().toStdString();
  }
  // Spara, and the package's quality.json.
  ordered_json save_and_read_quality() {
    window->save->click();
    EXPECT_TRUE(process_until([&] { return !window->state().busy; }, std::chrono::seconds(60)));
    if (!window->state().saved_folder) {
      ADD_FAILURE() << "not saved: " << window->state().status;
      return nullptr;
    }
    return ordered_json::parse(app::testing::read_text(*window->state().saved_folder / "quality.json"));
  }
  std::string log_text() {
    diagnostics->close();
    return app::testing::read_text(diagnostics->log_path());
  }
};

TEST_F(LiveHealthWindow, ACleanRaceRaisesNoWarningAndTheSummaryEqualsSparasQualityReport) {
  open();
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return health_shows("Målåkaren syns"); }, std::chrono::seconds(30)))
      << health().toStdString();
  EXPECT_TRUE(window->health_view->isVisible());
  EXPECT_EQ(window->health_view->level(), QStringLiteral("neutral"));
  // Under the status line.
  EXPECT_GT(window->health_view->mapTo(window.get(), QPoint(0, 0)).y(),
            window->status_label->mapTo(window.get(), QPoint(0, 0)).y());
  ASSERT_TRUE(process_until([&] { return window->state().status.find("ALL GOOD") != std::string::npos; },
                            std::chrono::seconds(30)));
  // A few health looks of a running race: recorded time, size, riders.
  // At least half a minute recorded (the follower looks at its own pace, so
  // on a loaded machine its line may pass any given second).
  ASSERT_TRUE(process_until([&] { return recorded_seconds() >= 30; }, std::chrono::seconds(30)))
      << health().toStdString();
  EXPECT_TRUE(health_shows(" MB · ")) << health().toStdString();
  EXPECT_TRUE(health_shows(" åkare senaste 10 s · Målåkaren syns")) << health().toStdString();
  const QImage shot = window->grab().toImage();
  ASSERT_TRUE(shot.save(screenshot_path("health_line_neutral.png")));
  const QPoint mark = window->health_view->mark()->mapTo(window.get(), QPoint(5, 5));
  EXPECT_EQ(colour_at(shot, mark.x(), mark.y()), QStringLiteral("#6f8aa3"));

  stop_and_wait_for_summary();
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  EXPECT_EQ(window->health_view->level(), QStringLiteral("neutral"));
  EXPECT_TRUE(health_shows("\nInga anmärkningar.")) << health().toStdString();
  ASSERT_TRUE(window->grab().toImage().save(screenshot_path("health_summary_clean.png")));

  const ordered_json live = *window->state().live_report;
  const ordered_json quality = save_and_read_quality();
  EXPECT_EQ(live, quality);
  EXPECT_EQ(health().toStdString(), live_summary_text(quality));

  const std::string log = log_text();
  EXPECT_EQ(log.find("\"live_health_changed\""), std::string::npos);
  EXPECT_NE(log.find("\"live_health_summary\""), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(LiveHealthWindow, AGapOverTenSecondsWarnsOnceAndClears) {
  env.set_env("VANTOR_SIM_FAULT", "gap");
  env.set_env("VANTOR_SIM_FAULT_AT", "3");
  // The warning holds from 10 s into the gap until it ends: a long gap keeps
  // it for 8.5 s of real time, which even a loaded machine's follower (under
  // Wine beside a build, it was seen to miss 2.5 s) does not pass between two
  // looks.
  env.set_env("VANTOR_SIM_GAP_SECONDS", "180");
  open();
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return window->health_view->level() == QStringLiteral("amber"); },
                            std::chrono::seconds(30)))
      << health().toStdString();
  {
    // How long, as the follower saw it: from 10 s into the gap to its end.
    std::smatch unseen;
    const std::string text = health().toStdString();
    ASSERT_TRUE(std::regex_search(text, unseen, std::regex("Målåkaren har inte synts på ([0-9]+) s"))) << text;
    EXPECT_GE(std::stoi(unseen[1].str()), 10) << text;
    EXPECT_LE(std::stoi(unseen[1].str()), 180) << text;
  }
  // Told in words to assistive technology as well.
  EXPECT_EQ(window->health_view->mark()->accessibleDescription(), QStringLiteral("Varning"));
  EXPECT_EQ(window->health_view->text()->accessibleName(), QStringLiteral("Inspelningens hälsa"));
  const QImage shot = window->grab().toImage();
  ASSERT_TRUE(shot.save(screenshot_path("health_line_amber.png")));
  const QPoint mark = window->health_view->mark()->mapTo(window.get(), QPoint(5, 5));
  EXPECT_EQ(colour_at(shot, mark.x(), mark.y()), QStringLiteral("#f7bb68"));

  ASSERT_TRUE(process_until([&] { return health_shows("Målåkaren syns igen"); }, std::chrono::seconds(30)))
      << health().toStdString();
  EXPECT_EQ(window->health_view->level(), QStringLiteral("neutral"));
  testing::process_for(std::chrono::milliseconds(600));
  stop_and_wait_for_summary();
  EXPECT_EQ(raised(HealthWarning::TargetUnseen), 1);
  EXPECT_EQ(raised(HealthWarning::MalformedLines), 0);
  EXPECT_EQ(raised(HealthWarning::LowDiskSpace), 0);
  EXPECT_LE(raised(HealthWarning::FeedStalled), 1);  // the whole feed stalls: once at most
  EXPECT_TRUE(warnings().empty()) << "the run has ended: " << warnings().front();
  EXPECT_EQ(window->health_view->level(), QStringLiteral("amber"));
  EXPECT_TRUE(health_shows("⚠ Målåkaren saknades i över 10 s.")) << health().toStdString();
  ASSERT_TRUE(window->grab().toImage().save(screenshot_path("health_summary_gap.png")));

  const ordered_json live = *window->state().live_report;
  EXPECT_EQ(live, save_and_read_quality());

  const std::string log = log_text();
  EXPECT_NE(log.find("\"event\": \"live_health_changed\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"warning\": 0, \"active\": true"), std::string::npos) << log;
  EXPECT_NE(log.find("\"warning\": 0, \"active\": false"), std::string::npos) << log;
}

TEST_F(LiveHealthWindow, MalformedLinesWarn) {
  env.set_env("VANTOR_SIM_FAULT", "malformed");
  env.set_env("VANTOR_SIM_FAULT_AT", "2");
  open();
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return health_shows("1 trasig rad"); }, std::chrono::seconds(30)))
      << health().toStdString();
  EXPECT_EQ(window->health_view->level(), QStringLiteral("amber"));
  ASSERT_TRUE(process_until([&] { return count(warnings(), HealthWarning::MalformedLines) == 1; }));
  stop_and_wait_for_summary();
  EXPECT_EQ(raised(HealthWarning::MalformedLines), 1);
  EXPECT_EQ(raised(HealthWarning::TargetUnseen) + raised(HealthWarning::LowDiskSpace), 0);
  EXPECT_TRUE(warnings().empty()) << "the run has ended: " << warnings().front();
  EXPECT_EQ(*window->state().live_report, capture::inspect_capture(*window->state().source));
  EXPECT_EQ((*window->state().live_report)["malformedLines"], 1);
}

TEST_F(LiveHealthWindow, ATargetThatNeverAppearsWarnsAfterTenSeconds) {
  // The replayed race follows 2851123; the window's target is not in it.
  // Absolute with its drive on Windows: the engine runs in another folder.
  env.set_env("VANTOR_SIM_REPLAY", (fs::absolute(VANTOR_ENGINE_DIR).parent_path() / "tools" / "testdata" /
                                    "sample-race.jsonl").string());
  env.set_env("VANTOR_SIM_TIME_SCALE", "10");
  open("42");
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return health_shows("Målåkaren har inte synts på "); }, std::chrono::seconds(30)))
      << health().toStdString();
  ASSERT_TRUE(process_until([&] { return count(warnings(), HealthWarning::TargetUnseen) == 1; },
                            std::chrono::seconds(30)))
      << health().toStdString();
  EXPECT_EQ(window->health_view->level(), QStringLiteral("amber"));
  // The engine ends by itself at the end of the replay.
  ASSERT_TRUE(process_until([&] { return window->state().live_report.has_value(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(health_shows("⚠ Målåkaren syntes aldrig.")) << health().toStdString();
  EXPECT_EQ(raised(HealthWarning::TargetUnseen), 1);
  EXPECT_TRUE(warnings().empty()) << "the run has ended: " << warnings().front();
}

TEST_F(LiveHealthWindow, LittleFreeSpaceWarns) {
  open();
  window->recorder().live_health.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1'000'000); };
  window->recorder().live_health.rate_span = std::chrono::milliseconds(1000);
  window->rec->click();
  ASSERT_TRUE(process_until([&] { return health_shows("Lite diskutrymme: 1,0 MB kvar"); }, std::chrono::seconds(30)))
      << health().toStdString();
  EXPECT_EQ(window->health_view->level(), QStringLiteral("amber"));
  ASSERT_TRUE(process_until([&] { return count(warnings(), HealthWarning::LowDiskSpace) == 1; }));
  stop_and_wait_for_summary();
  EXPECT_EQ(raised(HealthWarning::LowDiskSpace), 1);
  EXPECT_EQ(raised(HealthWarning::MalformedLines), 0);
  EXPECT_TRUE(warnings().empty()) << "the run has ended: " << warnings().front();
}

TEST_F(LiveHealthWindow, WarningsShareOneNoticeThatGoesWithTheirCauses) {
  // A broken line (its warning holds for the whole run) and little free
  // space, until the test makes room.
  env.set_env("VANTOR_SIM_FAULT", "malformed");
  env.set_env("VANTOR_SIM_FAULT_AT", "2");
  open();
  auto free = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  window->recorder().live_health.free_space = [free](const fs::path&) {
    return std::optional<std::uint64_t>(free->load());
  };
  window->recorder().live_health.rate_span = std::chrono::milliseconds(1000);
  window->rec->click();
  const std::string disk = health_notice_text(HealthWarning::LowDiskSpace);
  const std::string broken = health_notice_text(HealthWarning::MalformedLines);
  ASSERT_TRUE(process_until([&] { return raised(HealthWarning::LowDiskSpace) == 1; }, std::chrono::seconds(30)))
      << health().toStdString();
  ASSERT_TRUE(process_until([&] { return raised(HealthWarning::MalformedLines) == 1; }, std::chrono::seconds(30)))
      << health().toStdString();
  // Both hold: one notice, the newest with the number of them.
  ASSERT_TRUE(process_until([&] {
    const auto w = warnings();
    return w.size() == 1 && (w[0] == disk + "\n(2 varningar)" || w[0] == broken + "\n(2 varningar)");
  })) << (warnings().empty() ? std::string("no notice") : warnings()[0]);
  ASSERT_NE(window->warning_notice(), nullptr);
  ASSERT_TRUE(window->warning_notice()->grab().save(screenshot_path("warning_notice_counted.png")));
  // Room made: the disk warning's cause is gone, the broken line's stays.
  free->store(std::uint64_t{1} << 40);
  ASSERT_TRUE(process_until([&] { return warnings() == std::vector<std::string>{broken}; }, std::chrono::seconds(30)))
      << (warnings().empty() ? std::string("no notice") : warnings()[0]);
  // The run ends: the notice goes with it.
  stop_and_wait_for_summary();
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  EXPECT_EQ(window->warning_notice(), nullptr);
}

}  // namespace
}  // namespace vantor::app::gui
