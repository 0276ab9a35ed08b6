// Test support for the window program: a private settings root, home,
// data-protection key folder and recordings folder per test, the
// environment restored afterwards, and a stand-in install folder whose
// runtime/node is a given program (see standin.h) and whose engine is a given
// script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "capture/engine_contract.h"
#include "common/testing/environment.h"
#include "common/uuid.h"

namespace vantor::app::testing {

namespace fs = std::filesystem;

class AppEnv {
 public:
  AppEnv() {
    root = fs::temp_directory_path() / ("vantor-app-" + common::random_uuid_hex().substr(0, 12));
    fs::create_directories(root / "home");
    set_env("HOME", (root / "home").string());
    set_env("LOCALAPPDATA", (root / "AppData" / "Local").string());
    set_env("XDG_DATA_HOME", std::nullopt);
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("VANTOR_DATA_KEY_DIR", (root / "keys").string());
    store = root / "Inspelningar";
  }
  ~AppEnv() {
    environment_.restore();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  AppEnv(const AppEnv&) = delete;
  AppEnv& operator=(const AppEnv&) = delete;

  void set_env(const std::string& name, const std::optional<std::string>& value) { environment_.set(name, value); }

  // An install folder with the Node runtime (`node` as runtime/node, a link,
  // or runtime/node.exe, a copy) and engine/record.mjs (a copy of
  // `engine_script`), plus engine/src/zwift.mjs.
  fs::path make_install(const fs::path& node, const fs::path& engine_script) {
    fs::path install = root / "install";
    fs::create_directories(install / "engine" / "src");
    place_runtime(node, install);
    fs::copy_file(engine_script, install / "engine" / "record.mjs", fs::copy_options::overwrite_existing);
    std::ofstream(install / "engine" / "src" / "zwift.mjs") << "export const ok = true;\n";
    return install;
  }

  // An install folder with the Node runtime (as make_install) and a copy of
  // the collector engine's folder `engine_dir` (record.mjs and src/).
  fs::path make_engine_install(const fs::path& node, const fs::path& engine_dir) {
    fs::path install = root / "install";
    place_runtime(node, install);
    std::error_code ec;
    fs::remove_all(install / "engine", ec);
    fs::create_directories(install / "engine");
    fs::copy_file(engine_dir / "record.mjs", install / "engine" / "record.mjs");
    if (fs::exists(engine_dir / "package.json"))
      fs::copy_file(engine_dir / "package.json", install / "engine" / "package.json");
    fs::copy(engine_dir / "src", install / "engine" / "src", fs::copy_options::recursive);
    return install;
  }

  fs::path root;
  fs::path store;

 private:
  // The runtime where the install's engine command looks for it: a link on
  // Linux; on Windows (where symbolic links need extra rights) a hard link,
  // or a copy across volumes.
  static void place_runtime(const fs::path& node, const fs::path& install) {
    const fs::path runtime = install / capture::NODE_RUNTIME;
    fs::create_directories(runtime.parent_path());
    std::error_code ec;
    fs::remove(runtime, ec);
#ifdef _WIN32
    fs::create_hard_link(node, runtime, ec);
    if (ec) fs::copy_file(node, runtime);
#else
    fs::create_symlink(node, runtime);
#endif
  }

  common::testing::ScopedEnvironment environment_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `done` holds, calling `step` in between; false after `limit`.
inline bool wait_until(const std::function<bool()>& done, const std::function<void()>& step = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (step) step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vantor::app::testing
