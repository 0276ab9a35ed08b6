// Paths to and from UTF-8 text, the same on every platform (on Windows a
// plain std::string would be read in the ANSI code page instead).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::app {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vantor::app
