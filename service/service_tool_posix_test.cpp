// The vantor-account-service program: accounts made on its command line,
// the ready line, sign-in through the account client, a clean stop.
#include "account/access.h"
#include "account/access_error.h"
#include "account/testing/test_home.h"
#include "capture/test_captures.h"
#include "common/files.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using capture::testing::TempDir;

// A running program with pipes to its standard input, output and error.
class Process {
 public:
  // Opens three pipes and forks. The child puts its ends on descriptors 0, 1 and 2 and becomes the
  // program; the parent keeps the opposite ends, so in_ is written while out_ and err_ are read.
  explicit Process(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The originals go once they are duplicated. If the child kept in[1], it would hold a write
      // end of its own standard input and would never see that input end, even after
      // close_stdin().
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      std::string program = VANTOR_TOOL_VANTOR_ACCOUNT_SERVICE;
      // These pointers refer into program and args, which stay alive until execv replaces the
      // process. The list has to end with a null pointer.
      std::vector<char*> argv{program.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    // A status_ of -2 means wait() has not reaped the child yet. Once it has, the pid may belong
    // to another process and must not be signalled.
    if (pid_ > 0 && status_ == -2) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void write_stdin(const std::string& text) {
    (void)!::write(in_, text.data(), text.size());
  }
  void close_stdin() {
    ::close(in_);
    // Marks the descriptor as closed so that the destructor does not close the same number again.
    in_ = -1;
  }
  // One line of standard output, waiting at most `limit`; empty at the end
  // or on time-out.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The deadline is fixed once, so output that arrives in pieces without a newline cannot
    // stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Looks in the buffer before polling, because one read can bring several lines. With
      // "a\nb\n" buffered, this call returns "a" and the next returns "b" without touching the
      // pipe.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // At the end of output, an unfinished line stays in buffer_, where rest_of_stdout() still
      // finds it.
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits for the exit; returns the exit status (-1 when killed by a signal).
  int wait() {
    int w = 0;
    ::waitpid(pid_, &w, 0);
    // Either result replaces the -2, which tells the destructor that nothing is left to kill or
    // reap.
    status_ = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return status_;
  }
  // Reads until every write end of the pipe is closed, so on a running program it blocks until
  // that program exits or closes the stream.
  std::string drain(int fd) {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }
  // Text that read_line() took from the pipe but did not return comes first, which keeps the
  // output in order.
  std::string rest_of_stdout() { return buffer_ + drain(out_); }
  std::string stderr_text() { return drain(err_); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  // -2 until wait() has run, then 0 to 255 for a normal exit or -1 for a death by signal.
  int status_ = -2;
  std::string buffer_;
};

struct ToolResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the program to its end. Standard input is closed before any reading, so a program that
// reads to the end of its input can go on. Output is drained before the wait, since a program
// blocked on a full output pipe would not exit.
ToolResult run(std::vector<std::string> args, const std::string& input = "") {
  Process p(std::move(args));
  p.write_stdin(input);
  p.close_stdin();
  ToolResult r;
  r.out = p.rest_of_stdout();
  r.err = p.stderr_text();
  r.status = p.wait();
  return r;
}

TEST(AccountServiceTool, HelpNamesBothWaysToRunAndWherePasswordsComeFrom) {
  ToolResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("one machine (plain HTTP on 127.0.0.1 only"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("serve --config FILE"), std::string::npos);
  EXPECT_NE(r.out.find("never from the command line"), std::string::npos);
  EXPECT_NE(r.out.find("8 GiB"), std::string::npos);
}

// Status 2 is for a malformed command line; the other tests expect 1 when a well-formed command is
// refused.
TEST(AccountServiceTool, UsageErrorsEndWithStatusTwo) {
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"serve"}).status, 2);  // neither --data nor --config
  EXPECT_EQ(run({"serve", "--data", "x", "--config", "y"}).status, 2);
  EXPECT_EQ(run({"list-races"}).status, 2);
  EXPECT_EQ(run({"add-user", "--data", "x"}).status, 2);  // no address
  // 70000 is above 65535, the highest TCP port.
  EXPECT_EQ(run({"serve", "--data", "x", "--port", "70000"}).status, 2);
}

