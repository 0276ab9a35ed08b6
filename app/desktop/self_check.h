// The self-check mode of the window program (`--self-test REPORT`).
//
// Checks an installed copy without a user and without showing anything:
// the data-protection round trip, the diagnostics export, a save of a small
// synthetic capture, that the collector engine's modules load under the
// install folder's Node runtime, and that the main window can be built. The
// outcome is a one-line, pure-ASCII JSON report.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/diagnostics.h"

namespace vantor::app {

// The names of the checks in the success report, in their order.
inline const std::vector<std::string> SELF_TEST_CHECKS = {"GUI", "DPAPI", "engine dependencies",
                                                          "save roundtrip", "analysis preparation"};

// Builds the main window hidden, constructs the Recorder on it with the
// (closed) diagnostics object, lets it handle its pending events once,
// requires STOP to be disabled and destroys the window. Throws on failure.
using WindowCheck = std::function<void(Diagnostics* diagnostics)>;

// The synthetic capture of the self-check: four records, each line ended by
// a line feed.
std::string self_test_capture_text();

// {"ok": true, "checks": [...]} on one line without a final line end.
std::string self_test_success_report();
// {"ok": false, "error": "<type>: <message> (at <file>:<line> in <function> <- ...)"}.
std::string self_test_failure_report(const std::exception_ptr& error);

// A file URI for an absolute path ("file:///..."), with every byte outside
// the unreserved characters and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// Runs `program` with `arguments` in `working_folder`, discarding its
// output, and returns its exit status. Throws common::IoError when it cannot
// be started and common::TimedOut (after killing it) when it runs longer
// than `limit`.
int run_with_time_limit(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                        const std::filesystem::path& working_folder, std::chrono::milliseconds limit);

// Runs the self-check of the install folder `install_folder` and writes the
// report to `report`. Returns normally when every check passed; otherwise
// writes the failure report and rethrows the error (also when the report
// cannot be written, with that error). The temporary folder beside the report
// is removed before the report is written.
void self_test(const std::filesystem::path& report, const std::filesystem::path& install_folder,
               const WindowCheck& window_check,
               std::chrono::milliseconds node_limit = std::chrono::seconds(20));

}  // namespace vantor::app
