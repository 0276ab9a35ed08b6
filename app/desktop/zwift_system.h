// The running system's side of finding and starting Zwift (see zwift.h).
// zwift_system_posix.cpp implements it for Linux, zwift_system_win.cpp for
// Windows.
#pragma once

#include "app/desktop/zwift.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::app {

class PlatformZwiftSystem : public ZwiftSystem {
 public:
  std::optional<std::filesystem::path> environment_folder(const char* name) override;
  std::vector<std::string> running_process_names() override;
  void start_program(const std::filesystem::path& program,
                     const std::filesystem::path& working_folder) override;
};

#ifndef _WIN32
// The process names under a /proc-style folder: for every entry whose name is
// a number, the content of its `comm` (without the line end) and the file
// name of the first word of its `cmdline` (after the last "/" or "\"), each
// when not empty. Processes that vanish while they are read are skipped.
// Throws common::IoError when `proc_root` cannot be listed.
std::vector<std::string> process_names_in(const std::filesystem::path& proc_root);

// The first executable regular file named `program` in the absolute folders
// of PATH (empty and relative entries are skipped); nullopt when none.
std::optional<std::filesystem::path> find_on_path(std::string_view program);
#endif

}  // namespace vantor::app
