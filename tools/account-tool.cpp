// account-tool: signs the current user in to or out of the account service,
// sharing the access state and its lock file with the window program.
#include "account/access.h"
#include "common/platform/command_line.h"
#include "account/access_error.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* kUsage = "Användning: account-tool login|logout";
// With no server named, the account client's server is the local library,
// which only the window program starts (and only it knows where it listens).
constexpr const char* kLocalLibraryOnly =
    "Det lokala biblioteket på den här datorn nås bara från Vantor Recorder: logga in och ut i "
    "programmets fönster. För en teamserver: ange dess adress i fönstrets inloggning eller i "
    "VANTOR_ACCOUNT_API.";

// The end of input at a prompt is a failure of its own (not an AccessError).
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("no input at the prompt") {}
};

#ifdef _WIN32

bool console_input(HANDLE input) {
  DWORD mode = 0;
  return GetConsoleMode(input, &mode) != 0;
}

// Reads one line from the console as UTF-16 and returns it as UTF-8.
std::string read_console_line(HANDLE input) {
  std::wstring line;
  wchar_t buffer[256];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(input, buffer, 256, &got, nullptr)) throw EndOfInput();
    if (got == 0) throw EndOfInput();
    line.append(buffer, got);
    if (!line.empty() && line.back() == L'\n') break;
  }
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  if (line.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out.data(), size,
                      nullptr, nullptr);
  SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return out;
}

#else

termios g_saved_terminal{};
volatile sig_atomic_t g_echo_off = 0;

// Puts the terminal's echo back before the signal ends the program.
void restore_echo_and_reraise(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

#endif

std::string read_line(bool hidden) {
  std::cout.flush();
#ifdef _WIN32
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (console_input(input)) {
    DWORD mode = 0;
    GetConsoleMode(input, &mode);
    if (hidden) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::string line;
    try {
      line = read_console_line(input);
    } catch (...) {
      SetConsoleMode(input, mode);
      throw;
    }
    SetConsoleMode(input, mode);
    if (hidden) std::cout << '\n';
    return line;
  }
  std::string line;  // redirected input: no console to hide anything on
  if (!std::getline(std::cin, line)) throw EndOfInput();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
#else
  bool terminal = hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0;
  if (terminal) {
    termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    signal(SIGINT, restore_echo_and_reraise);
    signal(SIGTERM, restore_echo_and_reraise);
    signal(SIGHUP, restore_echo_and_reraise);
    g_echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    g_echo_off = 0;
  }
  if (!ok) throw EndOfInput();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  CLI::App app{"Sign the current user in to or out of the Vantor account service."};
  // "/path" is a file name on every system, never an option ("/x" options of
  // Windows programs are off).
  app.allow_windows_style_options(false);
  std::string command;
  app.add_option("command", command, "login or logout");
  app.allow_extras();
  // No help of the library's own: --help, like anything but a command,
  // prints the one-line usage.
  app.set_help_flag();
  try {
    // UTF-8 arguments (on Windows read as UTF-16, so that no name is lost).
    const std::vector<std::string> args = vantor::common::platform::utf8_arguments(argc, argv);
    std::vector<const char*> arg_texts;
    for (const std::string& a : args) arg_texts.push_back(a.c_str());
    app.parse(static_cast<int>(arg_texts.size()), arg_texts.data());
  } catch (const CLI::ParseError&) {
    command.clear();
  }
  if (command != "login" && command != "logout") {
    std::cout << kUsage << '\n';
    return 0;
  }

  try {
    vantor::account::Access access;
    if (access.is_local()) {
      std::cout << kLocalLibraryOnly << std::endl;
      return 1;
    }
    if (command == "login") {
      std::cout << "Vantor e-post: ";
      std::string email = read_line(false);
      std::cout << "Vantor lösenord: ";
      std::string password = read_line(true);
      try {
        access.login(email, password);
      } catch (...) {
        std::fill(password.begin(), password.end(), '\0');
        throw;
      }
      std::fill(password.begin(), password.end(), '\0');
    } else {
      access.logout();
    }
    std::cout << "Klart." << std::endl;
    return 0;
  } catch (const vantor::account::AccessError& e) {
    std::cout << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "account-tool: " << e.what() << std::endl;
    return 1;
  }
}
