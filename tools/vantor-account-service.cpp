// vantor-account-service: the recorder's account service, as the local
// library of one machine (`serve --data`) or as a team server on PostgreSQL
// (`serve --config`, with `work --config` processes analysing the uploads).
#include "common/errors.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "service/account_service.h"
#include "service/accounts.h"
#include "service/analysis_jobs.h"
#include "service/sqlite_store.h"
#include "service/team_config.h"
#include "settings/settings.h"
#include "tools/parse_arguments.h"

#ifdef VANTOR_WITH_POSTGRESQL
#include "service/postgres/postgres_store.h"
#endif

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace {

namespace svc = vantor::service;

// Parses one subcommand and either does a single job on the account store or runs until told to
// stop. The account, sharing and listing commands open a store through open_store, make their
// calls, print the result and return. The worker and the server first block the stop signals, then
// start their threads, and the main thread waits in wait_for_stop until it can shut them down in
// order. g_stop carries the stop request between threads. Failures are thrown as exceptions and
// end in one handler in main, which prints the message and gives exit status 1.
constexpr const char* kAbout =
    "Vantor account service: the recorder's sign-in and race upload APIs with an analysis\n"
    "page for every upload. Uploads are limited to 8 GiB by default.\n"
    "\n"
    "The local library of one machine (plain HTTP on 127.0.0.1 only, SQLite in the data folder):\n"
    "  serve --data DIR [--port N] [--exit-with-stdin]\n"
    "                                 serve until Ctrl+C (or until standard input ends);\n"
    "                                 prints the recorder API base URL as one line on\n"
    "                                 standard output once it accepts requests\n"
    "The team server (PostgreSQL and a storage folder, see docs/team-server.md):\n"
    "  serve --config FILE            serve where the configuration says\n"
    "  work --config FILE             analyse uploaded races (run any number)\n"
    "Accounts (--data DIR or --config FILE); passwords are read from standard input\n"
    "(one line, hidden on a terminal) or --password-file, never from the command line:\n"
    "  add-user EMAIL, reset-password EMAIL, disable-user EMAIL [--enable],\n"
    "  share EMAIL --with COACH [--stop] (the coach's account sees EMAIL's races),\n"
    "  list-accounts, list-races [--owner EMAIL], demo-account [--email EMAIL]";

// Reads the password: from `file` when given (its first line), else one line
// of standard input, without echo when it is a terminal.
std::string read_password(const std::string& file) {
  std::string line;
  if (!file.empty()) {
    std::ifstream in(vantor::common::platform::utf8_to_path(file), std::ios::binary);
    if (!in) throw vantor::common::ValidationError("Cannot read the password file: " + file);
    // Only the first line counts. An empty file gives an empty string, which is returned as it is;
    // only standard input treats a missing line as an error here.
    std::getline(in, line);
  } else {
#ifndef _WIN32
    bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
      // The prompt goes to standard error, so standard output holds nothing but the command's
      // result.
      std::cerr << "Password: " << std::flush;
      tcgetattr(STDIN_FILENO, &saved);
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // With ECHO off the typed characters stay hidden, while ECHONL still shows the Enter key's
      // line end, so the next output starts on a line of its own.
      quiet.c_lflag |= ECHONL;
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    // Restored before the result is looked at, so the terminal echoes again even when the read
    // failed and the function is about to throw.
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#else
    bool ok = static_cast<bool>(std::getline(std::cin, line));
#endif
    if (!ok) throw vantor::common::ValidationError("No password on standard input");
  }
  // getline removes only the line feed. A file with Windows line ends, read in binary, gives
  // "secret\r" for "secret", and the extra character would become part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Written by the console handler, the standard input watcher and main, and read by the worker's
// thread and the Windows wait loop, hence atomic.
std::atomic<bool> g_stop{false};

#ifdef _WIN32
// Windows calls this on a thread of its own. Returning TRUE marks the event as handled, so that
// Ctrl+C does not reach the default handler, which would end the process before an orderly stop.
BOOL WINAPI on_console(DWORD) {
  g_stop = true;
  return TRUE;
}
#endif

// Blocks until a stop is asked for: SIGINT, SIGTERM or SIGHUP (Linux),
// Ctrl+C or the console's close (Windows), or, with `stdin_ends`, the end of
// standard input.
void wait_for_stop(bool stdin_ends) {
  if (stdin_ends) {
    // The watcher is detached because its read may still be blocked when the process stops for
    // another reason. It captures nothing and touches only g_stop, so it can outlive this call.
    std::thread([] {
      char buffer[256];
#ifndef _WIN32
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero bytes is the end of input. An interrupted read is tried again, and other errors
        // count as the end too. Whatever arrives is thrown away.
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
#else
      HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
      DWORD n = 0;
      // ends on a failed read as well as on zero bytes, since a pipe whose writer has closed makes
      // ReadFile fail.
      while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      }
#endif
      // The flag is enough on Windows, where the wait loop polls it. On Linux the main thread
      // sleeps in sigwait and would not notice it, so the process also sends itself SIGTERM.
      g_stop = true;
#ifndef _WIN32
      ::kill(::getpid(), SIGTERM);
#endif
    }).detach();
  }
#ifndef _WIN32
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  int received = 0;
  // sigwait needs these signals blocked already, so block_stop_signals must have run before. A
  // signal that came in between stays pending and is taken here at once. Which one it was makes no
  // difference.
  sigwait(&stop_signals, &received);
#else
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
}

// Call this before starting any thread: a new thread inherits the signal mask of the one that
// creates it. A thread started earlier would still have the signals unblocked, and one delivered
// there would end the process by its default action. The set must match the one in wait_for_stop.
void block_stop_signals() {
#ifndef _WIN32
  // Signals are taken by the main thread alone (sigwait), so the service's
  // threads never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#else
  SetConsoleCtrlHandler(on_console, TRUE);
#endif
}

// The store of --data DIR or --config FILE.
std::unique_ptr<svc::Store> open_store(const std::string& data_dir, const std::string& config_file,
                                       svc::TeamConfig* config_out = nullptr) {
  if (!data_dir.empty() && !config_file.empty()) {
    throw vantor::common::ValidationError("Give either --data or --config, not both");
  }
  // Returns without touching config_out, which is filled only from a configuration file.
  if (!data_dir.empty()) return svc::open_sqlite_store(vantor::common::platform::utf8_to_path(data_dir));
  if (config_file.empty()) throw vantor::common::ValidationError("Give --data DIR or --config FILE");
  svc::TeamConfig config = svc::read_team_config(vantor::common::platform::utf8_to_path(config_file));
  // Copied out before the database is opened, since the caller needs the storage, address and
  // worker settings besides the store.
  if (config_out) *config_out = config;
#ifdef VANTOR_WITH_POSTGRESQL
  // The database password is fetched by its own call and is not passed on with the rest of the
  // settings.
  return svc::open_postgres_store(config.database, svc::read_database_password(config));
#else
  throw vantor::common::ValidationError("This build has the local library only (no PostgreSQL)");
#endif
}

// The process number keeps workers on one machine apart, for instance "race-host:4121" and
// "race-host:4122". On Windows the first part is the fixed word "worker".
std::string worker_name() {
  char host[256] = "worker";
#ifndef _WIN32
  // The array starts out filled with zeros and its last byte is never offered, so a host name cut
  // short still ends in a zero.
  gethostname(host, sizeof host - 1);
  return std::string(host) + ":" + std::to_string(::getpid());
#else
  return std::string(host) + ":" + std::to_string(GetCurrentProcessId());
#endif
}

}  // namespace

