#include "capture/raw_text.h"

#include "common/json_writer.h"

#include <charconv>
#include <cstddef>

namespace vantor::capture {

namespace {

using common::JsonRef;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Deeper lines are left to the writer (capture records nest 3 or 4 deep).
constexpr std::size_t kMaxDepth = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies the string literal at in[i] (its opening quote) to `out` and moves
// `i` past it. The writer writes every character of a string of printable
// ASCII as it is, except '"' and '\' (escaped as \" and \\) and the controls
// with a short escape (\b \f \n \r \t); "/" is never escaped. So such a
// literal is copied, with \/ turned into "/". False for anything else: a
// \u escape, a control character, a byte outside ASCII.
bool append_string(std::string_view in, std::size_t& i, std::string& out) {
  const std::size_t n = in.size();
  std::size_t run = i++;
  for (;;) {
    if (i >= n) return false;
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '"') {
      ++i;
      out.append(in.data() + run, i - run);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= n) return false;
      const char e = in[i + 1];
      if (e == '/') {
        out.append(in.data() + run, i - run);
        out += '/';
        i += 2;
        run = i;
        continue;
      }
      if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      i += 2;
      continue;
    }
    if (c < 0x20 || c >= 0x80) return false;
    ++i;
  }
}

// Copies the number at in[i] to `out` in the writer's form and moves `i` past
// it; false for the numbers left to the writer.
//
// An integer (no point, no exponent) is held as a 64-bit integer and written
// back digit for digit: copied, unless it is -0 or longer than 18 digits.
//
// A fraction I.F without an exponent: its value is the double nearest to the
// decimal I.F. Let D be its digits without leading zeros and without the
// trailing zeros of F. When D has at most 15 digits, D is the shortest digit
// string that reads back to that double: any two decimals of at most 15
// significant digits (in the range of normal doubles) read as two different
// doubles, so no other string of at most 15 digits reads back to it, and a
// shorter one would be such a string. The writer writes the shortest digits
// in plain decimal for decimal exponents -4 to 15, which is I.F without the
// trailing zeros of F (I.0 when F has only zeros): for I other than 0 the
// exponent is the length of I less one (at most 14 here), for I = 0 it is
// -(1 + the leading zeros of F), so at most 3 of those. Zero is written 0.0;
// a zero with a minus sign is left to the writer.
bool append_number(std::string_view in, std::size_t& i, std::string& out) {
  const std::size_t n = in.size();
  const std::size_t start = i;
  const bool negative = in[i] == '-';
  if (negative) ++i;
  const std::size_t int_begin = i;
  while (i < n && is_digit(in[i])) ++i;
  const std::size_t int_len = i - int_begin;
  if (int_len == 0) return false;
  if (i < n && (in[i] == 'e' || in[i] == 'E')) return false;
  if (i >= n || in[i] != '.') {
    if (int_len > 18) return false;
    if (negative && int_len == 1 && in[int_begin] == '0') return false;
    out.append(in.data() + start, i - start);
    return true;
  }
  ++i;
  const std::size_t frac_begin = i;
  while (i < n && is_digit(in[i])) ++i;
  const std::size_t frac_len = i - frac_begin;
  if (frac_len == 0) return false;
  if (i < n && (in[i] == 'e' || in[i] == 'E')) return false;
  std::size_t kept = frac_len;
  while (kept > 0 && in[frac_begin + kept - 1] == '0') --kept;
  if (int_len == 1 && in[int_begin] == '0') {
    if (kept == 0) {
      if (negative) return false;
      out.append("0.0");
      return true;
    }
    std::size_t leading = 0;
    while (in[frac_begin + leading] == '0') ++leading;
    if (leading > 3 || kept - leading > 15) return false;
  } else if (int_len + kept > 15) {
    return false;
  }
  out.append(in.data() + start, frac_begin - start);  // sign, whole part and point
  if (kept == 0) {
    out += '0';
  } else {
    out.append(in.data() + frac_begin, kept);
  }
  return true;
}

