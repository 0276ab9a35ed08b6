// Benchmark of the live recording health, driving the real window offscreen
// with the collector engine at full time scale (VANTOR_SIM_TIME_SCALE=max):
//   - CPU of the live follower's thread as a share of the engine's CPU;
//   - the longest gap between two poll ticks of the window during the run;
//   - the peak memory (RSS) of the window's process, to compare a short race
//     with a long one in two runs of this program.
//
// Usage: live_health_bench ENGINE_DIR RACE_SECONDS [RIDERS]
//   ENGINE_DIR    the collector engine's folder (engine/ of the source tree)
//   RACE_SECONDS  capture seconds to record (14400 runs to the engine's end)
//   RIDERS        field size (default 200)
#include <QApplication>
#include <QStandardPaths>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/gui/bench_support.h"
#include "app/gui/look.h"
#include "app/gui/recorder_window.h"
#include "common/uuid.h"
#include "settings/credentials.h"

namespace fs = std::filesystem;
using namespace vantor::app;
using namespace vantor::app::gui;
using namespace vantor::app::gui::bench;

namespace {

// CPU seconds of this process's threads named `name`, by thread id.
void sample_thread_cpu(const std::string& name, std::map<std::string, double>& cpu) {
  // The kernel counts CPU time in clock ticks; this is the number of ticks in a second.
  const long ticks = sysconf(_SC_CLK_TCK);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    // A thread may end between the listing and this read. The name then stays empty and the thread
    // is skipped. Linux cuts thread names to 15 characters, so a longer name would never match.
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself hold spaces or a ")", so the fields are
    // counted from the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // Skipping ") " leaves field 3 of the stat line as the first word, so the counter starts at 3.
    // User time is field 14 and system time field 15: 150 and 50 ticks at 100 per second make 2.0
    // s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::atof(f.c_str());
      if (i == 15) stime = std::atof(f.c_str());
    }
    // The times are running totals, so a new sample replaces the old one for the same thread. The
    // last value of a thread that has ended stays in the map and still counts in the sum.
    cpu[task.path().filename().string()] = (utime + stime) / static_cast<double>(ticks);
  }
}

