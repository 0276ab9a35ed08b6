/*
 * Finds the launcher, reads process names out of CSV text and starts the launcher when the game is
 * not running. The overloads without a ZwiftSystem pass in the platform's one, so both forms share
 * the same decisions. The empty path that find_zwift returns for "not found" may be handed
 * straight to launch_zwift, where usable_zwift_launcher refuses it.
 */
#include "app/desktop/zwift.h"

#include "app/base/path_text.h"

#include <algorithm>
#include <system_error>

namespace vantor::app {

namespace fs = std::filesystem;

namespace {

// Independent of the locale; bytes outside A-Z, including those of UTF-8 sequences, stay as they
// are.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
  return text;
}

bool regular_file_exists(const fs::path& path) {
  // The error_code overload turns an unreadable or missing folder into false instead of an
  // exception.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string_view to_string(ZwiftLaunch launch) noexcept {
  return launch == ZwiftLaunch::running ? "running" : "started";
}

fs::path find_zwift(ZwiftSystem& system) {
  for (const char* name : kZwiftInstallRoots) {
    const std::optional<fs::path> root = system.environment_folder(name);
    if (!root || root->empty()) continue;
    fs::path candidate = *root / "Zwift" / path_from_utf8(kZwiftLauncherName);
    if (regular_file_exists(candidate)) return candidate;
  }
  return {};
}

fs::path find_zwift() { return find_zwift(platform_zwift_system()); }

std::vector<std::string> process_names_from_csv(std::string_view csv) {
  std::vector<std::string> names;
  std::string field;        // the first field of the current row
  bool in_first = true;     // still reading the first field
  bool row_has_text = false;
  bool quoted = false;
  auto end_row = [&] {
    // Tests for text in the row, not in the field: `"","1"` yields one empty name, a blank line
    // yields none.
    if (row_has_text) names.push_back(ascii_lowered(field));
    field.clear();
    in_first = true;
    row_has_text = false;
  };
  for (std::size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote stands for one: `"a""b"` gives `a"b`. The second is skipped so that it
        // does not close the field.
        if (i + 1 < csv.size() && csv[i + 1] == '"') {
          if (in_first) field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else if (in_first) {
        field += c;
      }
      row_has_text = true;
      continue;
    }
    if (c == '"') {
      quoted = true;
      row_has_text = true;
    } else if (c == ',') {
      in_first = false;
      row_has_text = true;
    } else if (c == '\n') {
      end_row();
    } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
      // CR of a CRLF row end: the LF ends the row.
    } else {
      if (in_first) field += c;
      row_has_text = true;
    }
  }
  // Ends a last row without a line feed; after a final line feed it adds nothing.
  end_row();
  return names;
}

bool zwift_game_running(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return ascii_lowered(name) == kZwiftGameProcess;
  });
}

bool usable_zwift_launcher(const fs::path& launcher) {
  if (launcher.empty() || !launcher.is_absolute()) return false;
  // Goes through UTF-8 because string() can throw on Windows for characters outside the active
  // code page.
  const std::u8string extension = launcher.extension().u8string();
  if (ascii_lowered(std::string(extension.begin(), extension.end())) != ".exe") return false;
  return regular_file_exists(launcher);
}

ZwiftLaunch launch_zwift(const fs::path& launcher, ZwiftSystem& system) {
  if (zwift_game_running(system.running_process_names())) return ZwiftLaunch::running;
  if (!usable_zwift_launcher(launcher)) throw common::ValidationError(kZwiftPathMessage);
  system.start_program(launcher, launcher.parent_path());
  return ZwiftLaunch::started;
}

ZwiftLaunch launch_zwift(const fs::path& launcher) {
  return launch_zwift(launcher, platform_zwift_system());
}

}  // namespace vantor::app
