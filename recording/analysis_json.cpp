#include "recording/analysis_json.h"

#include "common/errors.h"
#include "common/sha256.h"

namespace vantor::recording::analysis {

std::string canonical(const nlohmann::ordered_json& value) {
  return common::to_json_text(value, kCanonicalJson);
}

std::string stable_id_of(const nlohmann::ordered_json& arguments) {
  if (!arguments.is_array()) throw common::ValidationError("stable_id needs a list of values");
  return common::sha256_hex(canonical(arguments));
}

}  // namespace vantor::recording::analysis
