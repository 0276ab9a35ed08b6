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

// The writer's compact form of a record that simdjson has read differs from
// the line's own bytes only by bytes left out: white space between tokens,
// the '\' of "\/", and trailing zeros of a fraction. So the record is copied
// in long runs of the line, cut only where a byte is left out, rather than
// token by token.
struct Compactor {
  std::string_view in;
  std::string& out;
  std::size_t i = 0;    // the next byte of `in` to look at
  std::size_t run = 0;  // where the bytes not yet copied to `out` begin

  // The position in the compact form that in[i] will have.
  std::size_t position() const { return out.size() + (i - run); }
  // Leaves in[from, to) out; from is at or after the run's start.
  void leave_out(std::size_t from, std::size_t to) {
    out.append(in.data() + run, from - run);
    run = to;
  }
  void finish() {
    out.append(in.data() + run, in.size() - run);
    run = in.size();
  }
};

// Moves past the string literal at in[i] (its opening quote). The writer
// writes every character of a string of printable ASCII as it is, except '"'
// and '\' (escaped as \" and \\) and the controls with a short escape
// (\b \f \n \r \t); "/" is never escaped. So such a literal is kept, with \/
// turned into "/". False for anything else: a \u escape, a control
// character, a byte outside ASCII.
bool pass_string(Compactor& c) {
  const std::string_view in = c.in;
  const std::size_t n = in.size();
  std::size_t& i = c.i;
  ++i;
  for (;;) {
    if (i >= n) return false;
    const unsigned char b = static_cast<unsigned char>(in[i]);
    if (b == '"') {
      ++i;
      return true;
    }
    if (b == '\\') {
      if (i + 1 >= n) return false;
      const char e = in[i + 1];
      if (e == '/') {
        c.leave_out(i, i + 1);
        i += 2;
        continue;
      }
      if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      i += 2;
      continue;
    }
    if (b < 0x20 || b >= 0x80) return false;
    ++i;
  }
}

// Moves past the number at in[i], keeping it in the writer's form (always the
// start of its text); false for the numbers left to the writer.
//
// An integer (no point, no exponent) is held as a 64-bit integer and written
// back digit for digit: kept, unless it is -0 or longer than 18 digits.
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
bool pass_number(Compactor& c) {
  const std::string_view in = c.in;
  const std::size_t n = in.size();
  std::size_t& i = c.i;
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
    if (kept == 0 && negative) return false;
    if (kept > 0) {
      std::size_t leading = 0;
      while (in[frac_begin + leading] == '0') ++leading;
      if (leading > 3 || kept - leading > 15) return false;
    }
  } else if (int_len + kept > 15) {
    return false;
  }
  // Only zeros after the point are written as one ("I.0"): that zero is the
  // first of F.
  const std::size_t keep_end = frac_begin + (kept == 0 ? 1 : kept);
  if (keep_end < i) c.leave_out(keep_end, i);
  return true;
}

// Writes the record of `in` (a JSON object parsed by simdjson) compactly into
// `out`, and with `with_states` the span of its first top-level playerStates
// value there. False when the line holds a form pass_string and pass_number
// leave to the writer.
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
  Compactor compact{in, out};
  std::size_t& i = compact.i;
  const std::size_t n = in.size();
  // A value starts: remember where, if it is the playerStates member's.
  auto value_starts = [&] {
    if (!states_next) return false;
    states_next = false;
    states_begin = compact.position();
    return true;
  };
  while (i < n) {
    const char c = in[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        compact.leave_out(i, i + 1);
        ++i;
        break;
      case '{':
      case '[':
        if (depth == kMaxDepth) return false;
        if (value_starts()) states_depth = depth;
        is_object[depth++] = c == '{';
        expect_key = c == '{';
        ++i;
        break;
      case '}':
      case ']':
        if (depth == 0) return false;
        --depth;
        ++i;
        if (depth == states_depth) {
          states_end = compact.position();
          states_depth = kNone;
        }
        expect_key = false;
        break;
      case ',':
        ++i;
        expect_key = depth > 0 && is_object[depth - 1];
        break;
      case ':':
        ++i;
        break;
      case '"': {
        const bool key = expect_key;
        expect_key = false;
        const bool states = !key && value_starts();
        const std::size_t begin = i;
        if (!pass_string(compact)) return false;
        if (states) states_end = compact.position();
        // A key kept as it stands in the line (a "\/" in it would put a '/'
        // in the compact form, which this key has none of).
        if (key && !found && depth == 1 && in.substr(begin, i - begin) == "\"playerStates\"") {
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
        i += word.size();
        if (states) states_end = compact.position();
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) return false;
        const bool states = value_starts();
        if (!pass_number(compact)) return false;
        if (states) states_end = compact.position();
        break;
      }
    }
  }
  if (depth != 0) return false;
  compact.finish();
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
