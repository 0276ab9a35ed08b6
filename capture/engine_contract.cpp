#include "capture/engine_contract.h"

#include <array>

namespace vantor::capture {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Size of the white-space character at the start of `s` (0 when none): ASCII
// white space, the C1 separators and the common Unicode spaces.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  static constexpr std::array<std::string_view, 8> kSpaces = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (starts_with(s, sp)) return sp.size();
  }
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

std::size_t space_at_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

EngineCommand engine_command(const std::filesystem::path& install_folder, std::string_view target,
                             const std::filesystem::path& capture_path, bool pen_watch) {
  std::filesystem::path root = std::filesystem::absolute(install_folder);
  EngineCommand cmd;
  cmd.program = root / NODE_RUNTIME;
  cmd.working_folder = root;
  cmd.arguments = {(root / ENGINE_FOLDER / ENGINE_SCRIPT).string(),
                   "--target",
                   std::string(target),
                   "--seconds",
                   std::to_string(ENGINE_MAX_SECONDS),
                   "--out",
                   std::filesystem::absolute(capture_path).string(),
                   "--control"};
  if (pen_watch) cmd.arguments.emplace_back("--auto-pen");
  return cmd;
}

EngineLine classify_engine_line(std::string_view line) {
  EngineLine out;
  if (starts_with(line, "REC_STARTED:")) {
    out.kind = EngineLineKind::RecordingStarted;
    out.text = std::string(trim_white_space(line));
    out.pen_entry = line.find("pen_entry") != std::string_view::npos;
    return out;
  }
  if (starts_with(line, "ARMED:")) {
    out.kind = EngineLineKind::Armed;
    return out;
  }
  std::string_view trimmed = trim_white_space(line);
  for (std::string_view name : {"TypeError", "RangeError", "ReferenceError", "SyntaxError", "Error"}) {
    if (starts_with(trimmed, name) && trimmed.size() > name.size() && trimmed[name.size()] == ':') {
      out.kind = EngineLineKind::EngineError;
      out.event = "collector_" + std::string(name);
      return out;
    }
  }
  static constexpr std::array<std::string_view, 7> kStatusPrefixes = {
      "ALL GOOD", "STARTAR", "VARNING", "AVBRYT", "AVBRUTET", "Avslutat:", "Ansluter"};
  for (auto prefix : kStatusPrefixes) {
    if (!starts_with(line, prefix)) continue;
    // The event suffix comes from the first word, split at white space.
    std::string_view word = trimmed;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (space_at_start(word.substr(i))) {
        word = word.substr(0, i);
        break;
      }
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSuffixes = {{
        {"ALL", "healthy"},
        {"STARTAR", "starting"},
        {"VARNING", "warning"},
        {"AVBRYT", "action_required"},
        {"AVBRUTET", "aborted"},
        {"Avslutat:", "finished"},
        {"Ansluter", "connecting"},
    }};
    std::string_view suffix = "status";
    for (const auto& [first, s] : kSuffixes) {
      if (word == first) suffix = s;
    }
    out.kind = EngineLineKind::Status;
    out.event = "collector_" + std::string(suffix);
    out.text = std::string(trimmed);
    return out;
  }
  return out;
}

}  // namespace vantor::capture
