// Canonical JSON and content-derived identifiers of the analysis result store.
//
// Canonical JSON is the one text form in which the store keeps every payload
// and its run record, and over whose UTF-8 bytes every digest of JSON is
// taken: object keys sorted by code point at every level, separators ","
// and ":" without spaces, characters above U+007F written as they are,
// standard escapes, integers exactly, fraction numbers in the shortest form
// that reads back to the same double (5 and 5.0 stay distinct). NaN and the
// infinities have no canonical form and are refused.
//
// Everything here is a pure function of its arguments; call from any thread.
#pragma once

#include "common/json_writer.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vantor::recording::analysis {

// The canonical form as a JsonFormat of the common writer: the sorted, compact
// UTF-8 form of the recording writer without NaN / Infinity.
inline constexpr common::JsonFormat kCanonicalJson{false, false, 0, true, false};

// `value` as canonical JSON text. Throws common::ValidationError when `value`
// holds a NaN or an infinity anywhere, or a binary value other than an exact
// number (common/json_doc.h), which is written as its text; common::DecodeError
// "Invalid UTF-8 data" when a text in it (a key or a value) is not UTF-8.
std::string canonical(const nlohmann::ordered_json& value);

// SHA-256 (64 lower-case hexadecimal digits) of the canonical JSON of
// `arguments`, which must be a JSON array: the identifier of the list of
// values it holds. Throws as canonical() does.
std::string stable_id_of(const nlohmann::ordered_json& arguments);

// The identifier of the values in order: stable_id_of([values...]). A single
// value x is hashed as the one-element array [x], never as x alone.
template <typename... Values>
std::string stable_id(const Values&... values) {
  nlohmann::ordered_json arguments = nlohmann::ordered_json::array();
  (arguments.push_back(nlohmann::ordered_json(values)), ...);
  return stable_id_of(arguments);
}

}  // namespace vantor::recording::analysis
