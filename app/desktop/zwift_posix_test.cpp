/*
 * Tests the Zwift search, the process list and the launch on a POSIX system with real files,
 * environment variables and processes. Launchers are small shell scripts planted in a scratch
 * folder; they write what they saw to a marker file, which the test waits for because a start does
 * not wait for the program. Launch tests mostly use FixtureSystem, which replaces only the process
 * list and still starts programs for real. The environment and the current folder belong to the
 * whole process, so ZwiftTest puts both back after the test.
 */
#include "app/desktop/zwift.h"

#include "app/desktop/zwift_system.h"
#include "common/errors.h"
#include "common/testing/environment.h"
#include "common/testing/expect_error.h"
#include "common/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand on the
// environment.
extern char** environ;

namespace vantor::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates the missing parent folders. The stream closes on return, so a script written here can be
// started straight away.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void make_executable(const fs::path& path) {
  // Adds the owner's bits and keeps the others; without the add option the permissions would be
  // replaced.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Waits up to five seconds for a file that a started program writes.
std::optional<std::string> wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) {
      // The writer ends its line with a line break once it is done.
      std::string text = read_file_text(path);
      // The shell creates the file before echo writes to it, so an empty file means "not yet". The
      // empty test must come first, as back() on an empty string is undefined.
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

using common::testing::expect_error;

// Gives the test a scratch folder with a random name, so that parallel or repeated runs do not
// meet each other's files.
class ZwiftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantor-zwift-" + common::random_uuid_hex());
    fs::create_directories(root_);
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Some tests make root_ or a folder in it the current folder; step out of it before it is
    // deleted.
    fs::current_path(old_cwd_);
    environment_.restore();
    // A file that cannot be removed must not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void set_env(const char* name, const std::optional<std::string>& value) { environment_.set(name, value); }

  // A launcher under `root`/Zwift that records the folder it runs in.
  fs::path plant_launcher(const fs::path& install_root) {
    const fs::path launcher = install_root / "Zwift" / "ZwiftLauncher.exe";
    // Writes "<folder> <number of arguments>" and a line feed. `pwd -P` resolves symbolic links,
    // so tests compare it with fs::canonical of the folder.
    write_text(launcher, "#!/bin/sh\necho \"$(pwd -P) $#\" > '" + (root_ / "started").string() + "'\n");
    make_executable(launcher);
    return launcher;
  }

  fs::path root_;
  fs::path old_cwd_;
  common::testing::ScopedEnvironment environment_;
};

// ---------------------------------------------------------------- find_zwift

TEST_F(ZwiftTest, FindZwiftTakesTheFirstInstallRootInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> x86;  // folder names under root_, or "" for an empty value
    std::optional<std::string> program_files;
    std::optional<std::string> local;
    std::vector<std::string> planted;     // roots holding a launcher
    std::vector<std::string> as_folder;   // roots where ZwiftLauncher.exe is a folder
    std::string expected_root;            // "" for none found
  };
  const std::vector<Case> cases = {
      {"both program folders: (x86) wins", "x86", "pf", "local", {"x86", "pf"}, {}, "x86"},
      {"only ProgramFiles", "x86", "pf", "local", {"pf"}, {}, "pf"},
      {"only LOCALAPPDATA", "x86", "pf", "local", {"local"}, {}, "local"},
      {"empty (x86) variable is skipped", "", "pf", "local", {"pf"}, {}, "pf"},
      {"unset variables are skipped", std::nullopt, std::nullopt, "local", {"local"}, {}, "local"},
      {"a folder named like the launcher is no launcher", "x86", "pf", "local", {"pf"}, {"x86"},
       "pf"},
      {"nothing installed", "x86", "pf", "local", {}, {}, ""},
      {"no variable set", std::nullopt, std::nullopt, std::nullopt, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new base for the case, so that a launcher planted for an earlier one cannot be found.
    const fs::path base = root_ / common::random_uuid_hex();
    // Keeps three states apart: nullopt stays unset, "" becomes an empty value, and a name becomes
    // a folder under `base`.
    auto value = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
      if (!name) return std::nullopt;
      return name->empty() ? std::string() : (base / *name).string();
    };
    set_env("ProgramFiles(x86)", value(c.x86));
    set_env("ProgramFiles", value(c.program_files));
    set_env("LOCALAPPDATA", value(c.local));
    for (const std::string& name : c.planted) plant_launcher(base / name);
    for (const std::string& name : c.as_folder)
      fs::create_directories(base / name / "Zwift" / "ZwiftLauncher.exe");
    const fs::path expected =
        c.expected_root.empty() ? fs::path() : base / c.expected_root / "Zwift" / "ZwiftLauncher.exe";
    // Calls the overload without a system, so the variables set above are read through the
    // platform's implementation.
    EXPECT_EQ(find_zwift(), expected);
  }
}

