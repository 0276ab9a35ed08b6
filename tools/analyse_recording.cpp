// analyse_recording: the offline race analysis of one recording (a package
// folder holding recording.sqlite3, or the recording file itself) into a new
// analysis result store folder.
#include "common/errors.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "recording/analysis_config.h"
#include "recording/race_analysis.h"
#include "tools/parse_arguments.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace analysis = vantor::recording::analysis;
  CLI::App app{"Analyse a recorded race into a new analysis result store."};
  // Keeps a path such as "/path" from being read as an option on Windows.
  app.allow_windows_style_options(false);
  std::string input;
  std::string out;
  std::string config_file;
  std::optional<std::int64_t> session_id;
  app.add_option("input", input, "Package folder (with recording.sqlite3) or recording database")->required();
  app.add_option("--out", out, "New output folder (must not exist)")->required();
  app.add_option("--config", config_file, "Analysis configuration (JSON)");
  app.add_option("--session-id", session_id, "Recording session to analyse (default: the only one)");
  // A returned status means the run ends here, as with a missing --out, which gives 2; failures
  // further down give 1.
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;

  try {
    fs::path recording = vantor::common::platform::utf8_to_path(input);
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined does not throw here; it is
    // kept as typed and left to analyse_recording.
    if (fs::is_directory(recording, ec)) recording /= "recording.sqlite3";
    std::optional<fs::path> config_path;
    if (!config_file.empty()) config_path = vantor::common::platform::utf8_to_path(config_file);
    // Loaded before the analysis starts, so a bad configuration fails without creating the output
    // folder.
    const analysis::AnalysisConfig config = analysis::AnalysisConfig::load(config_path);
    analysis::AnalysisOptions options;
    options.session_id = session_id;
    // Progress goes to standard error, which keeps standard output to the three result lines
    // below.
    options.on_table_saved = [](std::string_view table) { std::cerr << "Saved " << table << '\n'; };
    const analysis::AnalysisOutcome outcome =
        analysis::analyse_recording(recording, vantor::common::platform::utf8_to_path(out), config, options);
    // Only this line depends on the folder name; the test compares the lines after it between
    // runs.
    std::cout << "Analysis: " << out << '\n';
    std::cout << "Analysis id: " << outcome.analysis_id << '\n';
    std::cout << "Content fingerprint: " << outcome.content_fingerprint << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
