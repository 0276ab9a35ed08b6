// inspect_collector_capture: writes the quality report of one capture.
#include "capture/inspect.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "tools/parse_arguments.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  CLI::App app{"Inspect a collector capture and report its quality without changing it."};
  // "/path" is a file name on every system, never an option ("/x" options of
  // Windows programs are off).
  app.allow_windows_style_options(false);
  std::string capture;
  std::string output;
  app.add_option("capture", capture, "Capture file (JSON lines)")->required();
  app.add_option("--output", output, "New JSON report; existing files are never overwritten");
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;

  try {
    // The report is complete in memory before any output, so a failed inspection leaves no report
    // file.
    nlohmann::ordered_json report = vantor::capture::inspect_capture(vantor::common::platform::utf8_to_path(capture));
    const std::string text = vantor::common::to_json_text(report, vantor::common::json_form::kIndentedAscii);
    // Without --output the JSON is all that goes to standard output, so another program can parse
    // it directly.
    if (output.empty()) {
      std::cout << text << '\n';
      return 0;
    }
    // Throws if the file exists, so the summary below is printed only once the report is written.
    // The file gets no final newline, unlike the printed form.
    vantor::common::write_new_file(vantor::common::platform::utf8_to_path(output), text);
    std::cout << "Report: " << output << '\n';
    std::cout << "Assessment: " << report["assessment"].get<std::string>()
              << "; riders: " << report["riderCount"].get<std::int64_t>()
              << "; observations: " << report["observations"].get<std::int64_t>() << '\n';
    // One line for each concern, and none when the list is empty.
    for (const auto& concern : report["concerns"]) std::cout << concern.get<std::string>() << '\n';
    return 0;
  } catch (const std::exception& e) {
    // Failures to inspect or write end with 1, which keeps them apart from usage errors, which end
    // with 2.
    std::cerr << e.what() << '\n';
    return 1;
  }
}