TEST_F(ZwiftTest, EmptyVariableIsNotTheCurrentFolder) {
  // An empty value must not turn into a relative "Zwift/ZwiftLauncher.exe".
  plant_launcher(root_);
  // With root_ as the current folder the relative path would really exist, so a search that did
  // not skip empty values would return it.
  fs::current_path(root_);
  set_env("ProgramFiles(x86)", std::string());
  set_env("ProgramFiles", std::string());
  set_env("LOCALAPPDATA", std::string());
  EXPECT_EQ(find_zwift(), fs::path());
}

// ------------------------------------------------------------- process list

TEST(ZwiftProcessList, CsvFirstFieldsLowerCased) {
  struct Case {
    const char* what;
    std::string csv;
    std::vector<std::string> names;
  };
  // Two cases mark the border between a row and no row: `"","1"` gives one empty name because the
  // row has text, while "\r\n" gives nothing. The line break case also leaves out the final line
  // feed, so "x" comes from the row closed at the end of the text.
  const std::vector<Case> cases = {
      {"tasklist rows with CRLF",
       "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
       "\"ZwiftApp.exe\",\"4242\",\"Console\",\"1\",\"812,344 K\"\r\n",
       {"system idle process", "zwiftapp.exe"}},
      {"comma inside quotes stays in the field", "\"a,b.exe\",\"1\"\n\"C.EXE\",\"2\"\n",
       {"a,b.exe", "c.exe"}},
      {"doubled quotes are one quote", "\"say \"\"hi\"\".exe\",\"1\"\n", {"say \"hi\".exe"}},
      {"line break inside quotes does not end the row", "\"two\nlines.exe\",\"1\"\n\"x\",\"2\"",
       {"two\nlines.exe", "x"}},
      {"empty rows are skipped", "\r\n\n\"A.exe\",\"1\"\r\n\r\n", {"a.exe"}},
      {"unquoted fields", "ZWIFTAPP.EXE,12,Console\nother.exe,13\n",
       {"zwiftapp.exe", "other.exe"}},
      {"last row without a line end", "\"Last.exe\",\"9\"", {"last.exe"}},
      {"quoted empty first field is a row", "\"\",\"1\"\n", {""}},
      {"no output", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process_names_from_csv(c.csv), c.names);
  }
}

TEST(ZwiftProcessList, GameIsFoundInAnyLetterCase) {
  EXPECT_TRUE(zwift_game_running({"explorer.exe", "ZwiftApp.exe"}));
  EXPECT_TRUE(zwift_game_running({"ZWIFTAPP.EXE"}));
  EXPECT_TRUE(zwift_game_running({"zwiftapp.exe"}));
  // The whole name must match: neither the launcher, nor a longer name that begins with the
  // game's, nor one without ".exe" counts.
  EXPECT_FALSE(zwift_game_running({"ZwiftLauncher.exe", "ZwiftApp.exe.bak", "zwiftapp"}));
  EXPECT_FALSE(zwift_game_running({}));
}

// Builds a small copy of the /proc layout. Process 1 gives "systemd" and "init", 4242 gives
// "wine-preloader" and "ZwiftApp.exe", 7 gives only its name, and the rest give nothing, which
// makes the five names expected below.
TEST_F(ZwiftTest, ProcFolderGivesNamesAndProgramFileNames) {
  const fs::path proc = root_ / "proc";
  write_text(proc / "1" / "comm", "systemd\n");
  // Words in cmdline end with a NUL, so the length is given: 10 + 1 + 6 + 1 = 18. Without it the
  // string would stop at the first NUL and lose "splash".
  write_text(proc / "1" / "cmdline", std::string("/sbin/init\0splash\0", 18));
  // A Windows program under the compatibility layer: its command line names
  // the Windows path of the program.
  write_text(proc / "4242" / "comm", "wine-preloader\n");
  // 41 characters and the closing NUL. The path has spaces and backslashes, so the file name comes
  // out right only if the word is cut at its last backslash and not at a space.
  write_text(proc / "4242" / "cmdline",
             std::string("C:\\Program Files (x86)\\Zwift\\ZwiftApp.exe\0", 42));
  // A kernel thread: a name and an empty command line.
  write_text(proc / "7" / "comm", "kworker/0:1\n");
  write_text(proc / "7" / "cmdline", "");
  // A process that ended while the folder was read.
  fs::create_directories(proc / "99");
  // Not processes.
  write_text(proc / "self" / "comm", "self\n");
  write_text(proc / "meminfo", "MemTotal: 1 kB\n");

  std::vector<std::string> names = process_names_in(proc);
  // A folder is read in no fixed order. Sorting compares bytes, which puts the capital "Z" before
  // the lower-case names.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("ZwiftApp.exe", "init", "kworker/0:1", "systemd", "wine-preloader"));
  EXPECT_TRUE(zwift_game_running(names));
}

