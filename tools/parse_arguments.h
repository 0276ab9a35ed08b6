// The command line of a console tool, parsed from UTF-8 arguments (read as
// UTF-16 on Windows, so that no name outside the ANSI code page is lost).
#pragma once

#include "common/platform/command_line.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vantor::tools {

// Parses argc/argv into `app`. Nothing when the tool should go on; otherwise
// the exit status to end with: 0 after printing the help, 2 after printing a
// usage error.
inline std::optional<int> parse_arguments(CLI::App& app, int argc, char** argv) {
  try {
    const std::vector<std::string> args = common::platform::utf8_arguments(argc, argv);
    std::vector<const char*> arg_texts;
    for (const std::string& a : args) arg_texts.push_back(a.c_str());
    app.parse(static_cast<int>(arg_texts.size()), arg_texts.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

}  // namespace vantor::tools
