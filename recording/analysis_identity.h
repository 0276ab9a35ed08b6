// What identifies the code that produced an analysis: the code fingerprint
// of this library and the revision of the repository it was built from.
//
// An installed program does not carry its source tree, so the fingerprint of
// the library's sources is computed when the library is built (by the same
// source_fingerprint code, run over recording/ as a build step) and embedded
// in the library. The revision is asked of git at run time, in the source
// folder the library was built from.
//
// Functions may be called from any thread; git_revision starts a child
// process and waits for it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vantor::recording::analysis {

// The code fingerprint embedded at build time: source_fingerprint of the
// library folder, without presentation files.
const std::string& embedded_code_fingerprint();

// The library folder recorded at build time (the source folder recording/).
// It need not exist where the program runs.
const std::filesystem::path& library_folder();

// The folder above the library folder: the repository root.
std::filesystem::path repository_root(const std::filesystem::path& library_folder);

// Runs `git_program` (looked up on PATH when it has no folder part) with the
// arguments "-c", "safe.directory=<repository_root with / separators>",
// "rev-parse", "HEAD", in `library_folder`, with standard input and error
// on the null device, and no shell. Returns the output with surrounding
// white space removed. Returns nullopt when the program cannot be started
// (also when `library_folder` does not exist), exits with a non-zero status
// or by a signal, prints nothing, or is still running after `time_limit`
// (it is then killed and reaped). Never throws for any of these.
std::optional<std::string> git_revision(
    const std::filesystem::path& library_folder, const std::filesystem::path& repository_root,
    std::chrono::milliseconds time_limit = std::chrono::seconds(5),
    const std::string& git_program = "git");

// {"code_fingerprint": embedded_code_fingerprint(), "git_revision": text or
// null}. The revision is asked for only when the library folder still holds
// the sources that were built (its source_fingerprint equals the embedded
// one); otherwise, or when git gives none, it is null, so that a run never
// reports the revision of a tree other than the code that ran.
nlohmann::ordered_json code_identity();

}  // namespace vantor::recording::analysis
