// inspect_analysis: the summary of a finished analysis result store (its
// run record, the row count of every table, the events by type, the race
// windows and the quality intervals) as indented JSON on standard output.
#include "common/json_writer.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "recording/analysis_store.h"
#include "tools/parse_arguments.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  CLI::App app{"Summarise an analysis result store without changing it."};
  app.allow_windows_style_options(false);
  std::string input;
  app.add_option("analysis", input, "Analysis folder or its analysis.sqlite3")->required();
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;
  try {
    const nlohmann::ordered_json summary =
        vantor::recording::analysis::inspect_analysis(vantor::common::platform::utf8_to_path(input));
    std::cout << vantor::common::to_json_text(summary, vantor::common::json_form::kIndentedUtf8) << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
