// Benchmark of "Spara" and of the upload in the window program, driving the
// real window offscreen with its real save and upload workers.
//
//   save_upload_bench save CAPTURE SAVE_TOOL [PAIRS]
//     Saves CAPTURE from the window (button "Spara") and with SAVE_TOOL
//     (save_collector_capture, as a child process) PAIRS times each (default
//     3), alternating which goes first. Reports, per save and as medians, the
//     wall and CPU time of each, their ratio, and the longest gap between two
//     poll ticks of the window while it saves.
//
//   save_upload_bench upload SERVICE SMALL_PACKAGE LARGE_PACKAGE [RUNS]
//     Starts the local account service SERVICE (vantor-account-service) on a
//     fresh data folder with its demo account, signs in, and uploads each
//     package folder (made by a save) RUNS times (default 3) through the
//     window's upload button, each upload in a fresh child process of this
//     program, waiting for the analysis. Reports each child's peak RSS and the
//     ratio of the medians.
//
//   save_upload_bench upload-child PACKAGE
//     One upload of the package folder PACKAGE through a fresh window (the
//     `upload` mode runs it); prints one line of figures.
//
//   save_upload_bench incompressible CAPTURE OUT MIB
//     Writes OUT, a copy of CAPTURE whose `states` records carry an extra
//     member "benchPadding" of random base64 text, MIB MiB in all: a capture
//     whose package (zstd copy) is about 3/4 of that bigger. Captures from
//     the simulated engine compress about 11 to 1, so this is how a package of
//     a gigabyte is made without a capture of eleven.
//
// Each mode prints the machine's load average with its figures.
#include <QApplication>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "account/access.h"
#include "app/gui/bench_support.h"
#include "app/gui/look.h"
#include "app/gui/recorder_window.h"
#include "app/gui/save_upload_window.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/uuid.h"

namespace fs = std::filesystem;
using namespace vantor::app;
using namespace vantor::app::gui;
using namespace vantor::app::gui::bench;

namespace {

constexpr const char* kDemoEmail = "demo@vantor.local";

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double mib(double bytes) { return bytes / 1048576.0; }

// A private settings root and key folder for this run (and its children).
fs::path make_root(const char* what) {
  const fs::path root = fs::temp_directory_path() /
                        (std::string("vantor-") + what + "-bench-" + vantor::common::random_uuid_hex().substr(0, 8));
  fs::create_directories(root);
  setenv("LOCALAPPDATA", (root / "AppData").c_str(), 1);
  setenv("VANTOR_DATA_KEY_DIR", (root / "keys").c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return root;
}

std::unique_ptr<RecorderWindow> make_window(const fs::path& root, Interaction& silent) {
  auto w = std::make_unique<RecorderWindow>(nullptr, AppPaths{root / "install", root / "store"}, &silent);
  w->dialog_hooks.vantor = [] {};
  w->dialog_hooks.account = [] {};
  w->show();
  return w;
}

// ---------------------------------------------------------------- save

struct SaveFigures {
  bool ok = false;
  double wall = 0;
  double cpu = 0;
  double user = 0;         // the user part of cpu
  double gap_ms = 0;       // the window's longest poll gap
  long ticks = 0;          // poll ticks during the save
  double gui_cpu = 0;      // CPU time of the GUI thread during the save
  long bar_updates = 0;    // distinct values the progress bar showed
};

SaveFigures window_save(RecorderWindow& window, const fs::path& capture, const std::string& name) {
  SaveFigures f;
  RecorderState& s = window.state();
  s.source = capture;
  s.unsaved = true;
  s.saved_folder.reset();
  s.saved_file.reset();
  s.name = name;
  window.recorder().refresh();
  if (!window.save->isEnabled()) {
    std::fprintf(stderr, "\"Spara\" is not enabled\n");
    return f;
  }
  QProgressBar* bar = save_upload_of(window)->progress_bar();
  int last_value = -1;
  const auto connection = QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) {
    if (v != last_value) ++f.bar_updates;
    last_value = v;
  });

