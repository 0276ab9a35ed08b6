/*
 * Runs a child program without a window and returns what it wrote to standard output. The quoted
 * arguments become one command line, and the child inherits the write end of a pipe and two
 * null-device handles. From then on run_for_output alternates between emptying the pipe and a
 * short wait on the process, until the process exits or the deadline passes. Handle closes what
 * was opened on every return path.
 */
#include "recording/analysis_process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

namespace vantor::recording::analysis {

namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null; folding both into
  // null lets one null test cover them.
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Lets an API write straight into the member. A handle already held would be overwritten without
  // being closed, so use it only on an empty Handle.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// The first conversion call only measures, the second fills the string. The length is passed
// explicitly, so no terminator is counted in n. Empty text returns early because the API rejects a
// length of 0.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Quotes one argument the way the C runtime's command-line parser reads it back.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // Backslashes are literal unless a quote follows, so an argument without blanks or quotes needs
  // no change. An empty one must be quoted or it would vanish from the line.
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
    // Backslashes before a quote are doubled and one more escapes the quote: one backslash and a
    // quote become three backslashes and a quote.
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes are doubled, or the last one would escape the closing quote.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads what the pipe holds now, without blocking.
void drain(HANDLE pipe, std::string& output, std::size_t max_output_bytes) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    char buffer[4096];
    DWORD n = 0;
    // Asking for no more than the peeked count keeps ReadFile from blocking.
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0)
      return;
    const std::size_t room = max_output_bytes - std::min(max_output_bytes, output.size());
    output.append(buffer, std::min<std::size_t>(room, n));
  }
}

}  // namespace

std::optional<std::string> run_for_output(const std::vector<std::string>& arguments,
                                          const std::filesystem::path& working_folder,
                                          std::chrono::milliseconds time_limit,
                                          std::size_t max_output_bytes) {
  if (arguments.empty()) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + time_limit;

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return std::nullopt;
  // Only the write end is meant for the child; the read end stays private to this process.
  if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return std::nullopt;
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  Handle null_err(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  if (!null_in.get() || !null_err.get()) return std::nullopt;

  std::wstring command_line;
  for (const std::string& a : arguments) append_argument(command_line, widen(a));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = null_err.get();
  PROCESS_INFORMATION info{};
  const std::wstring folder = working_folder.wstring();
  // CreateProcessW may modify the command line, hence the non-const buffer. Without an application
  // name it searches for the first token, PATH included.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, folder.c_str(), &startup, &info)) {
    return std::nullopt;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  write_end.reset();
  null_in.reset();
  null_err.reset();

  std::string output;
  for (;;) {
    // Emptying the pipe before each wait keeps a talkative child from blocking on a full pipe. The
    // wait is at most 10 ms: 250 ms left gives 10, 4 gives 4, and a passed deadline gives 0, which
    // still checks once for an exit.
    drain(read_end.get(), output, max_output_bytes);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const DWORD wait_ms = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 10));
    const DWORD waited = WaitForSingleObject(process.get(), wait_ms);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT || left <= 0) {
      TerminateProcess(process.get(), 1);
      // Termination is asynchronous, so wait until the process is really gone.
      WaitForSingleObject(process.get(), INFINITE);
      return std::nullopt;
    }
  }
  // Output written between the last drain and the exit is still in the pipe.
  drain(read_end.get(), output, max_output_bytes);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code) || code != 0) return std::nullopt;
  return output;
}

}  // namespace vantor::recording::analysis
