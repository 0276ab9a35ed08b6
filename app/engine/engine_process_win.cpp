// Child processes on Windows: CreateProcessW with pipes and no console window.
#include "app/engine/engine_process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <mutex>

#include "common/errors.h"
#include "common/files.h"

namespace vantor::app {
namespace {

// The first conversion only measures, the second fills. The length is passed explicitly, so `n`
// counts no null character. Empty text returns early because the conversion call rejects a length
// of zero.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One argument quoted by the rules that CommandLineToArgvW reads back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // The loop has no end test of its own because the end of the argument needs work too:
  // backslashes found there are doubled to keep them from escaping the closing quote.
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Two backslashes before a quote become 2 * 2 + 1 = 5: four are read back as the two, and
      // the fifth makes the quote an ordinary character. Before other characters they are copied
      // unchanged.
      line.append(backslashes * 2 + 1, L'\\');
      line += *it;
    } else {
      line.append(backslashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

common::IoError last_error(const std::string& what) {
  DWORD code = GetLastError();
  return common::IoError("[WinError " + std::to_string(code) + "] " + what,
                         std::error_code(static_cast<int>(code), std::system_category()));
}

// Owns the process handle and the parent's two pipe ends; a null input_ means closed. Because the
// process handle stays open until destruction, the child's state and exit code can be asked for
// repeatedly, even after it has ended.
class WinProcess final : public EngineProcess {
 public:
  WinProcess(HANDLE process, HANDLE input, HANDLE output)
      : process_(process), input_(input), output_(output) {}
  ~WinProcess() override {
    close_input();
    CloseHandle(output_);
    CloseHandle(process_);
  }

  void write_line(std::string_view line) override {
    // The same lock guards close_input(), so the handle cannot be closed while a write is using
    // it.
    std::lock_guard lock(input_mutex_);
    if (!input_) throw common::IoError("[Errno 32] Broken pipe", std::make_error_code(std::errc::broken_pipe));
    DWORD written = 0;
    if (!WriteFile(input_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size())
      throw last_error("write");
    FlushFileBuffers(input_);
  }
  void close_input() noexcept override {
    std::lock_guard lock(input_mutex_);
    if (input_) CloseHandle(input_);
    input_ = nullptr;
  }
  std::size_t read(char* buffer, std::size_t size) override {
    DWORD got = 0;
    if (!ReadFile(output_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
      // Windows reports a pipe whose write ends are all closed as an error; for the caller this is
      // the ordinary end of the output.
      if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
      throw last_error("read");
    }
    return got;
  }
  int wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  // A zero timeout makes this a poll that leaves the process handle as it was.
  bool has_exited() noexcept override { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  // The 1 becomes the exit code that wait() returns afterwards.
  void kill() noexcept override { TerminateProcess(process_, 1); }

 private:
  HANDLE process_;
  std::mutex input_mutex_;
  HANDLE input_;
  HANDLE output_;
};

}  // namespace

std::shared_ptr<EngineProcess> EngineProcess::start(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& working_folder,
                                                    const EnvironmentOverrides& environment) {
  // The child's ends of the pipes are inheritable until CreateProcessW has
  // run; a start on another thread (the engine, the local library's
  // service) meanwhile would hand them to its child too, which would then
  // hold this child's output open. One start at a time.
  static std::mutex starting;
  const std::lock_guard one_start(starting);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) throw last_error("pipe");
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    throw last_error("pipe");
  }
  // The parent's ends must not reach the child: with a copy of in_write it would keep its own
  // input open, and close_input() would no longer give it an end of input.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : arguments) append_quoted(line, widen(a));

  // The program's own environment with the overrides replacing their keys.
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated strings closed by an empty one, so each step skips one
    // string and its null character.
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // Windows keeps entries that begin with "=", such as "=C:=C:\work". Searching from the
      // second character gives the key "=C:" instead of an empty one.
      auto eq = entry.find(L'=', 1);
      std::wstring key = entry.substr(0, eq);
      bool replaced = false;
      // Windows ignores case in variable names, so the comparison does too: an override named
      // "Path" also replaces an inherited "PATH".
      for (const auto& [k, v] : environment)
        if (_wcsicmp(widen(k).c_str(), key.c_str()) == 0) replaced = true;
      if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : environment) block += widen(k) + L'=' + widen(v) + L'\0';
  // One more null character forms the empty string that ends the block.
  block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = out_write;
  PROCESS_INFORMATION info{};
  std::wstring folder = working_folder.wstring();
  // The command line is passed as a writable buffer because CreateProcessW may change it. The
  // Unicode flag is required, since the block would otherwise be read as single-byte text.
  BOOL ok = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                           folder.c_str(), &startup, &info);
  // The child has its own copies of these ends, and after a failed start nobody needs them. If
  // out_write stayed open here, read() would block after the child's end instead of returning 0.
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (!ok) {
    auto error = last_error(common::path_text(program));
    CloseHandle(in_write);
    CloseHandle(out_read);
    throw error;
  }
  CloseHandle(info.hThread);
  // The process handle and both remaining pipe ends now belong to the returned object, which
  // closes them.
  return std::make_shared<WinProcess>(info.hProcess, in_write, out_read);
}

}  // namespace vantor::app
