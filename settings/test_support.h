// Test fixture for the settings library: every test gets its own settings
// root (LOCALAPPDATA), home, XDG folders and data-protection key folder under
// a fresh temporary folder, and the environment is restored afterwards.
#pragma once

#include "common/testing/environment.h"
#include "common/testing/expect_error.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/uuid.h"
#include "settings/crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::settings::testing {

namespace fs = std::filesystem;

// Makes every rename() whose target's file name is `file_name` fail with
// EIO until disarmed (empty name). Defined in settings_test.cpp by
// interposing rename() for this test binary.
void fail_renames_onto(std::string file_name);

class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantor-settings-" + common::random_uuid_hex());
    fs::create_directories(root_);
    home_ = root_ / "home";
    fs::create_directories(home_);
    set_env("HOME", home_.string());
    set_env("LOCALAPPDATA", (root_ / "AppData" / "Local").string());
    set_env("XDG_DATA_HOME", std::nullopt);
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("VANTOR_DATA_KEY_DIR", (root_ / "keys-user-a").string());
  }

  void TearDown() override {
    fail_renames_onto("");
    environment_.restore();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Sets (or with nullopt unsets) an environment variable for this test only.
  void set_env(const std::string& name, const std::optional<std::string>& value) { environment_.set(name, value); }

  // Switches the data-protection key to another user's key folder.
  void become_other_user() { set_env("VANTOR_DATA_KEY_DIR", (root_ / "keys-user-b").string()); }

  fs::path settings_folder() const { return root_ / "AppData" / "Local" / "Vantor" / "Recorder"; }

  // The unprotected plain text of a protected file in the settings folder.
  std::string plain_text(const std::string& name) const {
    return crypt(common::read_file(settings_folder() / name), CryptDirection::Unprotect);
  }

  // Writes `plain` protected under the current key, as an earlier version or
  // a damaged program might have left it.
  void write_protected(const std::string& name, const std::string& plain) const {
    fs::create_directories(settings_folder());
    common::atomic_replace(settings_folder() / name, crypt(plain), 0600);
  }

  // Names of the entries of `dir`, sorted.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
  }

  // Checks the permission bits of `path` on Linux. Windows files have access
  // rules instead (inherited from the user's own profile folder), which the
  // C runtime does not show as modes: nothing to check there.
  static void expect_mode(const fs::path& path, unsigned mode) {
#ifdef _WIN32
    static_cast<void>(path);
    static_cast<void>(mode);
#else
    EXPECT_EQ(mode_of(path), mode) << common::path_text(path);
#endif
  }

  fs::path root_;
  fs::path home_;

 private:
  common::testing::ScopedEnvironment environment_;
};

// Tests of another user's protected data switch the Linux key folder; on
// Windows DPAPI keys belong to the signed-in account, and a test process
// (and Wine, which has one user) cannot become another one.
#ifdef _WIN32
#define SKIP_WITHOUT_SECOND_USER() \
  GTEST_SKIP() << "DPAPI keys belong to the Windows account; a test cannot act as a second user"
#else
#define SKIP_WITHOUT_SECOND_USER() static_cast<void>(0)
#endif

using common::testing::expect_error;

}  // namespace vantor::settings::testing
