// A private home for one test: a fresh temporary folder that serves as the
// per-user application data folder (LOCALAPPDATA) and as the folder of the
// data-protection key, with VANTOR_ACCOUNT_API unset. Everything is put back
// and removed when the object goes away. For tests only; single-threaded
// set-up and tear-down (it changes the process environment).
#pragma once

#include "common/testing/environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace vantor::account::testing {

class TestHome {
 public:
  TestHome() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("vantor-account-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(root_ / "local");
    set("LOCALAPPDATA", (root_ / "local").string());
    set("VANTOR_DATA_KEY_DIR", (root_ / "keys").string());
    set("VANTOR_ACCOUNT_API", std::nullopt);
  }
  ~TestHome() {
    environment_.restore();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  // Sets (or, with nullopt, removes) an environment variable until the end.
  void set(const std::string& name, const std::optional<std::string>& value) { environment_.set(name, value); }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path settings_folder() const { return root_ / "local" / "Vantor" / "Recorder"; }

 private:
  std::filesystem::path root_;
  common::testing::ScopedEnvironment environment_;
};

}  // namespace vantor::account::testing
