// A private PostgreSQL server for the team server's tests: initdb and
// pg_ctl of the installed postgresql package, a data folder and a socket
// folder of its own, no TCP port at all (listen_addresses empty), trust
// authentication for its one superuser. Run as root, the server runs as the
// `postgres` user (PostgreSQL refuses root); otherwise as the test's user.
#pragma once

#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor::service::testing {

// Runs `argv` and waits; its exit status (-1 when killed by a signal). With
// `as` set, the child takes that user id and group before exec.
struct RunAs {
  uid_t uid;
  gid_t gid;
};

inline int run_program(std::vector<std::string> argv, const std::optional<RunAs>& as = std::nullopt) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (as) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(126);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int w = 0;
  ::waitpid(pid, &w, 0);
  return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
}

class PgCluster {
 public:
  PgCluster() {
    char name[] = "/tmp/vantor-pg-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
    root_ = name;
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("postgres");
      if (!user) user = ::getpwnam("nobody");
      if (!user) throw std::runtime_error("no unprivileged user for PostgreSQL");
      owner_ = RunAs{user->pw_uid, user->pw_gid};
      if (::chown(root_.c_str(), owner_->uid, owner_->gid) != 0) throw std::runtime_error("chown");
    }
    ::chmod(root_.c_str(), 0755);
    const std::string bin = VANTOR_PG_BIN;
    if (run_program({bin + "/initdb", "-D", (root_ / "data").string(), "-U", "vantor", "--auth=trust", "-E",
                     "UTF8", "--no-sync", "--no-instructions"},
                    owner_) != 0) {
      throw std::runtime_error("initdb failed");
    }
    start();
  }
  ~PgCluster() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  void start() {
    const std::string bin = VANTOR_PG_BIN;
    if (run_program({bin + "/pg_ctl", "-D", (root_ / "data").string(), "-l", (root_ / "server.log").string(),
                     "-w", "-t", "60", "-o",
                     "-k " + root_.string() + " -p 5432 -c listen_addresses= -c fsync=off", "start"},
                    owner_) != 0) {
      throw std::runtime_error("pg_ctl start failed; see " + (root_ / "server.log").string());
    }
    running_ = true;
  }
  void stop() {
    if (!running_) return;
    const std::string bin = VANTOR_PG_BIN;
    run_program({bin + "/pg_ctl", "-D", (root_ / "data").string(), "-m", "fast", "-w", "stop"}, owner_);
    running_ = false;
  }

  std::string conninfo(const std::string& db) const {
    return "host=" + root_.string() + " port=5432 user=vantor dbname=" + db;
  }

  // A new, empty database; its connection string.
  std::string create_database() {
    const std::string name = "t" + std::to_string(++databases_);
    PGconn* c = PQconnectdb(conninfo("postgres").c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::string e = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error(e);
    }
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error("CREATE DATABASE failed");
    return conninfo(name);
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<RunAs> owner_;
  bool running_ = false;
  int databases_ = 0;
};

}  // namespace vantor::service::testing
