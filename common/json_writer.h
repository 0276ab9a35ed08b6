// The one JSON text writer for every form the system writes.
//
// A form is chosen with JsonFormat: separators, indentation, key order and
// escaping. Numbers follow one rule everywhere: integers exactly as they are
// (any size), fractions in the shortest text that reads back to the same
// double, always with a point or an exponent (plain decimal for decimal
// exponents -4..15, otherwise d[.ddd]e±XX). An integer stays an integer, so 5
// and 5.0 keep their own forms. NaN and infinities are written as NaN,
// Infinity and -Infinity only where the form allows them; otherwise writing
// fails with ValidationError.
//
// The writer accepts documents we build (nlohmann::ordered_json) and parsed
// capture records (JsonRef, see json_doc.h) without converting either.
#pragma once

#include "common/json_doc.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vantor::common {



struct JsonFormat {
  bool ascii = true;       // every character above U+007F as \uXXXX (lower-case hex)
  bool spaced = false;     // ", " and ": " instead of "," and ":" (one-line forms)
  int indent = 0;          // 0: one line; N: N spaces per level, "," and ": "
  bool sort_keys = false;  // object keys sorted by code point instead of as stored
  bool allow_nan = false;  // NaN / Infinity / -Infinity allowed
};

namespace json_form {
// {"a":1,"b":"\u00e9"}: the import's raw text.
inline constexpr JsonFormat kCompactAscii{true, false, 0, false, false};
// Keys sorted, compact, non-ASCII escaped: config and subscription texts.
inline constexpr JsonFormat kSortedAscii{true, false, 0, true, true};
// Keys sorted, compact, UTF-8 kept: stored profiles and shape texts.
inline constexpr JsonFormat kSortedUtf8{false, false, 0, true, true};
// {"a": 1, "b": 2} on one line, non-ASCII escaped: tool output lines.
inline constexpr JsonFormat kSpacedAscii{true, true, 0, false, false};
// {"a": 1, "b": 2} on one line, UTF-8 kept: the settings document.
inline constexpr JsonFormat kSpacedUtf8{false, true, 0, false, false};
// Indented by 2, non-ASCII escaped: reports written by the tools.
inline constexpr JsonFormat kIndentedAscii{true, false, 2, false, false};
// Indented by 2, UTF-8 kept: files for people (quality.json, manifest.json).
inline constexpr JsonFormat kIndentedUtf8{false, false, 2, false, false};
}  // namespace json_form

// Appends `value` to `out` in `format`.
void append_json(std::string& out, const nlohmann::ordered_json& value, const JsonFormat& format);
void append_json(std::string& out, const JsonRef& value, const JsonFormat& format);

// Returns `value` as text in `format`.
std::string to_json_text(const nlohmann::ordered_json& value, const JsonFormat& format);
std::string to_json_text(const JsonRef& value, const JsonFormat& format);

// Appends a JSON string literal for the UTF-8 text `text` (quotes included).
// Code points encoded as surrogates (from a lone \uD8xx escape in the input)
// are always written as \u escapes, in both escaping modes.
// Throws DecodeError "Invalid UTF-8 data" when `text` is not UTF-8 (keys and
// values alike: nothing that is not UTF-8 is ever written).
void append_json_string(std::string& out, std::string_view text, bool ascii);

// Appends a fraction number in the shortest round-trip form described above.
void append_json_double(std::string& out, double value, bool allow_nan);

}  // namespace vantor::common
