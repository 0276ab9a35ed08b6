/*
 * Builds the command for one engine run and sorts the engine's output lines into kinds a caller
 * can act on. The two functions share no state: engine_command fixes the paths and the argument
 * order before a start, and classify_engine_line judges one line at a time, without memory of
 * earlier ones. Its tests run in order and the first match returns; a line that matches none keeps
 * the default kind, Ignored.
 */
#include "capture/engine_contract.h"

#include "common/files.h"

#include "common/text.h"

#include <array>

namespace vantor::capture {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

EngineCommand engine_command(const std::filesystem::path& install_folder, std::string_view target,
                             const std::filesystem::path& capture_path, bool pen_watch) {
  // The engine gets the install folder as its working folder, so a relative capture path would be
  // resolved there; both paths are made absolute here, against the caller's current folder.
  std::filesystem::path root = std::filesystem::absolute(install_folder);
  EngineCommand cmd;
  cmd.program = (root / NODE_RUNTIME).make_preferred();
  cmd.working_folder = root;
  cmd.arguments = {common::path_text(root / ENGINE_FOLDER / ENGINE_SCRIPT),
                   "--target",
                   std::string(target),
                   "--seconds",
                   std::to_string(ENGINE_MAX_SECONDS),
                   "--out",
                   common::path_text(std::filesystem::absolute(capture_path)),
                   "--control"};
  if (pen_watch) cmd.arguments.emplace_back("--auto-pen");
  return cmd;
}

EngineLine classify_engine_line(std::string_view line) {
  EngineLine out;
  if (starts_with(line, "REC_STARTED:")) {
    out.kind = EngineLineKind::RecordingStarted;
    out.text = std::string(common::trim_white_space(line));
    out.pen_entry = line.find("pen_entry") != std::string_view::npos;
    return out;
  }
  if (starts_with(line, "ARMED:")) {
    out.kind = EngineLineKind::Armed;
    return out;
  }
  std::string_view trimmed = common::trim_white_space(line);
  for (std::string_view name : {"TypeError", "RangeError", "ReferenceError", "SyntaxError", "Error"}) {
    // The colon must follow the name directly: "RangeError: bad" gives collector_RangeError, while
    // "SyntaxError : spaced" does not match.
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
      if (common::white_space_length(word.substr(i))) {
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
    // A line can pass the prefix test and still have a first word outside the table: "VARNING: med
    // kolon" yields "VARNING:", so it keeps collector_status.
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