  run_for(std::chrono::milliseconds(300));  // a poll tick or two before the click
  window.reset_poll_stats();
  rusage usage0{};
  getrusage(RUSAGE_SELF, &usage0);
  const double gui0 = thread_cpu_seconds();
  const auto t0 = Clock::now();
  window.save->click();
  const bool ended = run_until([&] { return !s.busy; }, std::chrono::hours(2));
  f.wall = seconds_since(t0);
  rusage usage1{};
  getrusage(RUSAGE_SELF, &usage1);
  f.cpu = cpu_seconds(usage1) - cpu_seconds(usage0);
  f.user = seconds_of(usage1.ru_utime) - seconds_of(usage0.ru_utime);
  f.gui_cpu = thread_cpu_seconds() - gui0;
  f.gap_ms = std::chrono::duration<double, std::milli>(window.longest_poll_gap()).count();
  f.ticks = window.poll_ticks();
  QObject::disconnect(connection);
  f.ok = ended && !s.unsaved && s.saved_folder && s.saved_file && fs::exists(*s.saved_file);
  return f;
}

SaveFigures tool_save(const std::string& tool, const fs::path& capture, const fs::path& folder,
                      const fs::path& log) {
  SaveFigures f;
  const auto t0 = Clock::now();
  // Standard error is a file, so the tool draws no progress bar.
  Child child = spawn(tool, {capture.string(), "--output-dir", folder.string(), "--name", "Bänkprov"}, false,
                      log, log);
  Exit exit = wait_for(child);
  f.wall = seconds_since(t0);
  f.cpu = cpu_seconds(exit.usage);
  f.user = seconds_of(exit.usage.ru_utime);
  f.ok = exit.status == 0 && fs::exists(folder / "manifest.json");
  return f;
}

// Removes a package and flushes the disk, so the next save does not pay for
// this one's write-back.
void discard(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  ::sync();
}

int save_mode(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: save_upload_bench save CAPTURE SAVE_TOOL [PAIRS]\n");
    return 2;
  }
  const fs::path capture = fs::absolute(argv[2]);
  const std::string tool = fs::absolute(argv[3]).string();
  const int pairs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const fs::path root = make_root("save");
  QApplication app(argc, argv);
  install_look(app);
  Silent silent;
  auto window = make_window(root, silent);
  window->state().auto_upload = false;  // the saves only

  std::error_code ec;
  std::printf("capture %s: %.1f MiB; load average at start: %s\n", capture.c_str(),
              mib(static_cast<double>(fs::file_size(capture, ec))), load_average().c_str());
  std::fflush(stdout);
  std::vector<double> window_wall, window_cpu, tool_wall, tool_cpu;
  double longest_gap = 0;
  bool all_ok = true;
  for (int pair = 1; pair <= pairs; ++pair) {
    auto run_window = [&] {
      SaveFigures f = window_save(*window, capture, "Bänkprov");
      all_ok = all_ok && f.ok;
      window_wall.push_back(f.wall);
      window_cpu.push_back(f.cpu);
      longest_gap = std::max(longest_gap, f.gap_ms);
      std::printf("pair %d window: %s wall %.2f s, cpu %.2f s (user %.2f s); longest poll gap %.1f ms over %ld "
                  "ticks; GUI thread cpu %.2f s; %ld progress-bar values; load %s\n",
                  pair, f.ok ? "saved," : "FAILED,", f.wall, f.cpu, f.user, f.gap_ms, f.ticks, f.gui_cpu, f.bar_updates,
                  load_average().c_str());
      std::fflush(stdout);
      if (window->state().saved_folder) discard(*window->state().saved_folder);
    };
    auto run_tool = [&] {
      const fs::path folder = root / "store" / ("tool-" + std::to_string(pair));
      SaveFigures f = tool_save(tool, capture, folder, root / "tool.log");
      all_ok = all_ok && f.ok;
      tool_wall.push_back(f.wall);
      tool_cpu.push_back(f.cpu);
      std::printf("pair %d tool:   %s wall %.2f s, cpu %.2f s (user %.2f s); load %s\n", pair,
                  f.ok ? "saved," : "FAILED,", f.wall, f.cpu, f.user, load_average().c_str());
      std::fflush(stdout);
      discard(folder);
    };
    if (pair % 2) {
      run_window();
      run_tool();
    } else {
      run_tool();
      run_window();
    }
  }
  const double ww = median(window_wall), tw = median(tool_wall);
  const double wc = median(window_cpu), tc = median(tool_cpu);
  std::printf("median wall: window %.2f s, save_collector_capture %.2f s, ratio %.3f (target <= 1.1)\n", ww, tw,
              ww / tw);
  std::printf("median cpu:  window %.2f s, save_collector_capture %.2f s, ratio %.3f\n", wc, tc, wc / tc);
  std::printf("longest poll gap over the window saves: %.1f ms (target < 250 ms)\n", longest_gap);
  std::printf("load average at end: %s\n", load_average().c_str());
  if (silent.boxes) all_ok = false;
  window.reset();
  fs::remove_all(root, ec);
  return all_ok && ww <= 1.1 * tw && longest_gap < 250 ? 0 : 1;
}

