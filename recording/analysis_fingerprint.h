// The code fingerprint: one identifier for the source files of this library
// (the analyzer core library in recording/), so that an analysis id changes
// whenever the code that produced it changes.
//
// Which files count, below the folder and at any depth:
//  - library sources: files with the suffix ".h" or ".cpp" that are neither
//    presentation files nor tests;
//  - presentation files: files with the suffix ".js", ".html" or ".css", and
//    the front-end modules, that is every file whose name without suffix is
//    "cli", "report", "server", "library" or "presentation", or "main" (the
//    start module of a program);
//  - tests: files whose name without suffix ends in "_test" or "_bench" or
//    begins with "test_", and everything inside a folder named "testdata".
// No other file ever counts (build files, images, caches, data).
//
// Pure functions of the files they read; call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantor::recording::analysis {

// Whether `relative` (a path below the fingerprinted folder) is a
// presentation file, a library source, or neither (see above).
bool is_presentation_file(const std::filesystem::path& relative);
bool is_library_source(const std::filesystem::path& relative);

// The files that source_fingerprint takes, as paths relative to `folder`
// with "/" separators, in fingerprint order: compared component by
// component (so "a/b.h" comes before "a-b.h"), on Windows without regard
// to letter case. Throws common::IoError when the folder cannot be listed.
std::vector<std::string> fingerprinted_files(const std::filesystem::path& folder,
                                             bool presentation);

// stable_id of the list of [relative path, file digest] pairs of the
// fingerprinted files, in order: the SHA-256 of the canonical JSON of
// [[[path, digest], ...]], 64 lower-case hexadecimal digits. With
// `presentation` false the library sources count, with true the
// presentation files. The file digest is the one the read-only recording
// access uses (SHA-256 of the whole content). Throws common::IoError when a
// file cannot be read.
std::string source_fingerprint(const std::filesystem::path& folder, bool presentation = false);

}  // namespace vantor::recording::analysis