// Order matters here: the options are bound to local variables, parsing fills them, the choice of
// store is checked, and only then is a command run. Exit status 2 means that the choice of store
// was wrong, 1 that the command failed.
int main(int argc, char** argv) {
  CLI::App app{kAbout, "vantor-account-service"};
  app.require_subcommand(1);

  svc::ServiceOptions options;
  std::string data_dir;
  // Several subcommands bind the same variables. That works because exactly one subcommand is
  // accepted per run.
  std::string config_file;
  bool exit_with_stdin = false;
  CLI::App* serve = app.add_subcommand("serve", "Serve the local library (--data) or a team server (--config)");
  serve->add_option("--data", data_dir, "Local library: data folder (accounts, packages, analyses)");
  serve->add_option("--config", config_file, "Team server: configuration file");
  serve->add_option("--port", options.port, "Local library: port on 127.0.0.1; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  serve->add_option("--bind", options.host, "Local library: listen address; only 127.0.0.1 is accepted");
  serve->add_option("--max-upload-bytes", options.max_upload_bytes, "Largest upload accepted")
      ->check(CLI::PositiveNumber);
  serve->add_flag("--log", options.log_requests, "Log method, path and status of each request");
  serve->add_flag("--exit-with-stdin", exit_with_stdin, "Stop when standard input reaches its end");

  CLI::App* work = app.add_subcommand("work", "Team server: analyse uploaded races until stopped");
  work->add_option("--config", config_file, "Configuration file")->required();
  bool work_log = false;
  work->add_flag("--log", work_log, "Log each job taken and finished");

  std::string email;
  std::string password_file;
  bool replace = false;
  bool enable = false;
  std::string owner;
  // Keeps the service's default unless the test option is given. The empty group name on that
  // option hides it from the help text.
  unsigned iterations = svc::kDefaultHashIterations;
  // Neither option is marked as required, because either will do. The check after parsing demands
  // exactly one.
  auto store_options = [&](CLI::App* sub) {
    sub->add_option("--data", data_dir, "Local library: data folder");
    sub->add_option("--config", config_file, "Team server: configuration file");
  };
  CLI::App* add_user = app.add_subcommand("add-user", "Add an account (password from standard input)");
  store_options(add_user);
  add_user->add_option("email", email, "E-mail address of the account")->required();
  add_user->add_option("--password-file", password_file, "Read the password from this file instead");
  add_user->add_flag("--replace", replace, "Set a new password for an existing account");
  add_user->add_option("--hash-iterations", iterations, "PBKDF2 rounds (tests only)")->group("");

  CLI::App* reset = app.add_subcommand("reset-password", "Set a new password (from standard input)");
  store_options(reset);
  reset->add_option("email", email, "E-mail address of the account")->required();
  reset->add_option("--password-file", password_file, "Read the password from this file instead");
  reset->add_option("--hash-iterations", iterations, "PBKDF2 rounds (tests only)")->group("");

  CLI::App* disable = app.add_subcommand("disable-user", "Disable an account (its sessions end)");
  store_options(disable);
  disable->add_option("email", email, "E-mail address of the account")->required();
  disable->add_flag("--enable", enable, "Enable the account again");

  CLI::App* list_accounts = app.add_subcommand("list-accounts", "List the accounts");
  store_options(list_accounts);
  CLI::App* list_races = app.add_subcommand("list-races", "List the races and their analysis state");
  store_options(list_races);
  list_races->add_option("--owner", owner, "Only this account's races");

  std::string coach;
  bool stop_sharing = false;
  CLI::App* share = app.add_subcommand("share", "Let a coach's account see this account's races");
  store_options(share);
  share->add_option("email", email, "E-mail address of the racer's account")->required();
  share->add_option("--with", coach, "E-mail address of the coach's account")->required();
  share->add_flag("--stop", stop_sharing, "Stop sharing");

  std::string demo_email = "demo@vantor.local";
  CLI::App* demo = app.add_subcommand("demo-account", "Add or reset the demo account");
  // The demo account exists only in a local library, so there is no --config here and config_file
  // stays empty for open_store.
  demo->add_option("--data", data_dir, "Data folder")->required();
  demo->add_option("--email", demo_email, "Address of the demo account");
  demo->add_option("--password-file", password_file, "Read the password from this file instead");

  // A value means that parsing has settled the run and main must end with that status; without one
  // the chosen command goes on.
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;

  const bool store_command = *add_user || *reset || *disable || *list_accounts || *list_races || *share;
  // The two sides are equal when both options are missing or both are given, and each is a
  // mistake. With only --data it compares false with true and passes. The work and demo-account
  // commands are left out because their one option is already required.
  if ((*serve || store_command) && data_dir.empty() == config_file.empty()) {
    std::cerr << "vantor-account-service: give --data DIR (local library) or --config FILE (team server)\n"
              << "Run with --help for more information." << std::endl;
    return 2;
  }

  try {
    if (*add_user || *demo || *reset || *disable) {
      // Opened before the password is read, so a wrong folder or configuration fails before anyone
      // is asked to type.
      std::unique_ptr<svc::Store> store = open_store(data_dir, config_file);
      svc::AccountStore accounts(*store);
      if (*disable) {
        // The store takes the disabled state, the opposite of the flag: plain disable-user passes
        // true, and --enable passes false.
        accounts.set_disabled(email, !enable);
        std::cout << (enable ? "Account enabled: " : "Account disabled: ") << email << std::endl;
        return 0;
      }
      std::string password = read_password(password_file);
      if (*demo) {
        // The true stands for replace, so running the command again sets a new password instead of
        // failing on the existing account.
        accounts.add_user(demo_email, password, true);
        std::cout << "Demo account ready: " << demo_email << std::endl;
      } else if (*reset) {
        accounts.reset_password(email, password, iterations);
        std::cout << "Password set: " << email << std::endl;
      } else {
        accounts.add_user(email, password, replace, iterations);
        std::cout << "Account ready: " << email << std::endl;
      }
      return 0;
    }
    if (*share) {
      std::unique_ptr<svc::Store> store = open_store(data_dir, config_file);
      // Sharing goes straight to the store and not through AccountStore, so both addresses are
      // brought to their normal form here.
      const std::string owner_email = vantor::settings::normalize_email(email);
      const std::string coach_email = vantor::settings::normalize_email(coach);
      if (stop_sharing) {
        // False means there was no such sharing to end, which is reported as an error and not
        // passed over.
        if (!store->unshare(owner_email, coach_email)) {
          throw vantor::common::ValidationError(owner_email + " does not share with " + coach_email);
        }
        std::cout << owner_email << " no longer shares with " << coach_email << std::endl;
      } else {
        // One false result covers a missing account as well as sharing with oneself, so the
        // message names both conditions and both addresses.
        if (!store->share(owner_email, coach_email)) {
          throw vantor::common::ValidationError("Both accounts must exist and differ: " + owner_email + ", " +
                                                coach_email);
        }
        std::cout << owner_email << " shares races with " << coach_email << std::endl;
      }
      return 0;
    }
    if (*list_accounts) {
      std::unique_ptr<svc::Store> store = open_store(data_dir, config_file);
      for (const svc::AccountListing& a : store->accounts()) {
        std::cout << a.account.email << "\t" << (a.account.disabled ? "disabled" : "enabled") << "\t"
                  << a.races << " races\t" << a.account.created_at << "\n";
      }
      return 0;
    }
    if (*list_races) {
      std::unique_ptr<svc::Store> store = open_store(data_dir, config_file);
      for (const svc::StoredRace& r : store->races(owner)) {
        std::cout << r.id << "\t" << r.owner << "\t" << r.status << "\t" << r.received_at << "\t"
                  << r.package_bytes << " bytes\t" << r.attempts << " attempts";
        // The error is an extra last column, so a row has six fields separated by tabs, or seven
        // when the race has an error.
        if (!r.error.empty()) std::cout << "\t" << r.error;
        std::cout << "\n";
      }
      return 0;
    }
    if (*work) {
      svc::TeamConfig config;
      // The empty data folder makes open_store take the configuration file, which also fills
      // config for the worker settings below.
      std::unique_ptr<svc::Store> store = open_store("", config_file, &config);
      svc::WorkerOptions worker;
      worker.storage = config.storage;
      worker.name = worker_name();
      worker.lease_seconds = config.worker_lease_seconds;
      worker.idle_wait = config.worker_idle;
      worker.log = work_log || config.log_requests;
      // Has to come before the runner thread is created, so that it inherits the blocked signals.
      block_stop_signals();
      std::cerr << "Vantor analysis worker " << worker.name << std::endl;
      // The thread uses store and worker by reference. Both must stay alive until the join below.
      std::thread runner([&] { svc::run_worker(*store, worker, g_stop); });
      wait_for_stop(false);
      std::cerr << "Stopping after the job under way." << std::endl;
      // On Linux a signal only wakes the main thread, so this line is what tells run_worker to
      // stop. The join then waits for it to return.
      g_stop = true;
      runner.join();
      return 0;
    }

    // Declared outside the branch and before the service, because options holds a plain pointer to
    // it. It must outlive the service.
    std::unique_ptr<svc::Store> team_store;
    if (!config_file.empty()) {
      if (!data_dir.empty()) throw vantor::common::ValidationError("Give either --data or --config, not both");
      svc::TeamConfig config;
      team_store = open_store("", config_file, &config);
      options.store = team_store.get();
      options.storage = config.storage;
      // From here the file's values take the place of those set on the command line, so --port,
      // --bind and --max-upload-bytes count only for the local library. Logging is the exception:
      // either side can turn it on.
      options.host = config.host;
      options.port = config.port;
      options.tls_certificate = config.tls_certificate;
      options.tls_key = config.tls_key;
      options.behind_proxy = config.behind_proxy;
      options.trusted_proxy = config.trusted_proxy;
      options.max_upload_bytes = config.max_upload_bytes;
      options.connection_threads = config.max_connections;
      options.session_lifetime = config.session_lifetime;
      options.failed_logins_allowed = config.login_failures_per_account;
      options.failed_logins_per_address = config.login_failures_per_address;
      options.login_window = config.login_window;
      options.log_requests = options.log_requests || config.log_requests;
    } else if (data_dir.empty()) {
      throw vantor::common::ValidationError("Give --data DIR (local library) or --config FILE (team server)");
    } else {
      options.data_dir = vantor::common::platform::utf8_to_path(data_dir);
    }
    // Done before the service is created, so threads it starts have the stop signals blocked.
    block_stop_signals();
    auto service = std::make_unique<svc::AccountService>(options);
    if (team_store) {
      std::cerr << "Vantor team server on " << service->origin() << std::endl;
    } else {
      std::cerr << "Vantor local library for this machine only, on " << service->origin()
                << " (plain HTTP on loopback); data in " << data_dir << ". Ctrl+C stops it." << std::endl;
    }
    // The only line on standard output, flushed at once, so a program that started the service can
    // read the address from a pipe. With --port 0 this is how it learns which port was picked.
    // Messages for people go to standard error.
    std::cout << service->base_url() << std::endl;
    wait_for_stop(exit_with_stdin);
    std::cerr << "Stopping." << std::endl;
    // Requests are stopped first, and only then is it asked whether an analysis is still running.
    service->stop_serving();
    if (service->analysing()) {
      // The analysis under way is not waited for: its race stays in the
      // store as being processed and is analysed again at the next start.
      std::cerr << "The analysis under way resumes at the next start." << std::endl;
      // _Exit runs no destructors and need not flush buffers, so the output is flushed by hand
      // first. Returning normally would destroy the service while its analysis is still running.
      // Status 0 makes this an ordinary stop.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    // Destroyed explicitly while team_store still exists, since the service was given a pointer to
    // that store.
    service.reset();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vantor-account-service: " << e.what() << std::endl;
    return 1;
  }
}
