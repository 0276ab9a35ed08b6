// A child program for the window program's tests, built for Linux and
// Windows alike, so that the engine process is exercised with a real child on
// both systems (no shell on Windows, no Node.js for Windows on this machine).
//
// 1. Steps (the engine process tests). Each argument is one step, run in order:
//      out=TEXT     writes TEXT to standard output
//      err=TEXT     writes TEXT to standard error
//      cat          copies standard input to standard output until it ends
//      close-input  closes standard input
//      sleep=MS     sleeps MS milliseconds
//      exit=CODE    ends at once with CODE (0 when the steps run out)
//    TEXT may hold \r, \n, \\ and \xHH (any byte, also bytes that are no
//    UTF-8 and so cannot cross a Windows command line), {cwd} (the working
//    folder) and {env:NAME} (an environment variable, empty when unset).
//
// 2. The Node runtime of a test install on Windows (copied to
//    runtime/node.exe). It stands in for Node only as far as the core's
//    tests need it:
//      --input-type=module -e 'await import("file:///...");'
//          the self-check's module import: loads nothing, but ends with 0
//          only when the file that the file URI names is there (exit 1 and
//          Node's message otherwise), so the URI itself is checked;
//      <folder>/record.mjs ARGUMENTS
//          the collector engine as app/testdata/fake_engine.mjs plays it, for
//          the scenarios record, pen_entry, abort and close_input
//          (FAKE_ENGINE_SCENARIO, FAKE_ENGINE_REPORT and REC / STOP on
//          standard input alike).
//    VANTOR_STANDIN_DELAY_MS makes both wait that long first (a slow start);
//    VANTOR_STANDIN_REFUSE=CODE makes both end at once with CODE, as a Node
//    runtime that does not run on this system does.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json_writer.h"
#include "common/platform/file_ops.h"
#include "common/utc_time.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace platform = vantor::common::platform;

// ---------------------------------------------------------------- raw input and output

std::mutex output_mutex;

void write_raw(bool to_error, std::string_view data) {
  std::lock_guard lock(output_mutex);
#ifdef _WIN32
  HANDLE handle = GetStdHandle(to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) std::_Exit(120);
    data.remove_prefix(written);
  }
#else
  const int fd = to_error ? 2 : 1;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) std::_Exit(120);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

