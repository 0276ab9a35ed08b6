// The collector engine's contract: how it is started, what it is told on its
// standard input, and what its standard output lines mean.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::capture {

// Recording limit handed to every engine run, in seconds (4 hours).
inline constexpr int ENGINE_MAX_SECONDS = 14400;
// Highest Zwift ID the engine accepts as --target.
inline constexpr long long MAX_ZWIFT_ID = 2147483647;
// Engine script in the engine folder, and the runtime in the install folder.
inline constexpr const char* ENGINE_FOLDER = "engine";
inline constexpr const char* ENGINE_SCRIPT = "record.mjs";
inline constexpr const char* ENGINE_MODULE_CHECK = "src/zwift.mjs";
#ifdef _WIN32
inline constexpr const char* NODE_RUNTIME = "runtime/node.exe";
#else
inline constexpr const char* NODE_RUNTIME = "runtime/node";
#endif
// Environment variables that carry the ghost-account login to the engine.
inline constexpr const char* ENV_MONITOR_USERNAME = "VANTOR_MONITOR_USERNAME";
inline constexpr const char* ENV_MONITOR_PASSWORD = "VANTOR_MONITOR_PASSWORD";
// Standard input commands, each written as one line and flushed at once.
inline constexpr const char* ENGINE_COMMAND_REC = "REC\n";
inline constexpr const char* ENGINE_COMMAND_STOP = "STOP\n";

// The program and arguments of one engine run: the runtime, then the absolute
// script path, --target, the ID as typed, --seconds 14400, --out, the absolute
// capture path, --control and, for a pen watch only, --auto-pen.
struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
};
EngineCommand engine_command(const std::filesystem::path& install_folder, std::string_view target,
                             const std::filesystem::path& capture_path, bool pen_watch);

enum class EngineLineKind {
  RecordingStarted,  // "REC_STARTED:" (text: the line trimmed)
  Armed,             // "ARMED:"
  EngineError,       // TypeError/RangeError/ReferenceError/SyntaxError/Error then ":" after trimming
  Status,            // ALL GOOD, STARTAR, VARNING, AVBRYT, AVBRUTET, Avslutat:, Ansluter
  Ignored,           // anything else
};

struct EngineLine {
  EngineLineKind kind = EngineLineKind::Ignored;
  // The diagnostics event: "collector_" + error name (EngineError), or
  // "collector_" + the suffix of the line's first word (Status); else empty.
  std::string event;
  // The line trimmed of surrounding white space (RecordingStarted, Status).
  std::string text;
  // For RecordingStarted: the pen entry triggered the recording.
  bool pen_entry = false;
};

// Classifies one output line of the engine (without its line end). The
// prefix tests look at the line as read (leading white space defeats them)
// except the error-name test, which looks at the trimmed line; all tests are
// case-sensitive.
EngineLine classify_engine_line(std::string_view line);

}  // namespace vantor::capture