// ---------------------------------------------------------------- upload

// The package's compressed file, as its manifest names it.
fs::path compressed_of(const fs::path& package) {
  vantor::common::JsonParser parser;
  const auto manifest = vantor::common::to_ordered_json(parser.parse(vantor::common::read_file(package / "manifest.json")));
  const std::string text = manifest.at("compression").at("compressed").get<std::string>();
  return fs::path(std::u8string(text.begin(), text.end()));
}

int upload_child_mode(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: save_upload_bench upload-child PACKAGE\n");
    return 2;
  }
  const fs::path package = fs::absolute(argv[2]);
  const fs::path file = compressed_of(package);
  // The settings root that the `upload` mode made and signed in under.
  const char* settings = std::getenv("LOCALAPPDATA");
  if (!settings || !*settings) throw std::runtime_error("upload-child is run by the upload mode");
  const fs::path root = fs::path(settings).parent_path();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  install_look(app);
  Silent silent;
  auto window = make_window(root, silent);
  RecorderState& s = window->state();
  s.user_email = kDemoEmail;
  s.account_ready = true;
  s.auto_upload = false;
  s.saved_folder = package;
  s.saved_file = file;
  window->recorder().refresh();
  run_for(std::chrono::milliseconds(300));

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();
  std::optional<double> accepted_after;
  window->reset_poll_stats();
  window->upload_button->click();
  const bool ended = run_until(
      [&] {
        if (!accepted_after && s.upload_job) accepted_after = seconds_since(t0);
        return !s.uploading;
      },
      std::chrono::hours(2));
  const double wall = seconds_since(t0);
  const double gap = std::chrono::duration<double, std::milli>(window->longest_poll_gap()).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const bool ok = ended && s.analysis_url.has_value();
  std::error_code ec;
  std::printf("%s package %.1f MiB: sent in %.2f s, analysis ready after %.2f s; cpu %.2f s; longest poll gap "
              "%.1f ms; peak RSS before the upload %.1f MiB, after %.1f MiB\n",
              ok ? "uploaded" : "FAILED", mib(static_cast<double>(fs::file_size(file, ec))),
              accepted_after.value_or(-1), wall, cpu_seconds(after) - cpu_seconds(before), gap,
              before.ru_maxrss / 1024.0, after.ru_maxrss / 1024.0);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// The local account service as a child process; stopped (SIGTERM, then
// waited for) when this object ends, also when the bench fails.
struct Service {
  Child child;
  std::string base;

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { stop(); }
  void stop() {
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    wait_for(child);
    ::close(child.out_fd);
    child.pid = -1;
  }
};

