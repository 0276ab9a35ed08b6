// save_collector_capture: saves one capture as a locally verified package.
#include "capture/save.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "tools/terminal_progress.h"
#include "tools/parse_arguments.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  CLI::App app{"Save a collector capture as a locally verified package (inspection, recording, zstd copy)."};
  // "/path" is a file name on every system, never an option ("/x" options of
  // Windows programs are off).
  app.allow_windows_style_options(false);
  std::string capture;
  std::string output_dir;
  std::string name;
  app.add_option("capture", capture, "Capture file (JSON lines)")->required();
  app.add_option("--output-dir", output_dir, "New package folder; must not already exist")->required();
  app.add_option("--name", name, "Recording name")->required();
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;
  // A bar of the share done on standard error, only when that is a terminal.
  vantor::tools::TerminalProgress bar;
  try {
    vantor::capture::save_capture(
        vantor::common::platform::utf8_to_path(capture), vantor::common::platform::utf8_to_path(output_dir), name,
        [&bar](const std::string& text) { bar.line(text); }, vantor::capture::DEFAULT_PACKAGE_NAME, [&bar](double share) { bar.update(share); });
    bar.clear();
    bar.line("Sparat och verifierat: " + output_dir);
    return 0;
  } catch (const std::exception& e) {
    bar.clear();
    std::cerr << e.what() << '\n';
    return 1;
  }
}
