// Seams for tests of the access state's write. Not for production callers.
#pragma once

#include <filesystem>
#include <system_error>

namespace vantor::account::testing {

// The function that replaces vantor-access.bin by its temporary file.
using ReplaceFunction = std::error_code (*)(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// Installs `replace` for every later write (nullptr: the real rename) and
// returns the one installed before. Not thread-safe: call it in a test's
// set-up, before any thread writes.
ReplaceFunction set_replace_function(ReplaceFunction replace);

}  // namespace vantor::account::testing