// Capture seconds of the capture so far: the last complete line's clock
// minus the first line's.
double capture_seconds(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  auto mono = [](const std::string& line) -> double {
    const auto at = line.find("\"monotonicNs\":\"");
    // 15 is the length of the search text including the value's opening quote, and atof() stops at
    // the closing one. Nanoseconds become seconds, and -1 marks a line without a clock.
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + 15) / 1e9;
  };
  std::string first;
  std::getline(in, first);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<long long>(in.tellg());
  // Reading at most the last 256 KiB keeps the cost of a sample level as the capture grows.
  const long long from = std::max(0LL, size - 262144);
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // The engine may be in the middle of a line, so what follows the last newline is ignored. With
  // the tail "a\nb\nc", end is 3 and begin is 1, and the line read starts at "b".
  const auto end = tail.rfind('\n');
  if (end == std::string::npos || end == 0) return 0;
  const auto begin = tail.rfind('\n', end - 1);
  const double last = mono(tail.substr(begin == std::string::npos ? 0 : begin + 1, end));
  const double start = mono(first);
  // A missing clock at either end counts as no recorded time rather than as a wrong difference.
  return last >= 0 && start >= 0 ? last - start : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: live_health_bench ENGINE_DIR RACE_SECONDS [RIDERS]\n");
    return 2;
  }
  const fs::path engine_dir = fs::absolute(argv[1]);
  const double race_seconds = std::atof(argv[2]);
  const std::string riders = argc > 3 ? argv[3] : "200";

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const fs::path root = fs::temp_directory_path() / ("vantor-live-bench-" + vantor::common::random_uuid_hex().substr(0, 8));
  fs::create_directories(root);
  setenv("LOCALAPPDATA", (root / "AppData").c_str(), 1);
  setenv("VANTOR_DATA_KEY_DIR", (root / "keys").c_str(), 1);
  setenv("VANTOR_ENGINE", "simulate", 1);
  setenv("VANTOR_SIM_TIME_SCALE", "max", 1);
  setenv("VANTOR_SIM_PEN_DELAY", "never", 1);
  setenv("VANTOR_SIM_RIDERS", riders.c_str(), 1);
  setenv("VANTOR_SIM_SEED", "1", 1);

  QApplication app(argc, argv);
  install_look(app);
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (node.isEmpty()) {
    std::fprintf(stderr, "node not found\n");
    return 1;
  }
  const fs::path install = root / "install";
  fs::create_directories(install / "runtime");
  fs::create_symlink(node.toStdString(), install / "runtime" / "node");
  fs::create_directories(install / "engine");
  fs::copy_file(engine_dir / "record.mjs", install / "engine" / "record.mjs");
  fs::copy(engine_dir / "src", install / "engine" / "src", fs::copy_options::recursive);
  vantor::settings::store_ghost("bench@example.com", "shared", "ghost@example.com", "secret");

  Silent silent;
  RecorderWindow window(nullptr, AppPaths{install, root / "store"}, &silent);
  auto& s = window.state();
  s.user_email = "bench@example.com";
  s.account_ready = true;
  s.target = "2851123";
  window.recorder().refresh();
  window.show();
  run_for(std::chrono::milliseconds(500));

  std::printf("load average at start: %s\n", load_average().c_str());
  std::map<std::string, double> follower_cpu;
  long health_updates = 0;
  std::string last_line;
  const auto t0 = Clock::now();
  window.reset_poll_stats();
  window.rec->click();
  if (!s.busy) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  double recorded = 0;
  long samples = 0;
  const bool reached = run_until(
      [&] {
        if (++samples % 5 == 0) {
          sample_thread_cpu("live-health", follower_cpu);
          if (s.source) recorded = capture_seconds(*s.source);
        }
        if (s.health != last_line) {
          last_line = s.health;
          ++health_updates;
        }
        return !s.busy || recorded >= race_seconds;
      },
      std::chrono::hours(2));
  const double gap_ms = std::chrono::duration<double, std::milli>(window.longest_poll_gap()).count();
  const long ticks = window.poll_ticks();
  if (s.busy) window.stop->click();
  const bool summary = run_until(
      [&] {
        sample_thread_cpu("live-health", follower_cpu);
        return !s.busy && s.live_report.has_value();
      },
      std::chrono::minutes(5));
  const double wall = seconds_since(t0);
  rusage children{}, self{};
  getrusage(RUSAGE_CHILDREN, &children);
  getrusage(RUSAGE_SELF, &self);
  double follower = 0;
  for (const auto& [tid, cpu] : follower_cpu) follower += cpu;
  const double engine = cpu_seconds(children);
  std::error_code ec;
  const double capture_mib = s.source ? fs::file_size(*s.source, ec) / 1048576.0 : 0;
  const double duration = s.live_report && (*s.live_report)["durationSeconds"].is_number()
                              ? (*s.live_report)["durationSeconds"].get<double>()
                              : 0;
  std::printf("race: %.0f capture s (%s), %s riders, capture %.1f MiB, wall %.1f s\n", duration,
              reached ? "reached" : "NOT reached", riders.c_str(), capture_mib, wall);
  std::printf("CPU: live follower %.2f s, engine %.2f s -> %.1f%% of the engine; whole window process %.2f s\n",
              follower, engine, engine > 0 ? 100.0 * follower / engine : 0.0, cpu_seconds(self));
  std::printf("poll: longest gap %.1f ms over %ld ticks; %ld health line updates; summary %s\n", gap_ms, ticks,
              health_updates, summary ? "shown" : "MISSING");
  std::printf("peak RSS of the window process: %.1f MiB\n", self.ru_maxrss / 1024.0);
  fs::remove_all(root, ec);
  return reached && summary ? 0 : 1;
}