// Reads what standard input has; 0 at its end (or when it is closed).
std::size_t read_input(char* buffer, std::size_t size) {
#ifdef _WIN32
  DWORD got = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  return got;
#else
  for (;;) {
    const ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
#endif
}

void close_input() {
#ifdef _WIN32
  // The C runtime's descriptor 0 may hold a handle of its own (Wine's
  // duplicates the standard handles): both go, or the pipe stays open.
  const HANDLE runtime_handle = reinterpret_cast<HANDLE>(_get_osfhandle(0));
  const HANDLE std_handle = GetStdHandle(STD_INPUT_HANDLE);
  _close(0);
  if (std_handle != runtime_handle && std_handle != nullptr && std_handle != INVALID_HANDLE_VALUE)
    CloseHandle(std_handle);
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
#else
  ::close(0);
#endif
}

std::optional<std::string> environment(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide = fs::path(platform::utf8_to_path(name)).wstring();
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
  return platform::path_to_utf8(fs::path(value));
#else
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
#endif
}

// The program's arguments as UTF-8 (on Windows from the UTF-16 command line,
// never through the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; wide && i < count; ++i) out.push_back(platform::path_to_utf8(fs::path(wide[i])));
  LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void fail(const std::string& message) {
  write_raw(true, "engine_standin: " + message + "\n");
  std::_Exit(2);
}

// ---------------------------------------------------------------- steps

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next == 'r') {
        out += '\r';
      } else if (next == 'n') {
        out += '\n';
      } else if (next == '\\') {
        out += '\\';
      } else if (next == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
        out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
        i += 2;
      } else {
        fail("unknown escape in " + std::string(text));
      }
    } else if (c == '{') {
      const std::size_t end = text.find('}', i);
      if (end == std::string_view::npos) fail("unclosed { in " + std::string(text));
      const std::string_view name = text.substr(i + 1, end - i - 1);
      if (name == "cwd") {
        out += platform::path_to_utf8(fs::current_path());
      } else if (name.substr(0, 4) == "env:") {
        out += environment(std::string(name.substr(4))).value_or("");
      } else {
        fail("unknown placeholder in " + std::string(text));
      }
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

int run_steps(const std::vector<std::string>& steps) {
  for (const std::string& step : steps) {
    const std::size_t eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : step.substr(eq + 1);
    if (name == "out") {
      write_raw(false, expand(value));
    } else if (name == "err") {
      write_raw(true, expand(value));
    } else if (name == "cat") {
      char buffer[4096];
      while (const std::size_t n = read_input(buffer, sizeof buffer)) write_raw(false, std::string_view(buffer, n));
    } else if (name == "close-input") {
      close_input();
    } else if (name == "sleep") {
      sleep_ms(std::stoll(value));
    } else if (name == "exit") {
      std::_Exit(std::stoi(value));
    } else {
      fail("unknown step " + step);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- the self-check's module import

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

int import_module(const std::string& program) {
  // await import("file:///...");
  const std::size_t open = program.find("import(");
  const std::size_t close = program.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) fail("no import in " + program);
  const std::string specifier =
      ordered_json::parse(program.substr(open + 7, close - open - 7)).get<std::string>();
  const std::string_view scheme = "file://";
  if (specifier.rfind(scheme, 0) != 0) fail("not a file URI: " + specifier);
  std::string path = percent_decoded(std::string_view(specifier).substr(scheme.size()));
#ifdef _WIN32
  // file:///C:/folder/file -> C:/folder/file
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
#endif
  std::error_code ec;
  if (!fs::is_regular_file(platform::utf8_to_path(path), ec)) {
    write_raw(true, "Error [ERR_MODULE_NOT_FOUND]: Cannot find module '" + path + "'\n");
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the collector engine of the tests

class FakeEngine {
 public:
  explicit FakeEngine(std::vector<std::string> args) : args_(std::move(args)) {}

  [[noreturn]] void run() {
    const std::string scenario = environment("FAKE_ENGINE_SCENARIO").value_or("record");
    if (scenario != "record" && scenario != "pen_entry" && scenario != "abort" && scenario != "close_input")
      fail("the scenario " + scenario + " is played only by fake_engine.mjs");
    const bool pen_watch = has("--auto-pen");
    if (const auto report = environment("FAKE_ENGINE_REPORT")) write_report(*report);

    say("Ansluter till Zwift…");
    say("STARTAR bevakning av målåkaren");
    if (scenario != "close_input") std::thread([this] { read_commands(); }).detach();

    if (scenario == "close_input") {
      close_input();
      if (!pen_watch) start_recording("manual");
      sleep_ms(1500);
      finish("input_closed", 0);
    }
    if (pen_watch) {
      say("ARMED: watching the start pen");
      for (int tick = 1;; ++tick) {  // 100 ms each
        sleep_ms(100);
        if (scenario == "pen_entry" && tick == 3) {
          start_recording("pen_entry");
          healthy();
        }
        if (tick % 2 == 0) healthy();
      }
    }
    start_recording("manual");
    if (scenario == "abort") {
      healthy();
      sleep_ms(200);
      say("AVBRUTET anslutningen bröts");
      finish("connection_lost", 3);
    }
    sleep_ms(100);
    healthy();
    sleep_ms(150);
    healthy();
    for (;;) {
      sleep_ms(1000);
      healthy();
    }
  }

 private:
  bool has(std::string_view name) const {
    for (const auto& a : args_)
      if (a == name) return true;
    return false;
  }
  std::string option(std::string_view name) const {
    for (std::size_t i = 0; i + 1 < args_.size(); ++i)
      if (args_[i] == name) return args_[i + 1];
    fail("no " + std::string(name) + " argument");
  }

  void say(const std::string& line) { write_raw(false, line + "\n"); }

  void write_report(const std::string& file) {
    ordered_json report = {{"args", args_}, {"cwd", platform::path_to_utf8(fs::current_path())}};
    const auto user = environment("VANTOR_MONITOR_USERNAME");
    const auto password = environment("VANTOR_MONITOR_PASSWORD");
    report["user"] = user ? ordered_json(*user) : ordered_json(nullptr);
    report["password"] = password ? ordered_json(*password) : ordered_json(nullptr);
    vantor::common::atomic_replace(platform::utf8_to_path(file),
                                   vantor::common::to_json_text(report, vantor::common::json_form::kCompactAscii));
  }

  void record_locked(ordered_json record) {
    record["receivedAt"] = vantor::common::utc_millis_z(std::chrono::system_clock::now());
    std::string line = vantor::common::to_json_text(record, vantor::common::json_form::kCompactAscii);
    line += '\n';
    platform::write_all(capture_, line.data(), line.size(), capture_path_);
  }

  void start_recording(const std::string& how) {
    {
      std::lock_guard lock(mutex_);
      if (recording_) return;
      recording_ = true;
      capture_path_ = platform::utf8_to_path(option("--out"));
      capture_ = platform::create_new_file(capture_path_, 0644);
      record_locked({{"kind", "start"},
                     {"target", std::stoll(option("--target"))},
                     {"format", "experimental-sauce-states-v1"},
                     {"monotonicNs", "0"}});
    }
    say("REC_STARTED: " + how);
  }

  void healthy() {
    bool now_recording;
    {
      std::lock_guard lock(mutex_);
      now_recording = recording_;
    }
    if (now_recording) say("ALL GOOD: states flowing");
  }

  [[noreturn]] void finish(const std::string& reason, int code) {
    std::lock_guard lock(mutex_);
    if (recording_) {
      record_locked({{"kind", "end"}, {"reason", reason}, {"monotonicNs", "1"}});
      platform::close_file(capture_, capture_path_);
    }
    say("Avslutat: " + reason);
    std::_Exit(code);
  }

  void read_commands() {
    std::string buffered;
    char buffer[1024];
    while (const std::size_t n = read_input(buffer, sizeof buffer)) {
      buffered.append(buffer, n);
      for (std::size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
        std::string command = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) command.pop_back();
        if (command == "REC") start_recording("manual");
        if (command == "STOP") finish("user_stop", 0);
      }
    }
    finish("user_stop", 0);
  }

  std::vector<std::string> args_;
  std::mutex mutex_;
  bool recording_ = false;
  fs::path capture_path_;
  platform::NativeFile capture_ = platform::kNoFile;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  try {
    const bool module_import = args.size() == 3 && args[0] == "--input-type=module" && args[1] == "-e";
    const bool engine = !args.empty() && platform::utf8_to_path(args[0]).filename() == "record.mjs";
    if (module_import || engine) {
      if (const auto code = environment("VANTOR_STANDIN_REFUSE")) return std::stoi(*code);
      if (const auto delay = environment("VANTOR_STANDIN_DELAY_MS")) sleep_ms(std::stoll(*delay));
    }
    if (module_import) return import_module(args[2]);
    if (engine) FakeEngine(std::vector<std::string>(args.begin() + 1, args.end())).run();
    return run_steps(args);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
