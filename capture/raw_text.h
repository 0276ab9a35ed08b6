// The raw text the import stores for one capture line:
//
//   {"data":<playerStates or null>,"collectorRecord":<record>,"collectorLine":N}
//
// compact (no white space), every character outside ASCII as a \u escape
// with lower-case hexadecimal digits, numbers in the JSON writer's forms
// (common/json_writer.h), members in the order of the line.
//
// Most capture lines are already compact ASCII JSON whose numbers differ from
// the writer's forms at most by trailing zeros of a fraction. Such a line's
// raw text is built from the line's own bytes (copied, with those zeros
// dropped) instead of by writing the parsed record again, which is several
// times faster. Every other line is written from the parsed record. Both ways
// give the same bytes; raw_text_from_line only takes the lines for which that
// is certain, and refuses the rest.
#pragma once

#include "common/json_doc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::capture {

// Writes the raw text of a line into `out` (replacing its content). `line` is
// the line's text, `record` its parse (common::JsonParser) and `states` the
// record's `playerStates` member when the line is a "states" record (the
// first one when the name repeats), else nullopt; `number` is the line's
// number. `scratch` is a buffer the call may use (kept by the caller so that
// its memory is reused). Throws DecodeError as the JSON writer does for text
// that is not UTF-8 (the parser never hands such text over).
void write_raw_text(std::string_view line, const common::JsonRef& record, const std::optional<common::JsonRef>& states,
                    std::uint64_t number, std::string& out, std::string& scratch);

// The raw text written from the parsed record alone, with the JSON writer.
void serialise_raw_text(const common::JsonRef& record, const std::optional<common::JsonRef>& states,
                        std::uint64_t number, std::string& out);

// The raw text built from the bytes of `line`, a JSON object that
// common::JsonParser accepted on its fast path (simdjson); `with_states` tells
// whether `data` is the line's first top-level `playerStates` member (a
// "states" record) or null. Returns false, leaving `out` unspecified, unless
// the line holds only forms whose raw text is certain to equal
// serialise_raw_text's: white space outside strings (dropped); strings of
// printable ASCII with the escapes \" \\ \b \f \n \r \t and \/ (written as
// "/"); true, false, null; integers other than -0 with at most 18 digits;
// fractions without an exponent whose digits, trailing zeros of the fraction
// left out, number at most 15 (leading zeros of a value below 1 not counted,
// at most 3 of them), other than a zero with a minus sign. Such a fraction
// is written with its trailing zeros dropped (a whole number keeps ".0").
bool raw_text_from_line(std::string_view line, bool with_states, std::uint64_t number, std::string& out,
                        std::string& scratch);

}  // namespace vantor::capture