TEST_F(ZwiftTest, UnreadableProcFolderIsAnIoError) {
  EXPECT_THROW(process_names_in(root_ / "missing"), common::IoError);
}

TEST_F(ZwiftTest, RunningGameIsSeenInTheLiveProcessList) {
  // A copy of `sleep` named like the game stands in for it.
  const fs::path game = root_ / "ZwiftApp.exe";
  fs::copy_file("/bin/sleep", game);
  make_executable(game);
  std::string program = game.string();
  std::string seconds = "30";
  // posix_spawn takes pointers to non-const char and a list ended by nullptr, hence the two local
  // strings that own the text.
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // Ends the 30-second sleeper however the test leaves, also through a failed check, and waits for
  // it so that no zombie remains. It is created only after the spawn succeeded: with pid 0, kill
  // would signal the test's own process group.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  EXPECT_THAT(PlatformZwiftSystem().running_process_names(), Contains("ZwiftApp.exe"));
  // Both paths are unusable, so "running" can only come from the process list being looked at
  // first.
  EXPECT_EQ(launch_zwift(fs::path()), ZwiftLaunch::running);
  EXPECT_EQ(to_string(launch_zwift("not/even/absolute")), "running");
}

// ------------------------------------------------------------------ launch

// The real system, but with a process list from a fixture.
class FixtureSystem : public PlatformZwiftSystem {
 public:
  explicit FixtureSystem(std::string csv) : csv_(std::move(csv)) {}
  std::vector<std::string> running_process_names() override {
    return process_names_from_csv(csv_);
  }
  void start_program(const fs::path& program, const fs::path& folder) override {
    // Counted before the real start, so an attempt that throws is counted too.
    ++starts;
    PlatformZwiftSystem::start_program(program, folder);
  }
  int starts = 0;

 private:
  std::string csv_;
};

// Holds the launcher but not the game: a launcher that is already open must not keep launch_zwift
// from starting one.
const std::string kIdleList =
    "\"explorer.exe\",\"1200\",\"Console\",\"1\",\"90,112 K\"\r\n"
    "\"ZwiftLauncher.exe\",\"1300\",\"Console\",\"1\",\"20,000 K\"\r\n";

TEST_F(ZwiftTest, RunningGameShortcutsEvenAnUnusablePath) {
  for (const std::string game : {"ZwiftApp.exe", "ZWIFTAPP.EXE", "zwiftApp.Exe"}) {
    for (const fs::path& path : {fs::path(), fs::path("relative.exe"), root_ / "missing.exe"}) {
      SCOPED_TRACE(game + " / " + path.string());
      // The game's row is appended to the idle list, so it has to be found behind other rows.
      FixtureSystem system(kIdleList + "\"" + game + "\",\"77\",\"Console\",\"1\",\"5 K\"\r\n");
      EXPECT_EQ(launch_zwift(path, system), ZwiftLaunch::running);
      EXPECT_EQ(system.starts, 0);
    }
  }
}

TEST_F(ZwiftTest, UnusableLauncherPathsAreRefused) {
  // Passes the absolute and ".exe" tests and can be refused only for not being a regular file. The
  // .txt file below is the reverse: it exists, and only its extension is wrong.
  fs::create_directories(root_ / "folder.exe");
  write_text(root_ / "Zwift" / "ZwiftLauncher.txt", "x");
  const fs::path planted = plant_launcher(root_);
  struct Case {
    const char* what;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"empty", fs::path()},
      {"relative", fs::path("Zwift") / "ZwiftLauncher.exe"},
      {"a folder", root_ / "folder.exe"},
      {"missing file", root_ / "Zwift" / "Missing.exe"},
      {"not .exe", root_ / "Zwift" / "ZwiftLauncher.txt"},
      {"no extension", root_ / "Zwift" / "ZwiftLauncher"},
  };
  fs::current_path(root_);  // the relative path would name the planted launcher
  // Proves that the relative path names an existing file, so its refusal below is due to its being
  // relative.
  ASSERT_TRUE(fs::exists(fs::path("Zwift") / "ZwiftLauncher.exe"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureSystem system(kIdleList);
    expect_error<common::ValidationError>([&] { launch_zwift(c.path, system); },
                                          "Välj en befintlig Zwift-exe under Inställningar → "
                                          "Starta Zwift.");
    EXPECT_EQ(system.starts, 0);
  }
  EXPECT_FALSE(fs::exists(root_ / "started"));
  // The counterpart to the refusals: the planted launcher passes the same test, so the cases do
  // not fail for some shared reason such as the scratch folder.
  EXPECT_TRUE(usable_zwift_launcher(planted));
}