void start_service(Service& service, const std::string& program, const fs::path& data,
                   const std::string& password, const fs::path& log) {
  Child demo = spawn(program, {"demo-account", "--data", data.string()}, true, log, log);
  const std::string line = password + "\n";
  if (::write(demo.in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("cannot hand the demo account its password");
  ::close(demo.in_fd);
  if (wait_for(demo).status != 0) throw std::runtime_error("demo-account failed; see " + log.string());

  service.child = spawn(program, {"serve", "--data", data.string(), "--port", "0"}, false, {}, log);
  const auto base = read_line(service.child.out_fd);
  if (!base) throw std::runtime_error("the service printed no base URL; see " + log.string());
  service.base = *base;
}

int upload_mode(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: save_upload_bench upload SERVICE SMALL_PACKAGE LARGE_PACKAGE [RUNS]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[2]).string();
  const fs::path packages[2] = {fs::absolute(argv[3]), fs::absolute(argv[4])};
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path root = make_root("upload");
  const std::string password = vantor::common::random_uuid_hex();
  Service service;
  start_service(service, program, root / "service", password, root / "service.log");
  setenv(vantor::account::kBaseEnvironmentVariable, service.base.c_str(), 1);
  vantor::account::Access().login(kDemoEmail, password);

  std::error_code ec;
  std::printf("service at %s; load average at start: %s\n", service.base.c_str(), load_average().c_str());
  for (const fs::path& p : packages)
    std::printf("package %s: %.1f MiB compressed\n", p.c_str(),
                mib(static_cast<double>(fs::file_size(compressed_of(p), ec))));
  std::fflush(stdout);
  std::vector<double> peak[2];
  bool all_ok = true;
  for (int run = 0; run < runs; ++run) {
    // small, large; then large, small; ... so neither always goes first.
    for (int k = 0; k < 2; ++k) {
      const int which = run % 2 ? 1 - k : k;
      Child child = spawn(self, {"upload-child", packages[which].string()}, false, {});
      const auto line = read_line(child.out_fd);
      ::close(child.out_fd);
      Exit exit = wait_for(child);
      const bool ok = exit.status == 0;
      all_ok = all_ok && ok;
      peak[which].push_back(exit.usage.ru_maxrss / 1024.0);
      std::printf("run %d %s: peak RSS %.1f MiB, cpu %.2f s; %s; load %s\n", run + 1, which ? "large" : "small",
                  exit.usage.ru_maxrss / 1024.0, cpu_seconds(exit.usage), line.value_or("no report").c_str(),
                  load_average().c_str());
      std::fflush(stdout);
    }
  }
  service.stop();
  const double small = median(peak[0]), large = median(peak[1]);
  std::printf("median peak RSS: small %.1f MiB, large %.1f MiB, ratio %.3f (target <= 1.1)\n", small, large,
              large / small);
  std::printf("load average at end: %s\n", load_average().c_str());
  fs::remove_all(root, ec);
  return all_ok && large <= 1.1 * small ? 0 : 1;
}

// ---------------------------------------------------------------- padding

bool is_states_line(const std::string& line) { return line.rfind("{\"kind\":\"states\"", 0) == 0; }

int incompressible_mode(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: save_upload_bench incompressible CAPTURE OUT MIB\n");
    return 2;
  }
  const fs::path capture = argv[2];
  const fs::path out = argv[3];
  const std::uint64_t padding = static_cast<std::uint64_t>(std::atof(argv[4]) * 1048576.0);
  std::uint64_t states = 0;
  {
    std::ifstream in(capture, std::ios::binary);
    for (std::string line; std::getline(in, line);) states += is_states_line(line);
  }
  if (states == 0) throw std::runtime_error("the capture has no states records");
  // Base64 text: 4 characters per 3 random bytes.
  const std::uint64_t per_record = padding / states / 4 * 4;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 random(20261020);
  std::ifstream in(capture, std::ios::binary);
  std::ofstream output(out, std::ios::binary | std::ios::trunc);
  std::string pad;
  for (std::string line; std::getline(in, line);) {
    if (is_states_line(line) && !line.empty() && line.back() == '}') {
      pad.resize(per_record);
      for (std::uint64_t i = 0; i < per_record; i += 4) {
        std::uint64_t bits = random();
        for (int k = 0; k < 4; ++k, bits >>= 6) pad[i + k] = kAlphabet[bits & 63];
      }
      line.pop_back();
      line += ",\"benchPadding\":\"" + pad + "\"}";
    }
    output << line << '\n';
  }
  output.close();
  if (!output) throw std::runtime_error("cannot write " + out.string());
  std::error_code ec;
  std::printf("%s: %.1f MiB, %llu states records padded with %llu bytes each\n", out.c_str(),
              mib(static_cast<double>(fs::file_size(out, ec))), static_cast<unsigned long long>(states),
              static_cast<unsigned long long>(per_record));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "save") return save_mode(argc, argv);
    if (mode == "upload") return upload_mode(argc, argv);
    if (mode == "upload-child") return upload_child_mode(argc, argv);
    if (mode == "incompressible") return incompressible_mode(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "save_upload_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: save_upload_bench save CAPTURE SAVE_TOOL [PAIRS]\n"
               "       save_upload_bench upload SERVICE SMALL_PACKAGE LARGE_PACKAGE [RUNS]\n"
               "       save_upload_bench incompressible CAPTURE OUT MIB\n");
  return 2;
}
