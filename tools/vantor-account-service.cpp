// vantor-account-service: a local account service for one machine, with the
// recorder API, the races API and an analysis of every uploaded package.
#include "common/errors.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "service/account_service.h"
#include "service/accounts.h"
#include "tools/parse_arguments.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#else
#include <atomic>
#include <chrono>
#include <thread>
#endif

namespace {

// CLI11 prints this text as the program's description in the help. It is fixed text: the limits
// and defaults it quotes are not taken from the options below, so a change to them has to be
// repeated here.
constexpr const char* kAbout =
    "Vantor local account service: the recorder's sign-in and race upload APIs with an\n"
    "analysis page for every upload, for ONE MACHINE ONLY. It listens on 127.0.0.1 in plain\n"
    "HTTP (never on a network address) and keeps accounts (salted password hashes) and\n"
    "uploaded packages in the data folder. Uploads are limited to 8 GiB by default.\n"
    "\n"
    "  serve --data DIR [--port N]    serve until Ctrl+C; prints the recorder API base URL\n"
    "                                 (the value for VANTOR_ACCOUNT_API) as one line on\n"
    "                                 standard output once it accepts requests\n"
    "  add-user --data DIR EMAIL      add an account; the password is read from standard\n"
    "                                 input (one line, hidden on a terminal) or --password-file\n"
    "  demo-account --data DIR        add or reset the demo account (default\n"
    "                                 demo@vantor.local), password as for add-user";

// Reads the password: from `file` when given (its first line), else one line
// of standard input, without echo when it is a terminal.
std::string read_password(const std::string& file) {
  std::string line;
  if (!file.empty()) {
    // Binary mode keeps line ends as they are on every platform; a carriage return left by a
    // Windows line end is removed at the end of this function.
    std::ifstream in(vantor::common::platform::utf8_to_path(file), std::ios::binary);
    if (!in) throw vantor::common::ValidationError("Cannot read the password file: " + file);
    std::getline(in, line);
  } else {
#ifndef _WIN32
    bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
      // The prompt goes to standard error so that standard output carries only the result line.
      std::cerr << "Password: " << std::flush;
      tcgetattr(STDIN_FILENO, &saved);
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // With ECHO off, ECHONL still echoes the line end, so the cursor moves to a new line after
      // the hidden password.
      quiet.c_lflag |= ECHONL;
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // The result is kept instead of thrown on at once, so that the terminal gets its echo back
    // before the error below leaves the function.
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#else
    bool ok = static_cast<bool>(std::getline(std::cin, line));
#endif
    // getline fails only when input ends before a single character was read. A last line without a
    // line end is accepted, and a bare line end gives an empty password.
    if (!ok) throw vantor::common::ValidationError("No password on standard input");
  }
  // getline drops only "\n", so a file line "secret\r\n" arrives as "secret\r" and would otherwise
  // give a different password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#ifdef _WIN32
// Windows runs the Ctrl+C handler on a separate thread, so the flag shared with the waiting loop
// in main is atomic.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
#endif

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kAbout, "vantor-account-service"};
  // Exactly one subcommand must be given, which lets all three bind the same data_dir without
  // getting in each other's way.
  app.require_subcommand(1);

  // The parser writes straight into these fields, so an option that is not given keeps the default
  // from ServiceOptions.
  vantor::service::ServiceOptions options;
  std::string data_dir;
  CLI::App* serve = app.add_subcommand("serve", "Serve on 127.0.0.1 until Ctrl+C (one machine only)");
  serve->add_option("--data", data_dir, "Data folder (accounts, packages, analyses)")->required();
  serve->add_option("--port", options.port, "Port on 127.0.0.1; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  serve->add_option("--bind", options.host, "Listen address; only 127.0.0.1 is accepted");
  serve->add_option("--max-upload-bytes", options.max_upload_bytes, "Largest upload accepted")
      ->check(CLI::PositiveNumber);
  serve->add_flag("--log", options.log_requests, "Log method, path and status of each request");

  std::string email;
  std::string password_file;
  bool replace = false;
  unsigned iterations = vantor::service::kDefaultHashIterations;
  CLI::App* add_user = app.add_subcommand("add-user", "Add an account (password from standard input)");
  add_user->add_option("--data", data_dir, "Data folder")->required();
  add_user->add_option("email", email, "E-mail address of the account")->required();
  add_user->add_option("--password-file", password_file, "Read the password from this file instead");
  add_user->add_flag("--replace", replace, "Set a new password for an existing account");
  add_user->add_option("--hash-iterations", iterations, "PBKDF2 rounds (tests only)")
      ->group("");

  std::string demo_email = "demo@vantor.local";
  CLI::App* demo = app.add_subcommand("demo-account", "Add or reset the demo account");
  demo->add_option("--data", data_dir, "Data folder")->required();
  demo->add_option("--email", demo_email, "Address of the demo account");
  demo->add_option("--password-file", password_file, "Read the password from this file instead");

  // A returned status means the run ends here; without one the arguments were parsed and the
  // chosen subcommand goes ahead.
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;

  try {
    if (*add_user || *demo) {
      // The store is opened before the password is read, so if that throws, the user is not asked
      // for a password first.
      vantor::service::AccountStore accounts(vantor::common::platform::utf8_to_path(data_dir));
      std::string password = read_password(password_file);
      if (*demo) {
        // The fixed true is the replace argument that add-user takes from --replace, so repeating
        // demo-account sets a new password for the same address. The hash iterations stay at their
        // default.
        accounts.add_user(demo_email, password, true);
        std::cout << "Demo account ready: " << demo_email << std::endl;
      } else {
        accounts.add_user(email, password, replace, iterations);
        std::cout << "Account ready: " << email << std::endl;
      }
      return 0;
    }

    options.data_dir = vantor::common::platform::utf8_to_path(data_dir);
#ifndef _WIN32
    // Signals are taken by this thread alone (sigwait below), so the
    // service's threads never see them.
    sigset_t stop_signals;
    // The mask must be set before the service is constructed, because new threads inherit it from
    // the thread that starts them. A stop signal that arrives before sigwait stays pending instead
    // of ending the process at once.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // SIGHUP is included so that closing the terminal also ends the service in the orderly way.
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif
    vantor::service::AccountService service(options);
    std::cerr << "Vantor local account service for this machine only, on " << service.origin()
              << " (plain HTTP on loopback); data in " << data_dir << ". Ctrl+C stops it."
              << std::endl;
    // Only the URL goes to standard output, the notice above going to standard error, so a script
    // can read it as one line. std::endl flushes it, which matters because the process keeps
    // running and a pipe would otherwise hold the line back.
    std::cout << service.base_url() << std::endl;
#ifndef _WIN32
    int received = 0;
    // The main thread sleeps here until one of the three signals is pending. Which one it was
    // makes no difference, so the number is not looked at.
    sigwait(&stop_signals, &received);
#else
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
#endif
    std::cerr << "Stopping." << std::endl;
    // Returning destroys the service, which has to live through the whole wait above.
    return 0;
  } catch (const std::exception& e) {
    // Errors from the password, the store and the service all end here as one line on standard
    // error and status 1.
    std::cerr << "vantor-account-service: " << e.what() << std::endl;
    return 1;
  }
}