TEST_F(ZwiftTest, LauncherStartsInItsOwnFolderWithoutArguments) {
  // The space in the folder name shows that the path reaches the program in one piece.
  const fs::path launcher = plant_launcher(root_ / "Program Files");
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The current folder differs from the launcher's, so a start that merely inherited it would
  // record "elsewhere".
  fs::current_path(elsewhere);
  FixtureSystem system(kIdleList);
  EXPECT_EQ(launch_zwift(launcher, system), ZwiftLaunch::started);
  EXPECT_EQ(system.starts, 1);
  const std::optional<std::string> started = wait_for_file(root_ / "started");
  ASSERT_TRUE(started);
  // The "0" is the script's argument count.
  EXPECT_EQ(*started, fs::canonical(launcher.parent_path()).string() + " 0\n");
}

TEST_F(ZwiftTest, UpperCaseExeExtensionIsAccepted) {
  // File names here are case-sensitive, so the path is given directly; find_zwift looks for
  // "ZwiftLauncher.exe" only.
  const fs::path launcher = root_ / "Zwift" / "ZWIFTLAUNCHER.EXE";
  write_text(launcher, "#!/bin/sh\necho \"$PWD\" > '" + (root_ / "started").string() + "'\n");
  make_executable(launcher);
  FixtureSystem system(kIdleList);
  EXPECT_EQ(launch_zwift(launcher, system), ZwiftLaunch::started);
  ASSERT_TRUE(wait_for_file(root_ / "started"));
}

TEST_F(ZwiftTest, WindowsLauncherRunsThroughWineWhenInstalled) {
  // A launcher that this system cannot run by itself: not executable.
  const fs::path launcher = root_ / "Zwift" / "ZwiftLauncher.exe";
  write_text(launcher, "MZ not a program for this system");
  const fs::path bin = root_ / "bin";
  write_text(bin / "wine",
             "#!/bin/sh\necho \"$(pwd -P)|$#|$1\" > '" + (root_ / "wine-ran").string() + "'\n");
  make_executable(bin / "wine");
  // The relative entry and the empty one between the two colons must be passed over without ending
  // the search. `bin` stands before the system folders, so the planted wine is found ahead of an
  // installed one.
  set_env("PATH", "relative-entry::" + bin.string() + ":/usr/bin:/bin");

  FixtureSystem system(kIdleList);
  EXPECT_EQ(launch_zwift(launcher, system), ZwiftLaunch::started);
  const std::optional<std::string> ran = wait_for_file(root_ / "wine-ran");
  ASSERT_TRUE(ran);
  // The folder, one argument, and the launcher's full path as that argument.
  EXPECT_EQ(*ran, fs::canonical(launcher.parent_path()).string() + "|1|" + launcher.string() + "\n");
}

TEST_F(ZwiftTest, WindowsLauncherWithoutWineIsAnIoError) {
  const fs::path launcher = root_ / "Zwift" / "ZwiftLauncher.exe";
  write_text(launcher, "MZ not a program for this system");
  // A `wine` in the current folder must not count: only absolute PATH entries do.
  write_text(root_ / "wine", "#!/bin/sh\ntouch '" + (root_ / "wine-ran").string() + "'\n");
  make_executable(root_ / "wine");
  fs::current_path(root_);
  // "." would lead to the planted wine, and the other entry does not exist, so no usable wine is
  // left.
  set_env("PATH", ".:" + (root_ / "nothing-here").string());

  FixtureSystem system(kIdleList);
  EXPECT_THROW(launch_zwift(launcher, system), common::IoError);
  // Gives a script started by mistake time to leave its marker; checked at once, the file could be
  // missing merely because the script had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(root_ / "wine-ran"));
}

TEST_F(ZwiftTest, ProcessListFailurePassesThroughBeforeThePathIsChecked) {
  // Throws in place of the process list. The empty path would give a ValidationError if it were
  // checked first, so a ProcessError proves the order and that launch_zwift does not take a failed
  // list for "not running".
  class FailingList : public PlatformZwiftSystem {
   public:
    std::vector<std::string> running_process_names() override {
      throw ProcessError("tasklist ended with exit status 1");
    }
  } system;
  EXPECT_THROW(launch_zwift(fs::path(), system), ProcessError);
}

}  // namespace
}  // namespace vantor::app