// Writes the record of `in` (a JSON object parsed by simdjson) compactly into
// `out`, and with `with_states` the span of its first top-level playerStates
// value there. False when the line holds a form append_string and
// append_number leave to the writer.
bool compact_record(std::string_view in, bool with_states, std::string& out, std::size_t& states_begin,
                    std::size_t& states_end) {
  out.clear();
  states_begin = states_end = kNone;
  bool is_object[kMaxDepth];
  std::size_t depth = 0;
  bool expect_key = false;
  bool states_next = false;             // the next value is the playerStates member's
  std::size_t states_depth = kNone;     // depth outside the playerStates container
  bool found = !with_states;
  const std::size_t n = in.size();
  std::size_t i = 0;
  // A value starts: remember where, if it is the playerStates member's.
  auto value_starts = [&] {
    if (!states_next) return false;
    states_next = false;
    states_begin = out.size();
    return true;
  };
  while (i < n) {
    const char c = in[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '{':
      case '[':
        if (depth == kMaxDepth) return false;
        if (value_starts()) states_depth = depth;
        is_object[depth++] = c == '{';
        expect_key = c == '{';
        out += c;
        ++i;
        break;
      case '}':
      case ']':
        if (depth == 0) return false;
        --depth;
        out += c;
        ++i;
        if (depth == states_depth) {
          states_end = out.size();
          states_depth = kNone;
        }
        expect_key = false;
        break;
      case ',':
        out += c;
        ++i;
        expect_key = depth > 0 && is_object[depth - 1];
        break;
      case ':':
        out += c;
        ++i;
        break;
      case '"': {
        const bool key = expect_key;
        expect_key = false;
        const bool states = !key && value_starts();
        const std::size_t begin = out.size();
        if (!append_string(in, i, out)) return false;
        if (states) states_end = out.size();
        if (key && !found && depth == 1 && out.compare(begin, std::string::npos, "\"playerStates\"") == 0) {
          found = true;
          states_next = true;
        }
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (in.substr(i, word.size()) != word) return false;
        const bool states = value_starts();
        out.append(word);
        i += word.size();
        if (states) states_end = out.size();
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) return false;
        const bool states = value_starts();
        if (!append_number(in, i, out)) return false;
        if (states) states_end = out.size();
        break;
      }
    }
  }
  if (depth != 0) return false;
  return !with_states || (states_begin != kNone && states_end != kNone);
}

void append_line_number(std::string& out, std::uint64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(",\"collectorLine\":");
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += '}';
}

}  // namespace

void serialise_raw_text(const JsonRef& record, const std::optional<JsonRef>& states, std::uint64_t number,
                        std::string& out) {
  const auto& form = common::json_form::kCompactAscii;
  out.clear();
  out.append("{\"data\":");
  const std::size_t states_begin = out.size();
  if (states) {
    common::append_json(out, *states, form);
  } else {
    out.append("null");
  }
  const std::size_t states_end = out.size();
  // The player states are written once and copied into the record.
  out.append(",\"collectorRecord\":{");
  bool first = true;
  bool states_written = false;
  record.for_each_member([&](std::string_view key, const JsonRef& value) {
    if (!first) out += ',';
    first = false;
    common::append_json_string(out, key, true);
    out += ':';
    if (states && !states_written && key == "playerStates") {
      states_written = true;
      out.append(out, states_begin, states_end - states_begin);
    } else {
      common::append_json(out, value, form);
    }
  });
  out += '}';
  append_line_number(out, number);
}

bool raw_text_from_line(std::string_view line, bool with_states, std::uint64_t number, std::string& out,
                        std::string& scratch) {
  std::size_t states_begin = 0;
  std::size_t states_end = 0;
  if (!compact_record(line, with_states, scratch, states_begin, states_end)) return false;
  if (scratch.empty() || scratch.front() != '{') return false;
  out.clear();
  out.reserve(scratch.size() * 2 + 64);
  out.append("{\"data\":");
  if (with_states) {
    out.append(scratch, states_begin, states_end - states_begin);
  } else {
    out.append("null");
  }
  out.append(",\"collectorRecord\":");
  out.append(scratch);
  append_line_number(out, number);
  return true;
}

void write_raw_text(std::string_view line, const JsonRef& record, const std::optional<JsonRef>& states,
                    std::uint64_t number, std::string& out, std::string& scratch) {
  if (!record.is_fallback() && record.is_object() &&
      raw_text_from_line(line, states.has_value(), number, out, scratch)) {
    return;
  }
  serialise_raw_text(record, states, number, out);
}

}  // namespace vantor::capture
