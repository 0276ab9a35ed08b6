// Shared parts of the window program's benchmarks (window_bench,
// save_upload_bench): an Interaction that answers every box silently, the
// event loop run for a while or until a condition holds, CPU time, the
// machine's load, and child processes started without a shell.
#pragma once

#include <QEventLoop>
#include <QTimer>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>
#include <stdlib.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/session/interaction.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vantor::app::gui::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reports every box on standard error and answers yes; choosers are cancelled.
class Silent : public Interaction {
 public:
  void error(const std::string& t, const std::string& x, Parent) override { report("error", t, x); }
  void warning(const std::string& t, const std::string& x, Parent) override { report("warning", t, x); }
  void information(const std::string& t, const std::string& x, Parent) override { report("information", t, x); }
  bool ask_yes_no(const std::string& t, const std::string& x, Parent) override {
    report("question", t, x);
    return true;
  }
  std::optional<fs::path> choose_open_file(const std::string&, const fs::path&, const std::string&, Parent) override {
    return std::nullopt;
  }
  std::optional<fs::path> choose_save_file(const std::string&, const fs::path&, const std::string&, Parent) override {
    return std::nullopt;
  }
  std::optional<fs::path> choose_folder(const std::string&, const fs::path&, Parent) override { return std::nullopt; }

  int boxes = 0;

 private:
  void report(const char* kind, const std::string& title, const std::string& text) {
    ++boxes;
    std::fprintf(stderr, "box %s: %s: %s\n", kind, title.c_str(), text.c_str());
  }
};

#ifdef _WIN32
inline double seconds_of(const FILETIME& t) {
  return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
}

// User plus system CPU time of `process` so far.
inline double cpu_seconds_of(HANDLE process) {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  return seconds_of(kernel) + seconds_of(user);
}

// User plus system CPU time of this process so far.
inline double cpu_seconds() { return cpu_seconds_of(GetCurrentProcess()); }

// The largest working set `process` has had, in MiB.
inline double peak_memory_mib_of(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return -1;
  return counters.PeakWorkingSetSize / 1048576.0;
}

// The peak memory of this process so far, in MiB.
inline double peak_memory_mib() { return peak_memory_mib_of(GetCurrentProcess()); }

// The machine's load: Windows keeps no load average.
inline std::string load_average() { return "not kept on Windows"; }

inline void set_variable(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

// Runs `program` with `args` (no shell) to its end; its peak memory in MiB,
// or -1 when it did not end with status 0.
// (The arguments are plain ASCII options.)
inline double peak_memory_mib_of_run(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& a : args) line += L" " + std::wstring(a.begin(), a.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return -1;
  // Read while it runs: not every system keeps the counters of a process that
  // has ended (Wine does not).
  double peak = 0;
  while (WaitForSingleObject(info.hProcess, 20) == WAIT_TIMEOUT)
    peak = std::max(peak, peak_memory_mib_of(info.hProcess));
  peak = std::max(peak, peak_memory_mib_of(info.hProcess));
  DWORD status = 1;
  GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return status == 0 ? peak : -1;
}
#else
inline double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User plus system CPU time of `usage`.
inline double cpu_seconds(const rusage& usage) { return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime); }

// User plus system CPU time of this process so far.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// The peak memory (resident set) of this process so far, in MiB.
inline double peak_memory_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// The machine's load averages over 1, 5 and 15 minutes, as uptime shows them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", a, b, c);
  return text;
}

inline void set_variable(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
#endif

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the event loop for `time`, calling `sample` every 10 ms when given.
// (processEvents with a time limit would spin instead of waiting.)
inline void run_for(std::chrono::milliseconds time, const std::function<void()>& sample = {}) {
  QEventLoop loop;
  QTimer::singleShot(time, &loop, &QEventLoop::quit);
  QTimer sampler;
  if (sample) {
    QObject::connect(&sampler, &QTimer::timeout, sample);
    sampler.start(10);
  }
  loop.exec();
}

// Runs the event loop until `done` holds (checked every 10 ms without
// spinning); false when `limit` passes first.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) return true;
  QEventLoop loop;
  bool met = false;
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) {
      met = true;
      loop.quit();
    }
  });
  check.start(10);
  loop.exec();
  return met || done();
}

#ifndef _WIN32
// A child process started without a shell. Standard input is /dev/null, or a
// pipe the caller writes to when `with_input`; standard output goes to a pipe
// (`out_fd`) or to the file `out_file`; standard error to `err_file`, or is
// inherited when empty.
struct Child {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
};

inline Child spawn(const std::string& program, const std::vector<std::string>& args, bool with_input,
                   const fs::path& out_file, const fs::path& err_file = {}) {
  std::vector<std::string> copy{program};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_file.empty()) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!err_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  Child child;
  const int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (with_input) {
    ::close(in_pipe[0]);
    child.in_fd = in_pipe[1];
  }
  if (out_file.empty()) {
    ::close(out_pipe[1]);
    child.out_fd = out_pipe[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return child;
}

// Reads one line (without its end) from `fd`; nothing at end of file.
inline std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Waits for `child`; its exit status (-1 when it did not exit normally) and
// resource use.
struct Exit {
  int status = -1;
  rusage usage{};
};

inline Exit wait_for(const Child& child) {
  Exit result;
  int status = 0;
  while (wait4(child.pid, &status, 0, &result.usage) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The peak memory in MiB of `program` run with `args` to its end, or -1
// when it did not end with status 0.
// (fork, not posix_spawn: a child that shares its parent's memory until exec
// would report the parent's peak as its own.)
inline double peak_memory_mib_of_run(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> copy{program.string()};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss / 1024.0 : -1;
}
#endif

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace vantor::app::gui::bench
