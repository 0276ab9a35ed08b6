// A child process run for its standard output, with a time limit.
// Internal to the analysis store (used to ask git for the revision).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantor::recording::analysis {

// Starts `arguments[0]` (looked up on PATH when it has no folder part) with
// the argument vector `arguments`, without a shell and without a console
// window, in `working_folder`; standard input and standard error go to the
// null device. Collects standard output (at most `max_output_bytes`; more
// is read and dropped) until the program exits. Returns the output when the
// program exits with status 0 within `time_limit`; nullopt when it cannot
// be started, exits otherwise, or runs longer (it is then killed and
// reaped). Never throws for a failure of the child.
std::optional<std::string> run_for_output(const std::vector<std::string>& arguments,
                                          const std::filesystem::path& working_folder,
                                          std::chrono::milliseconds time_limit,
                                          std::size_t max_output_bytes = 65536);

}  // namespace vantor::recording::analysis
