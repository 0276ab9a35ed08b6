// Paths to and from UTF-8 text, the same on every platform (on Windows a
// plain std::string would be read in the ANSI code page instead).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/platform/file_ops.h"

namespace vantor::app {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return common::platform::utf8_to_path(std::string(text));
}

inline std::string utf8_text(const std::filesystem::path& path) { return common::path_text(path); }

}  // namespace vantor::app
