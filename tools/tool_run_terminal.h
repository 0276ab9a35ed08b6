// Runs a built console program with its standard error on a pseudo-terminal
// (standard output still to a file), for the tests of what the tools show
// only on a terminal.
#pragma once

#include "common/files.h"
#include "common/uuid.h"
#include "tools/tool_run.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace vantor::tools::testing {

// Like run_tool, but `err` holds what the program wrote to the terminal that
// was its standard error. Returns status -1 when no terminal could be made.
inline ToolRun run_tool_on_terminal(const std::string& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& scratch, const std::filesystem::path& cwd = {}) {
  ToolRun result;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  const std::filesystem::path out = scratch / ("stdout-" + common::random_uuid_hex());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    exec_tool_child(program, args, cwd, out, slave);
  }
  ::close(slave);
  // Read until the last holder of the terminal's other end has closed it.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      result.err.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has exited
    }
  }
  ::close(master);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = common::read_file(out);
  std::filesystem::remove(out);
  return result;
}

}  // namespace vantor::tools::testing
