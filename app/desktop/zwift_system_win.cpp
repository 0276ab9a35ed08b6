/*
 * Takes the process list by running tasklist.exe with its output on a pipe, and starts programs
 * with CreateProcessW. The list run alternates between emptying the pipe and short waits for the
 * process, until it ends or the deadline passes, and hands the collected CSV text to
 * process_names_from_csv. Handle closes the pipe ends and process handles on each way out,
 * exceptions included. start_program, in contrast, lets go of its child at once and does not wait
 * for it.
 */
#include "app/desktop/zwift_system.h"

#include "common/errors.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace vantor::app {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one Windows handle. CreateFileW reports failure with INVALID_HANDLE_VALUE and
// other calls with null; the constructor turns the first into the second, so that testing get()
// for null is enough.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For calls that fill in a handle. Use it only on an empty object, since a handle already held
  // would be overwritten without being closed.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

common::IoError last_error(const std::string& what) {
  const DWORD code = GetLastError();
  return common::IoError(what + " (Windows error " + std::to_string(code) + ")",
                         std::error_code(static_cast<int>(code), std::system_category()));
}

// Quotes one argument the way the C runtime's command-line parser reads it back.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser only in front of a quote, so they are counted until
    // the next character is known. One backslash before a quote becomes 1 * 2 + 1 = 3 and then the
    // quote; one before a letter stays one.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes stand before the closing quote and are doubled, or they would escape it:
  // the folder "C:\a b\" has to end in two backslashes and a quote.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads what the pipe holds now, without blocking.
void drain(HANDLE pipe, std::string& output) {
  for (;;) {
    DWORD available = 0;
    // ReadFile would block on an empty pipe whose write end is open, so the number of waiting
    // bytes is asked first and no more than that is read. A pipe whose writers are gone ends the
    // loop as well.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0)
      return;
    output.append(buffer, n);
  }
}

// tasklist.exe from the system folder, never one found in the current or
// the program's folder.
fs::path tasklist_path() {
  wchar_t folder[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) throw last_error("The system folder could not be found");
  return fs::path(std::wstring(folder, n)) / L"tasklist.exe";
}

}  // namespace

std::optional<fs::path> PlatformZwiftSystem::environment_folder(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  // With no buffer the call returns the size needed, including the final null character: 5 for the
  // value "C:\A".
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return fs::path();
  }
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // On success the count leaves out the null character, 4 in the same example, so the text is cut
  // to it. If the variable grew between the two calls, the count is at least `size` and the result
  // is an empty path.
  value.resize(written < size ? written : 0);
  return fs::path(value);
}

std::vector<std::string> PlatformZwiftSystem::running_process_names() {
  // The deadline is fixed before any set-up, so the time for making pipes and starting the process
  // counts towards the limit.
  const Clock::time_point deadline = Clock::now() + kProcessListTimeLimit;
  const fs::path program = tasklist_path();

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  // Both ends are created inheritable, then the read end is withdrawn, so that tasklist receives
  // only the end it writes to.
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0) ||
      !SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
    throw last_error("The process list could not be taken");
  }
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  Handle null_err(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  if (!null_in.get() || !null_err.get()) throw last_error("The process list could not be taken");

  std::wstring command_line;
  append_argument(command_line, program.wstring());
  for (const wchar_t* argument : {L"/FO", L"CSV", L"/NH"}) append_argument(command_line, argument);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = null_err.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    throw last_error("tasklist could not be started");
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // The child has its own copies by now. A write end left open here would keep the pipe from ever
  // reporting its end.
  write_end.reset();
  null_in.reset();
  null_err.reset();

  std::string output;
  for (;;) {
    // The pipe has to be emptied while tasklist runs: once it is full, tasklist would block on
    // writing and never end. Each wait is therefore at most 10 ms, or less near the deadline: 3 ms
    // left gives a wait of 3.
    drain(read_end.get(), output);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const DWORD wait_ms = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 10));
    const DWORD waited = WaitForSingleObject(process.get(), wait_ms);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT || left <= 0) {
      TerminateProcess(process.get(), 1);
      // TerminateProcess only requests the end, so this waits until the process is really gone.
      WaitForSingleObject(process.get(), INFINITE);
      throw ProcessError("tasklist did not end within 10 seconds");
    }
  }
  // Output written between the last drain and the end of the process is still in the pipe.
  drain(read_end.get(), output);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code) || code != 0) {
    throw ProcessError("tasklist ended with exit status " + std::to_string(code));
  }
  return process_names_from_csv(output);
}

void PlatformZwiftSystem::start_program(const fs::path& program, const fs::path& working_folder) {
  std::wstring command_line;
  append_argument(command_line, program.wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      working_folder.c_str(), &startup, &info)) {
    throw last_error("The Zwift launcher could not be started");
  }
  // Closing these handles does not end the program; it only gives up this side's hold on it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

ZwiftSystem& platform_zwift_system() {
  static PlatformZwiftSystem system;
  return system;
}

}  // namespace vantor::app
