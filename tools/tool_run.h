// Runs a built console program for the tool tests: no shell, standard output
// and error captured, exit status returned. Linux: fork and execv; Windows:
// CreateProcessW with the arguments quoted the way the C runtime splits them
// and UTF-16 throughout, so non-ASCII arguments arrive whole.
#pragma once

#include "common/files.h"
#include "common/uuid.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::tools::testing {

struct ToolRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

#ifndef _WIN32
// In a forked child: standard input from the file `in` (/dev/null when
// empty), standard output to the file `out`, standard error to `err_fd`, then
// runs `program` in `cwd` (the current folder when empty). Never returns.
[[noreturn]] inline void exec_tool_child(const std::string& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd, const std::filesystem::path& out,
                                         int err_fd, const std::filesystem::path& in = {}) {
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int i = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
  ::dup2(i, 0);
  ::dup2(o, 1);
  ::dup2(err_fd, 2);
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  std::vector<std::string> copy = args;
  std::string prog = program;
  std::vector<char*> argv{prog.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(prog.c_str(), argv.data());
  ::_exit(127);
}
#endif

#ifdef _WIN32
// One argument quoted for CommandLineToArgvW and the C runtime: backslashes
// are literal except before a quote.
inline std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

inline std::wstring wide_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).native();
}
#endif

// Runs `program` with `args` (UTF-8) in `cwd` (the current folder when
// empty); `scratch` is a folder for the captured output files. Standard input
// is `input` when given, else empty.
inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& scratch, const std::filesystem::path& cwd = {},
                        const std::optional<std::string>& input = std::nullopt) {
  const std::string id = common::random_uuid_hex();
  const std::filesystem::path out = scratch / ("stdout-" + id);
  const std::filesystem::path err = scratch / ("stderr-" + id);
  const std::filesystem::path in = scratch / ("stdin-" + id);
  common::write_new_file(in, input.value_or(""));
  ToolRun result;
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE hin = CreateFileW(in.c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE hout = CreateFileW(out.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE herr = CreateFileW(err.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
  const std::wstring exe = wide_utf8(program);
  std::wstring command = quote_argument(exe);
  for (const std::string& a : args) command += L" " + quote_argument(wide_utf8(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = hin;
  startup.hStdOutput = hout;
  startup.hStdError = herr;
  PROCESS_INFORMATION child{};
  const std::wstring folder = cwd.native();
  // No console for the child: all three standard handles are given, and under
  // Wine a console made for a child whose parent writes to a pipe sometimes
  // left the parent spinning in its wait.
  const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                                      nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &child);
  CloseHandle(hin);
  CloseHandle(hout);
  CloseHandle(herr);
  if (started) {
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(child.hProcess, &code)) result.status = static_cast<int>(code);
    CloseHandle(child.hProcess);
  }
#else
  pid_t pid = ::fork();
  if (pid == 0) {
    exec_tool_child(program, args, cwd, out, ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), in);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
#endif
  std::error_code ec;
  if (std::filesystem::exists(out, ec)) result.out = common::read_file(out);
  if (std::filesystem::exists(err, ec)) result.err = common::read_file(err);
  std::filesystem::remove(out, ec);
  std::filesystem::remove(err, ec);
  std::filesystem::remove(in, ec);
  return result;
}

// Removes a test folder a finished child ran in. Under Wine the child's
// hold on its working folder can outlast the wait for its end by a moment,
// and Windows refuses to remove a folder that is held: a few tries.
inline void remove_test_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove_all(dir);  // the last try reports what is wrong
}

}  // namespace vantor::tools::testing
