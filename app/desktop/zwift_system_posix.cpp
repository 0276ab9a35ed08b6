/*
 * Lists process names from a /proc-style folder, looks up folders named by environment variables
 * and starts a program that runs on independently of this one. start_program tries the file itself
 * first and turns to wine, found through PATH, when that try ends in ENOEXEC or EACCES. Both tries
 * go through spawn_detached, which returns an error number instead of throwing, so that the caller
 * can still choose between a second try and an exception. The functions keep no state between
 * calls.
 */
#include "app/desktop/zwift_system.h"

#include "app/base/path_text.h"
#include "common/errors.h"
#include "common/platform/spawn_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace vantor::app {

namespace fs = std::filesystem;

namespace {

// An empty text counts as no number, which is why it is ruled out before the loop.
bool all_digits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The whole content of a small file, nullopt when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// stat follows symbolic links, so a link to a program counts as one. The regular-file test is
// needed because X_OK also succeeds for a folder that may be searched.
bool executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Starts `arguments` in `working_folder` in a session of its own, with the
// standard streams on the null device and default signal handling; returns
// 0 or the error number of the failure. A thread of its own reaps the
// program when it ends, so that nothing waits for it and no zombie is left.
int spawn_detached(const std::vector<std::string>& arguments, const fs::path& working_folder) {
  common::posix::SpawnActions actions;
  if (!actions.open(0, "/dev/null", O_RDONLY) || !actions.open(1, "/dev/null", O_WRONLY) ||
      !actions.open(2, "/dev/null", O_WRONLY) || !actions.chdir(working_folder.c_str()))
    return ENOMEM;
  sigset_t all_signals;
  sigfillset(&all_signals);
  const common::posix::SpawnAttributes attributes(all_signals, POSIX_SPAWN_SETSID);
  if (!attributes.ok()) return ENOMEM;
  const common::posix::ArgumentVector argv(arguments);
  pid_t pid = 0;
  const int result = posix_spawn(&pid, arguments[0].c_str(), actions.get(), attributes.get(), argv.get(), environ);
  if (result != 0) return result;
  // The thread outlives this call, so it takes its own copy of pid. An interrupted wait is
  // repeated, otherwise the ended program would stay a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace

// One process can add two entries, and the same name twice: a `comm` of "wine" with a `cmdline` of
// "/usr/bin/wine" gives "wine" both times. Both sources are useful because Linux cuts `comm` to 15
// characters, while `cmdline` keeps the whole file name.
std::vector<std::string> process_names_in(const fs::path& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) throw common::IoError::from_errno(errno, proc_root.string());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    const fs::path process = proc_root / entry->d_name;
    if (std::optional<std::string> comm = read_small_file(process / "comm")) {
      while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
      if (!comm->empty()) names.push_back(std::move(*comm));
    }
    if (std::optional<std::string> cmdline = read_small_file(process / "cmdline")) {
      // The words of `cmdline` are separated by null characters; without one, the whole text is
      // the first word. "C:\Games\a.exe", a null and "-x" give "a.exe". Kernel threads have an
      // empty `cmdline` and so add nothing here.
      const std::string first = cmdline->substr(0, cmdline->find('\0'));
      const std::size_t cut = first.find_last_of("/\\");
      std::string file = cut == std::string::npos ? first : first.substr(cut + 1);
      if (!file.empty()) names.push_back(std::move(file));
    }
  }
  ::closedir(dir);
  return names;
}

std::optional<fs::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(std::string(folder)) / std::string(program);
      if (executable_file(candidate)) return candidate;
    }
    // The last folder has no colon after it, so the loop can end only after that folder was tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> PlatformZwiftSystem::environment_folder(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return path_from_utf8(value);
}

std::vector<std::string> PlatformZwiftSystem::running_process_names() {
  return process_names_in("/proc");
}

void PlatformZwiftSystem::start_program(const fs::path& program, const fs::path& working_folder) {
  // A file that is not an executable regular one is treated like a format this system cannot run,
  // so it goes on to wine. Without wine this is also the error that is thrown.
  int error = ENOEXEC;
  if (executable_file(program)) {
    error = spawn_detached({program.string()}, working_folder);
    if (error == 0) return;
  }
  // A Windows program that this system cannot run by itself goes through the
  // compatibility layer when it is installed.
  if (error == ENOEXEC || error == EACCES) {
    if (const std::optional<fs::path> wine = find_on_path("wine")) {
      // When wine is found but cannot be started, its error replaces the first one, though the
      // exception still names `program`.
      error = spawn_detached({wine->string(), program.string()}, working_folder);
      if (error == 0) return;
    }
  }
  throw common::IoError::from_errno(error, program.string());
}

ZwiftSystem& platform_zwift_system() {
  static PlatformZwiftSystem system;
  return system;
}

}  // namespace vantor::app
