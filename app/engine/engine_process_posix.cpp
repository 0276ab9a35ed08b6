// Child processes on Linux: posix_spawn with pipes.
#include "app/engine/engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <time.h>

#include "common/errors.h"
#include "common/platform/spawn_posix.h"

extern char** environ;

namespace vantor::app {
namespace {

// Writes all of `data` to `fd` without letting a closed pipe raise SIGPIPE:
// the signal is blocked on this thread for the write and a pending one is
// taken away before it is unblocked. Returns 0 or the errno value.
int write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  // This must be asked before the signal is blocked and the write is made: a SIGPIPE already
  // pending was not caused by this write and has to be left for whoever it belongs to.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int error = 0;
  std::size_t done = 0;
  while (done < data.size()) {
    // A pipe may accept only part of the data, so the loop goes on from `done` until everything is
    // written.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == EPIPE && !was_pending) {
    // The zero timeout makes this a poll: it removes the signal raised by the failed write if
    // there is one, and otherwise returns at once.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return error;
}

// Owns the parent's pipe ends and the duty to reap the child. An input_ of -1 means closed. Once
// reaped_ is set, pid_ must not be used any more, because the system may give the number to
// another process.
class PosixProcess final : public EngineProcess {
 public:
  PosixProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

  ~PosixProcess() override {
    close_input();
    if (output_ >= 0) ::close(output_);
    if (!reaped_.load()) {
      int status = 0;
      // WNOHANG keeps destruction from blocking: an exit status is collected only if the child has
      // already ended.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    }
  }

  void write_line(std::string_view line) override {
    // Holding the lock for the whole write keeps close_input() from closing the descriptor midway,
    // after which its number could be reused for another file.
    std::lock_guard lock(input_mutex_);
    if (input_ < 0) throw common::IoError("[Errno 32] Broken pipe", std::make_error_code(std::errc::broken_pipe));
    if (int error = write_without_sigpipe(input_, line); error != 0)
      throw common::IoError(std::string("[Errno ") + std::to_string(error) + "] " + std::strerror(error),
                            std::error_code(error, std::generic_category()));
  }

  void close_input() noexcept override {
    std::lock_guard lock(input_mutex_);
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(output_, buffer, size);
      // Zero is the end of the output. It comes when the last copy of the write end is closed, so
      // a grandchild that inherited it can delay it beyond the child's own end.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      int error = errno;
      throw common::IoError(std::string("[Errno ") + std::to_string(error) + "] " + std::strerror(error),
                            std::error_code(error, std::generic_category()));
    }
  }

  int wait() override {
    // A child can be reaped only once, so later calls return the stored code. exit_code_ is set
    // before reaped_ on each path, so whoever sees reaped_ as true also sees the final code. A
    // child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    if (reaped_.load()) return exit_code_;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      // Reaped elsewhere (should not happen): report an unknown end.
      exit_code_ = -1;
      reaped_ = true;
      return exit_code_;
    }
    if (WIFEXITED(status))
      exit_code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      exit_code_ = 128 + WTERMSIG(status);
    else
      exit_code_ = -1;
    reaped_ = true;
    return exit_code_;
  }

  bool has_exited() noexcept override {
    if (reaped_.load()) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child for wait() to reap.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
      return errno == ECHILD;
    // With WNOHANG the call also succeeds while the child is running and then leaves si_pid at
    // zero, so only a matching pid means that it has ended.
    return info.si_pid == pid_;
  }

  void kill() noexcept override {
    if (!reaped_.load()) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::mutex input_mutex_;
  int input_;
  int output_;
  std::atomic<bool> reaped_{false};
  int exit_code_ = -1;
};

// Closes whatever descriptors it still holds on return or exception; -1 marks one that was never
// opened or has been handed over.
struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

std::shared_ptr<EngineProcess> EngineProcess::start(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& working_folder,
                                                    const EnvironmentOverrides& environment) {
  // Close-on-exec keeps the original descriptors out of the child, and out of children started on
  // other threads; the dup2 copies on 0, 1 and 2 do not carry the flag. Otherwise the child would
  // hold the write end of its own input and never see it end.
  Fds in, out;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0)
    throw common::IoError::from_errno(errno, program.string());

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    // Inherited entries with an overridden key are dropped, so that no key appears twice: an
    // override of PATH with "/x" removes "PATH=/usr/bin", and "PATH=/x" is added below.
    if (!environment.count(key)) env_text.emplace_back(entry);
  }
  for (const auto& [key, value] : environment) env_text.push_back(key + "=" + value);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  const common::posix::ArgumentVector argv(argv_text);
  const common::posix::ArgumentVector envp(env_text);

  common::posix::SpawnActions actions;
  if (!actions.dup2(in.fd[0], 0) || !actions.dup2(out.fd[1], 1) || !actions.dup2(out.fd[1], 2) ||
      !actions.chdir(working_folder.c_str()))
    throw common::IoError::from_errno(ENOMEM, program.string());

  // The child starts with default signal handling and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  const common::posix::SpawnAttributes attributes(defaults);
  if (!attributes.ok()) throw common::IoError::from_errno(ENOMEM, program.string());

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.get(), envp.get());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw common::IoError::from_errno(rc, program.string());

  auto process = std::make_shared<PosixProcess>(pid, in.fd[1], out.fd[0]);
  // The process object owns these two ends now, and -1 stops Fds from closing them too. The
  // child's ends stay with Fds and close on return, which read() needs in order to see the end of
  // the output.
  in.fd[1] = -1;
  out.fd[0] = -1;
  return process;
}

}  // namespace vantor::app
