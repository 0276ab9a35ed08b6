// Runs a built console program for the tool tests: no shell, standard output
// and error captured, exit status returned.
#pragma once

#include "common/files.h"
#include "common/uuid.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantor::tools::testing {

struct ToolRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// In a forked child: standard input from /dev/null, standard output to the
// file `out`, standard error to `err_fd`, then runs `program` in `cwd` (the
// current folder when empty). Never returns.
[[noreturn]] inline void exec_tool_child(const std::string& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd, const std::filesystem::path& out,
                                         int err_fd) {
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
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

// Runs `program` with `args` in `cwd` (the current folder when empty);
// `scratch` is a folder for the captured output files.
inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& scratch, const std::filesystem::path& cwd = {}) {
  const std::string id = common::random_uuid_hex();
  const std::filesystem::path out = scratch / ("stdout-" + id);
  const std::filesystem::path err = scratch / ("stderr-" + id);
  pid_t pid = ::fork();
  if (pid == 0) {
    exec_tool_child(program, args, cwd, out, ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  }
  ToolRun result;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = common::read_file(out);
  result.err = common::read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

}  // namespace vantor::tools::testing
