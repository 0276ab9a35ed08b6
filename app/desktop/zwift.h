// Finding the Zwift launcher in its usual installation folders and starting
// it after sign-in unless the Zwift game already runs.
//
// The decisions (where to look, how the process list reads, which launcher
// paths are acceptable) are plain functions here; what needs the operating
// system (the environment, the list of running processes, starting a
// program) goes through ZwiftSystem, whose platform implementation lives in
// zwift_system_posix.cpp and zwift_system_win.cpp.
//
// Threads: everything runs on the caller's thread (the window's GUI thread).
// launch_zwift blocks it for up to kProcessListTimeLimit while the process
// list is taken. The started launcher is not tracked afterwards.
#pragma once

#include "common/errors.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::app {

// The launcher's file name inside a "Zwift" folder of an installation root.
inline constexpr std::string_view kZwiftLauncherName = "ZwiftLauncher.exe";
// The game's process name, lower-cased, as the process list shows it.
inline constexpr std::string_view kZwiftGameProcess = "zwiftapp.exe";
// The environment variables naming installation roots, searched in order.
inline constexpr const char* kZwiftInstallRoots[] = {"ProgramFiles(x86)", "ProgramFiles",
                                                     "LOCALAPPDATA"};
// The message of a launcher path that cannot be used.
inline constexpr const char* kZwiftPathMessage =
    "Välj en befintlig Zwift-exe under Inställningar → Starta Zwift.";
// How long the process list may take before it is given up (and killed).
inline constexpr std::chrono::milliseconds kProcessListTimeLimit{10000};

// A helper program (the process list) failed: it ended with an exit status
// other than 0 or ran past its time limit.
class ProcessError : public common::Error {
 public:
  using Error::Error;
};

// What launch_zwift did.
enum class ZwiftLaunch {
  running,  // the game already runs; nothing was started
  started,  // the launcher was started
};

// "running" or "started".
std::string_view to_string(ZwiftLaunch launch) noexcept;

// The value of an environment variable as a folder, nullopt when it is not
// set (an empty value is returned as an empty path).
using EnvironmentFolder = std::function<std::optional<std::filesystem::path>(const char* name)>;

// The operating-system side of finding and starting Zwift.
class ZwiftSystem {
 public:
  virtual ~ZwiftSystem() = default;

  // The environment variable `name` as a path (see EnvironmentFolder).
  virtual std::optional<std::filesystem::path> environment_folder(const char* name) = 0;

  // The file names of the running processes, as the platform names them
  // (letter case as given). Windows: the first column of `tasklist /FO CSV
  // /NH`, run without a console window and killed after
  // kProcessListTimeLimit. Linux: each process's name and the file name of
  // its program (the first command-line word, after its last "/" or "\"), so
  // that a Windows program run through a compatibility layer is listed under
  // its own file name.
  // Throws common::IoError when the list cannot be taken at all (the helper
  // cannot be started, /proc cannot be read) and ProcessError when the helper
  // fails or runs too long.
  virtual std::vector<std::string> running_process_names() = 0;

  // Starts `program` with no arguments in `working_folder`, without waiting
  // for it and without creation flags; it runs on its own. Linux: started
  // directly when it is executable, else through `wine` when that is
  // installed (found on PATH). Throws common::IoError when it cannot be
  // started.
  virtual void start_program(const std::filesystem::path& program,
                             const std::filesystem::path& working_folder) = 0;
};

// The running system's implementation. Lives as long as the program.
ZwiftSystem& platform_zwift_system();

// The first launcher that exists as a regular file, looking in the folders
// named by kZwiftInstallRoots in their order (a variable that is unset or
// empty is skipped), each time at <root>/Zwift/ZwiftLauncher.exe. An empty
// path when none exists. Never throws for a missing or unreadable folder.
std::filesystem::path find_zwift(ZwiftSystem& system);
std::filesystem::path find_zwift();

// The first field, lower-cased (ASCII letters), of every row of `csv` that is
// not empty. Fields are separated by commas; a field in double quotes may hold
// commas, line breaks and doubled quotes (""); rows end at LF or CRLF outside
// quotes. Never throws: unbalanced quotes run to the end of the text.
std::vector<std::string> process_names_from_csv(std::string_view csv);

// Whether one of `names` is the game's process, in any letter case.
bool zwift_game_running(const std::vector<std::string>& names);

// Whether `launcher` is usable: non-empty, absolute, with the extension
// ".exe" in any letter case, and an existing regular file.
bool usable_zwift_launcher(const std::filesystem::path& launcher);

// Starts Zwift unless its game already runs. Takes the process list first;
// when the game is in it, returns ZwiftLaunch::running without looking at
// `launcher`. Otherwise `launcher` must be usable (else
// common::ValidationError kZwiftPathMessage) and is started in the folder
// that holds it. Throws as ZwiftSystem's functions.
ZwiftLaunch launch_zwift(const std::filesystem::path& launcher, ZwiftSystem& system);
ZwiftLaunch launch_zwift(const std::filesystem::path& launcher);

}  // namespace vantor::app
