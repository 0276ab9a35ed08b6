#include "recording/analysis_json.h"

#include "common/errors.h"
#include "common/sha256.h"

#include <simdjson.h>

namespace vantor::recording::analysis {

std::string canonical(const nlohmann::ordered_json& value) {
  std::string text = common::to_json_text(value, kCanonicalJson);
  // Text members are copied as they are; bytes that are not UTF-8 have no
  // canonical form (and would make the stored text unreadable).
  if (!simdjson::validate_utf8(text.data(), text.size()))
    throw common::DecodeError("Invalid UTF-8 data");
  return text;
}

std::string stable_id_of(const nlohmann::ordered_json& arguments) {
  if (!arguments.is_array()) throw common::ValidationError("stable_id needs a list of values");
  return common::sha256_hex(canonical(arguments));
}

}  // namespace vantor::recording::analysis
