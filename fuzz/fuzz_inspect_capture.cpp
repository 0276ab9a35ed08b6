// The inspection of a whole capture, as the save and the inspection tool run it.
//
// Content never fails the inspection: any capture of valid UTF-8 gives a
// report, which the tool and the save can write as text; bytes that are not
// UTF-8 fail with DecodeError and nothing else. Every other exception, and
// every sanitizer report, is a finding.
#include "fuzz/fuzz_support.h"

#include "capture/inspect.h"
#include "common/errors.h"
#include "common/json_writer.h"

#include <simdjson.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vantor::fuzz::ScratchDir scratch;
  const auto capture = scratch.write("capture.jsonl", data, size);
  const bool utf8 = simdjson::validate_utf8(reinterpret_cast<const char*>(data), size);

  nlohmann::ordered_json report;
  try {
    report = vantor::capture::inspect_capture(capture);
  } catch (const vantor::common::DecodeError& e) {
    if (utf8) vantor::fuzz::fail("DecodeError on a capture of valid UTF-8", e.what());
    return 0;
  } catch (const std::exception& e) {
    vantor::fuzz::fail("inspection failed on content", e.what());
  }
  if (!utf8) vantor::fuzz::fail("report for a capture that is not UTF-8");
  try {
    (void)vantor::common::to_json_text(report, vantor::common::json_form::kIndentedAscii);
    (void)vantor::common::to_json_text(report, vantor::common::json_form::kIndentedUtf8);
  } catch (const std::exception& e) {
    vantor::fuzz::fail("report cannot be written", e.what());
  }
  return 0;
}
