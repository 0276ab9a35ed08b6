#include "recording/analysis_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/platform/spawn_posix.h"

extern char** environ;

namespace vantor::recording::analysis {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left > 60000 ? 60000 : left);
}

// Kills the child and reaps it, so that no zombie stays behind.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::string> run_for_output(const std::vector<std::string>& arguments,
                                          const std::filesystem::path& working_folder,
                                          std::chrono::milliseconds time_limit,
                                          std::size_t max_output_bytes) {
  if (arguments.empty()) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + time_limit;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  // dup2 clears close-on-exec on the child's standard output only; every
  // other descriptor of ours (both pipe ends included) closes on exec.
  // The pipe goes to standard output first, so that opening the null device
  // on 0 or 2 cannot close it even when the pipe itself got one of those numbers.
  common::posix::SpawnActions actions;
  if (!actions.dup2(write_end.get(), 1) || !actions.open(0, "/dev/null", O_RDONLY) ||
      !actions.open(2, "/dev/null", O_WRONLY) || !actions.chdir(working_folder.c_str()))
    return std::nullopt;
  const common::posix::ArgumentVector argv(arguments);

  pid_t pid = 0;
  // posix_spawnp reports a failed chdir or exec as its result (glibc).
  if (posix_spawnp(&pid, arguments[0].c_str(), actions.get(), nullptr, argv.get(), environ) != 0)
    return std::nullopt;
  write_end.reset();

  std::string output;
  char buffer[4096];
  for (;;) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {  // time limit reached (or poll failed)
      kill_and_reap(pid);
      return std::nullopt;
    }
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output (or a read failure: stop reading)
    const std::size_t room = max_output_bytes - std::min(max_output_bytes, output.size());
    output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }

  // The output is closed; the program may still run for a while.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    const timespec pause{0, 2'000'000};  // 2 ms
    ::nanosleep(&pause, nullptr);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace vantor::recording::analysis
