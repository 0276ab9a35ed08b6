// analyse_recording: the offline race analysis of one recording (a package
// folder holding recording.sqlite3, or the recording file itself) into a new
// analysis result store folder.
#include "common/errors.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "recording/analysis_config.h"
#include "recording/race_analysis.h"
#include "tools/parse_arguments.h"
#include "tools/recording_input.h"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace analysis = vantor::recording::analysis;

// "line L, column C" (both from 1, the column in characters) of the byte
// offset `offset` in `text`.
std::string line_and_column(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') {
      ++column;  // continuation bytes of a UTF-8 character do not count
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The analysis configuration of `file` (as written on the command line). A
// failure names the file and, for text that is not JSON, the line and column
// where reading stopped.
analysis::AnalysisConfig load_config(const std::string& file) {
  const fs::path path = vantor::common::platform::utf8_to_path(file);
  const std::string prefix = "Analysis configuration '" + file + "'";
  try {
    return analysis::AnalysisConfig::load(path);
  } catch (const vantor::common::IoError&) {
    throw;  // names the file already
  } catch (const vantor::common::ParseError& e) {
    const std::string text = vantor::common::read_file(path);
    std::string what = e.what();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw vantor::common::ValidationError(prefix + " is empty: it needs a JSON object.");
    }
    // The parser's messages end in ": char N", the byte offset where it stopped.
    const std::size_t at = what.rfind(": char ");
    if (at != std::string::npos) {
      const std::size_t offset = std::stoull(what.substr(at + 7));
      what = what.substr(0, at);
      throw vantor::common::ValidationError(prefix + " is not valid JSON at " + line_and_column(text, offset) +
                                            ": " + what);
    }
    throw vantor::common::ValidationError(prefix + " is not valid JSON: " + what);
  } catch (const std::exception& e) {
    throw vantor::common::ValidationError(prefix + ": " + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Analyse a recorded race into a new analysis result store."};
  app.allow_windows_style_options(false);
  std::string input;
  std::string out;
  std::string config_file;
  std::optional<std::int64_t> session_id;
  app.add_option("input", input, "Package folder (with recording.sqlite3) or recording database")->required();
  app.add_option("--out", out, "New output folder (must not exist)")->required();
  app.add_option("--config", config_file, "Analysis configuration (JSON)");
  app.add_option("--session-id", session_id, "Recording session to analyse (default: the only one)");
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;

  try {
    const fs::path recording = vantor::tools::recording_input(vantor::common::platform::utf8_to_path(input), input);
    const analysis::AnalysisConfig config =
        config_file.empty() ? analysis::AnalysisConfig::load(std::nullopt) : load_config(config_file);
    analysis::AnalysisOptions options;
    options.session_id = session_id;
    options.on_table_saved = [](std::string_view table) { std::cerr << "Saved " << table << '\n'; };
    const analysis::AnalysisOutcome outcome =
        analysis::analyse_recording(recording, vantor::common::platform::utf8_to_path(out), config, options);
    std::cout << "Analysis: " << out << '\n';
    std::cout << "Analysis id: " << outcome.analysis_id << '\n';
    std::cout << "Content fingerprint: " << outcome.content_fingerprint << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