TEST(AccountServiceTool, AddsAnAccountWithThePasswordFromStandardInput) {
  TempDir temp;
  const std::string data = (temp.path() / "data").string();
  ToolResult added = run({"add-user", "--data", data, "Rider@Example.com", "--hash-iterations", "1000"},
                  "correct horse\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Account ready: Rider@Example.com\n");
  const std::string stored = common::read_file(temp.path() / "data" / "library.sqlite3");
  // The password must not appear as plain text in the database file.
  EXPECT_EQ(stored.find("correct horse"), std::string::npos);
  ToolResult listed = run({"list-accounts", "--data", data});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("rider@example.com\tenabled\t0 races\t", 0), 0u) << listed.out;

  ToolResult disabled = run({"disable-user", "--data", data, "rider@example.com"});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_NE(run({"list-accounts", "--data", data}).out.find("\tdisabled\t"), std::string::npos);
  ToolResult reset = run({"reset-password", "--data", data, "nobody@example.com", "--hash-iterations", "1000"},
                         "new password\n");
  EXPECT_EQ(reset.status, 1);
  EXPECT_EQ(reset.err, "vantor-account-service: No such account: nobody@example.com\n");

  // The lower-case spelling collides with the account added in mixed case, so addresses are
  // compared without regard to case.
  ToolResult again = run({"add-user", "--data", data, "rider@example.com", "--hash-iterations", "1000"},
                  "another one\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vantor-account-service: Account already exists: rider@example.com\n");

  ToolResult no_password = run({"add-user", "--data", data, "new@example.com"}, "");
  EXPECT_EQ(no_password.status, 1);
  EXPECT_EQ(no_password.err, "vantor-account-service: No password on standard input\n");
}

TEST(AccountServiceTool, ServesUntilStoppedAndPrintsTheBaseUrlWhenReady) {
  account::testing::TestHome home;
  TempDir temp;
  const std::string data = (temp.path() / "data").string();
  const fs::path password_file = temp.write("password.txt", "demo password\n");
  ToolResult demo = run({"demo-account", "--data", data, "--password-file", password_file.string()});
  ASSERT_EQ(demo.status, 0) << demo.err;
  EXPECT_EQ(demo.out, "Demo account ready: demo@vantor.local\n");

  // Port 0 lets the system pick a free port, which the test learns from the ready line.
  Process service({"serve", "--data", data, "--port", "0"});
  const std::string base = service.read_line();
  // The prefix is 17 characters long, so a longer line has something after the colon. The length
  // check also keeps size() - 16 below from wrapping around.
  ASSERT_TRUE(base.rfind("http://127.0.0.1:", 0) == 0 && base.size() > 17) << base;
  EXPECT_EQ(base.substr(base.size() - 16), "/api/recorder/v1");

  account::Access access(base, std::chrono::seconds(10));
  // The file held a newline after the password, yet the login works without it.
  access.login("demo@vantor.local", "demo password");
  EXPECT_FALSE(access.read().value("session", "").empty());
  access.logout();

  service.signal(SIGTERM);
  // Exit status 0 shows an orderly stop; a process killed outright by SIGTERM would give -1 here.
  EXPECT_EQ(service.wait(), 0);
  EXPECT_NE(service.stderr_text().find("for this machine only"), std::string::npos);
}

// The window keeps the write end of the service's standard input; when the
// window ends, however it ends, the service ends with it.
TEST(AccountServiceTool, EndsWhenStandardInputEndsKeepingTheLibrary) {
  TempDir temp;
  const std::string data = (temp.path() / "data").string();
  Process service({"serve", "--data", data, "--port", "0", "--exit-with-stdin"});
  const std::string base = service.read_line();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  // Cuts the path off the base URL, leaving scheme, host and port for the client; the request
  // below gives the full path.
  httplib::Client c(base.substr(0, base.find("/api")));
  auto made = c.Post("/api/recorder/v1/create_account",
                     R"({"email": "first@example.com", "password": "long enough"})", "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200);
  // This closes the last write end of the pipe, so the service sees its input end without any
  // signal.
  service.close_stdin();
  EXPECT_EQ(service.wait(), 0);

  // A new process reads the same directory, so the account made over HTTP must have reached the
  // disk.
  ToolResult listed = run({"list-accounts", "--data", data});
  EXPECT_EQ(listed.out.rfind("first@example.com\tenabled", 0), 0u) << listed.out << listed.err;
}

TEST(AccountServiceTool, RefusesANetworkAddress) {
  TempDir temp;
  ToolResult r = run({"serve", "--data", temp.path().string(), "--bind", "0.0.0.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vantor-account-service: The account service listens only on 127.0.0.1\n");
  // Empty output means that no ready line was printed before the refusal.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vantor::service
