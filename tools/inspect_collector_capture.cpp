// inspect_collector_capture: writes the quality report of one capture.
#include "capture/inspect.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_writer.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  CLI::App app{"Inspect a collector capture and report its quality without changing it."};
  std::string capture;
  std::string output;
  app.add_option("capture", capture, "Capture file (JSON lines)")->required();
  app.add_option("--output", output, "New JSON report; existing files are never overwritten");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  try {
    nlohmann::ordered_json report = vantor::capture::inspect_capture(capture);
    const std::string text = vantor::common::to_json_text(report, vantor::common::json_form::kIndentedAscii);
    if (output.empty()) {
      std::cout << text << '\n';
      return 0;
    }
    vantor::common::write_new_file(output, text);
    std::cout << "Report: " << output << '\n';
    std::cout << "Assessment: " << report["assessment"].get<std::string>()
              << "; riders: " << report["riderCount"].get<std::int64_t>()
              << "; observations: " << report["observations"].get<std::int64_t>() << '\n';
    for (const auto& concern : report["concerns"]) std::cout << concern.get<std::string>() << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
