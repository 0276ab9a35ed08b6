// inspect_analysis: what a finished race analysis says, without changing
// it. First the headline a racer reads (the same as on the analysis page),
// one "Label: value" line each: the recording, the target, "Placering: 44 av
// 150" (or "44–46 av 150", "minst 44 av 150"), "Efter vinnaren: 1:23",
// "Medeleffekt i loppet: 306 W", the best efforts, heart rate, the race
// window and the analysis's own checks. With --json instead the store's
// summary (its run record, the row count of every table, the events by
// type, the race windows and the quality intervals) as indented JSON.
#include "common/json_writer.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "recording/analysis_headline.h"
#include "recording/analysis_store.h"
#include "tools/parse_arguments.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  CLI::App app{"Show what a race analysis says, without changing it."};
  app.allow_windows_style_options(false);
  std::string input;
  bool json = false;
  app.add_option("analysis", input, "Analysis folder or its analysis.sqlite3")->required();
  app.add_flag("--json", json, "The store's whole summary as JSON instead of the headline");
  if (const std::optional<int> status = vantor::tools::parse_arguments(app, argc, argv)) return *status;
  try {
    namespace analysis = vantor::recording::analysis;
    const auto path = vantor::common::platform::utf8_to_path(input);
    if (json) {
      std::cout << vantor::common::to_json_text(analysis::inspect_analysis(path),
                                                vantor::common::json_form::kIndentedUtf8)
                << '\n';
    } else {
      std::cout << analysis::headline_text(analysis::analysis_headline(path));
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
