// The import of a short capture into a new recording database.
//
// A capture the import refuses fails with one of the project's errors (the
// import's validation messages, the parser's, SQLite's); any other exception,
// and every sanitizer report, is a finding. A capture the import accepts is
// also one the inspection reports on.
#include "fuzz/fuzz_support.h"

#include "capture/import.h"
#include "capture/inspect.h"
#include "common/errors.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vantor::fuzz::ScratchDir scratch;
  const auto capture = scratch.write("capture.jsonl", data, size);
  const auto out = scratch.path() / "out";
  std::error_code ec;
  std::filesystem::remove_all(out, ec);

  try {
    (void)vantor::capture::prepare_collector(capture, out / "recording.sqlite3", "Fuzz");
  } catch (const vantor::common::Error&) {
    return 0;
  } catch (const std::exception& e) {
    vantor::fuzz::fail("import failed with an exception outside the project's errors", e.what());
  }
  try {
    (void)vantor::capture::inspect_capture(capture);
  } catch (const std::exception& e) {
    vantor::fuzz::fail("inspection fails on a capture the import accepts", e.what());
  }
  return 0;
}
