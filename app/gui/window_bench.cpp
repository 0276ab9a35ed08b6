// Benchmark of the window program, driving the real window offscreen:
//   1. idle: CPU use of the shown window with nothing running;
//   2. flood: the longest gap between two poll ticks while the collector
//      engine runs at full time scale (VANTOR_SIM_TIME_SCALE=max) and while a
//      stand-in engine floods its output with status lines;
//   3. memory: peak RSS of this process and of `recorder-app --smoke-test`.
//
// Usage: window_bench ENGINE_DIR FLOOD_ENGINE RECORDER_APP [SECONDS]
//   ENGINE_DIR    the collector engine's folder (engine/ of the source tree)
//   FLOOD_ENGINE  app/testdata/fake_engine.mjs (its "flood" scenario)
//   RECORDER_APP  the built recorder-app
//   SECONDS       length of each phase (default 10)
// The engine runs with the Node runtime VANTOR_NODE_RUNTIME names, or the
// `node` on the PATH. The same program builds for Windows and runs under Wine
// (`-platform windows` there, since Wine passes no QT_ variable on).
#include <QApplication>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/gui/bench_support.h"
#include "app/gui/look.h"
#include "app/gui/recorder_window.h"
#include "capture/engine_contract.h"
#include "common/uuid.h"
#include "settings/credentials.h"

namespace fs = std::filesystem;
using namespace vantor::app;
using namespace vantor::app::gui;
using namespace vantor::app::gui::bench;

namespace {

struct FloodResult {
  double longest_gap_ms = 0;
  long ticks = 0;
  long status_updates = 0;
  double capture_mib = 0;
  bool stopped = false;
};

FloodResult flood(RecorderWindow& window, std::chrono::seconds time) {
  FloodResult r;
  long updates = 0;
  QString last;
  window.reset_poll_stats();
  window.rec->click();
  if (!window.state().busy) return r;
  run_for(time, [&] {
    if (window.status_label->text() != last) {
      last = window.status_label->text();
      ++updates;
    }
  });
  r.longest_gap_ms = std::chrono::duration<double, std::milli>(window.longest_poll_gap()).count();
  r.ticks = window.poll_ticks();
  r.status_updates = updates;
  window.stop->click();
  r.stopped = run_until([&] { return !window.state().busy; }, std::chrono::seconds(60));
  std::error_code ec;
  if (window.state().source) r.capture_mib = fs::file_size(*window.state().source, ec) / 1048576.0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: window_bench ENGINE_DIR FLOOD_ENGINE RECORDER_APP [SECONDS]\n");
    return 2;
  }
  const fs::path engine_dir = fs::absolute(argv[1]);
  const fs::path flood_engine = fs::absolute(argv[2]);
  const fs::path recorder_app = fs::absolute(argv[3]);
  const auto phase = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 10);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const fs::path root = fs::temp_directory_path() / ("vantor-window-bench-" + vantor::common::random_uuid_hex().substr(0, 8));
  fs::create_directories(root);
  set_variable("LOCALAPPDATA", (root / "AppData").string());
  set_variable("VANTOR_DATA_KEY_DIR", (root / "keys").string());

  QApplication app(argc, argv);
  install_look(app);
  QString node = qEnvironmentVariable("VANTOR_NODE_RUNTIME");
  if (node.isEmpty()) node = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (node.isEmpty()) {
    std::fprintf(stderr, "node not found\n");
    return 1;
  }
  auto make_install = [&](const fs::path& folder, bool real) {
    const fs::path runtime = folder / vantor::capture::NODE_RUNTIME;
    fs::create_directories(runtime.parent_path());
#ifdef _WIN32
    fs::copy_file(node.toStdWString(), runtime);
#else
    fs::create_symlink(node.toStdString(), runtime);
#endif
    fs::create_directories(folder / "engine");
    if (real) {
      fs::copy_file(engine_dir / "record.mjs", folder / "engine" / "record.mjs");
      fs::copy(engine_dir / "src", folder / "engine" / "src", fs::copy_options::recursive);
    } else {
      fs::copy_file(flood_engine, folder / "engine" / "record.mjs");
    }
  };
  make_install(root / "real", true);
  make_install(root / "flood", false);
  vantor::settings::store_ghost("bench@example.com", "shared", "ghost@example.com", "secret");

  Silent silent;
  auto window_for = [&](const fs::path& install) {
    auto w = std::make_unique<RecorderWindow>(nullptr, AppPaths{install, root / "store"}, &silent);
    auto& s = w->state();
    s.user_email = "bench@example.com";
    s.account_ready = true;
    s.target = "2851123";
    w->recorder().refresh();
    w->show();
    return w;
  };

  std::printf("load average at start: %s\n", load_average().c_str());
  // 1. Idle.
  auto window = window_for(root / "real");
  run_for(std::chrono::seconds(1));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  window->reset_poll_stats();
  run_for(phase);
  const double idle_cpu = (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("idle: %.2f%% of a core over %lld s (%ld poll ticks, longest gap %.1f ms)\n", idle_cpu * 100,
              static_cast<long long>(phase.count()), window->poll_ticks(),
              std::chrono::duration<double, std::milli>(window->longest_poll_gap()).count());

  // 2a. The collector engine at full time scale.
  set_variable("VANTOR_ENGINE", "simulate");
  set_variable("VANTOR_SIM_TIME_SCALE", "max");
  set_variable("VANTOR_SIM_PEN_DELAY", "never");
  FloodResult real = flood(*window, phase);
  std::printf("collector engine at full time scale: longest poll gap %.1f ms over %ld ticks, %ld status "
              "updates, capture %.1f MiB, stopped %s\n",
              real.longest_gap_ms, real.ticks, real.status_updates, real.capture_mib, real.stopped ? "yes" : "NO");
  window.reset();

  // 2b. A stand-in engine that floods its output with status lines.
  set_variable("FAKE_ENGINE_SCENARIO", "flood");
  window = window_for(root / "flood");
  FloodResult lines = flood(*window, phase);
  std::printf("status-line flood: longest poll gap %.1f ms over %ld ticks, %ld status updates shown, "
              "stopped %s\n",
              lines.longest_gap_ms, lines.ticks, lines.status_updates, lines.stopped ? "yes" : "NO");
  window.reset();

  // 3. Memory.
  std::printf("peak memory of this bench (window + both runs): %.1f MiB\n", peak_memory_mib());
  set_variable("LOCALAPPDATA", (root / "AppData-smoke").string());
  const double smoke = peak_memory_mib_of_run(recorder_app, {"--smoke-test"});
  std::printf("peak memory of recorder-app --smoke-test: %.1f MiB\n", smoke);

  std::error_code ec;
  fs::remove_all(root, ec);
  return real.stopped && lines.stopped && real.longest_gap_ms < 250 && lines.longest_gap_ms < 250 ? 0 : 1;
}
