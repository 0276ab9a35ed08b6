// export_rider_fit: writes one rider's race in a saved recording as a FIT
// activity file.
#include "capture/fit_export.h"
#include "common/platform/command_line.h"
#include "tools/terminal_progress.h"
#include "tools/parse_arguments.h"
#include "tools/recording_input.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  CLI::App app{"Export one rider's race in a saved recording as a FIT activity file."};
  // Keeps an argument such as "/data/race" a path on Windows too, instead of an option.
  app.allow_windows_style_options(false);
  std::string input;
  // Stays empty without --rider, which leaves the choice of rider to the export.
  std::optional<std::int64_t> rider;
  std::string out;
  app.add_option("recording", input, "Package folder or recording database (recording.sqlite3)")->required();
  app.add_option("--rider", rider, "Zwift ID of the rider (default: the recording's target)");
  app.add_option("--out", out, "New FIT file; an existing file is never overwritten")->required();
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;
  // Declared outside the try block so that the catch branch can clear it too.
  vantor::tools::TerminalProgress bar;
  try {
    namespace platform = vantor::common::platform;
    // recording_input is evaluated before the call, so an unsuitable input is refused before the
    // export begins.
    const vantor::capture::FitExportSummary s = vantor::capture::export_rider_fit(
        vantor::tools::recording_input(platform::utf8_to_path(input), input), rider, platform::utf8_to_path(out), [&bar](double share) { bar.update(share); });
    bar.clear();
    // The name is added only when there is one: "(3600 punkter, åkare 42 Anna)", otherwise "(3600
    // punkter, åkare 42)".
    bar.line("FIT-fil sparad: " + out + " (" + std::to_string(s.records) + " punkter, åkare " +
             std::to_string(s.rider_id) + (s.rider_name ? " " + *s.rider_name : std::string()) + ")");
    return 0;
  } catch (const std::exception& e) {
    // Removes a half-drawn bar first, so that the error message starts on a clean line.
    bar.clear();
    std::cerr << e.what() << '\n';
    return 1;
  }
}
