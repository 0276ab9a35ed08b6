/*
 * Turns a parsed JsonRef or an ordered_json document into JSON text, appended to a caller's
 * string. Each append_json builds a Writer around the output and the format, and the Writer's two
 * value() overloads walk their kind of tree recursively, sharing object(), the separators and the
 * string and number functions. Text is appended as the walk goes, so when bad text, a stray binary
 * value or a refused NaN throws halfway, the output keeps what came before; to_json_text drops it
 * with its local string.
 */
#include "common/json_writer.h"

#include "common/errors.h"
#include "common/json_doc.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace vantor::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                 kHex[v & 0xF]};
  out.append(buf, 6);
}

// Byte classes: 0 copy as is, 1 needs an escape, 2 starts a multi-byte sequence.
struct EscapeTable {
  unsigned char ascii[256];
  // 0xED also leads the ordinary code points U+D000 to U+D7FF, so class 2 here means "decode and
  // look", not "escape". Other bytes from 0x80 up are class 0 and pass through within a run.
  unsigned char utf8[256];
  constexpr EscapeTable() : ascii(), utf8() {
    for (int c = 0; c < 256; ++c) {
      unsigned char cls = 0;
      if (c < 0x20 || c == '"' || c == '\\') cls = 1;
      ascii[c] = c >= 0x80 ? 2 : cls;
      // In UTF-8 mode only a surrogate (lead byte 0xED) may need an escape.
      utf8[c] = c == 0xED ? 2 : cls;
    }
  }
};
constexpr EscapeTable kEscapes;

// UTF-8 as this project holds text: well-formed UTF-8, where a code point
// of the surrogate range (ED A0 80..ED BF BF) also stands for a lone
// surrogate escape read from JSON. Anything else is not text.
bool is_generalised_utf8(std::string_view text) {
  // Read as unsigned, because plain char may be signed and the comparisons with 0x80 and above
  // would then fail.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Narrowed below for some lead bytes: E0 80 AF would be an overlong '/', and F4 90 would start
    // beyond U+10FFFF. The lead byte ED is deliberately not narrowed, which is what lets
    // surrogates in.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte with no lead, C0 or C1 (always overlong), or F5 and above.
      return false;
    }
    // Has to come before the second byte is read, which may lie past the end.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void append_control(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: append_u_escape(out, c);
  }
}

// Holds references only, so the string and the format must outlive it. `depth` is the nesting
// level of the value being written: children go at depth + 1, and the closing bracket returns to
// depth.
struct Writer {
  std::string& out;
  const JsonFormat& f;

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(f.indent) * static_cast<std::size_t>(depth), ' ');
  }
  // Indentation takes precedence over `spaced`, so no blank is left at the end of a line.
  void item_separator(int depth) {
    if (f.indent > 0) {
      out += ',';
      newline(depth);
    } else {
      out.append(f.spaced ? ", " : ",");
    }
  }
  void name_separator() { out.append(f.spaced || f.indent > 0 ? ": " : ":"); }

  // Writes a container given its members as (key, value) pairs.
  template <typename Members, typename WriteValue>
  void object(Members& members, int depth, WriteValue&& write_value) {
    // Besides giving a plain {} in indented output, this return protects the sorting below, where
    // last + 1 would pass the end of an empty vector.
    if (members.empty()) {
      out.append("{}");
      return;
    }
    // The sort must be stable so that equal names stay in document order and the last one can win:
    // b:1, a:2, b:3 sorts to a:2, b:1, b:3 and shrinks to a:2, b:3. Without sort_keys nothing is
    // merged, and repeated names are all written.
    if (f.sort_keys) {
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // A name given twice in parsed text keeps its last value, as a JSON
      // object read into a mapping does.
      auto last = members.begin();
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (it != members.begin() && it->first == last->first) {
          *last = std::move(*it);
        } else if (it != members.begin()) {
          *++last = std::move(*it);
        }
      }
      members.erase(last + 1, members.end());
    }
    out += '{';
    if (f.indent > 0) newline(depth + 1);
    bool first = true;
    for (auto& [key, value] : members) {
      if (!first) item_separator(depth + 1);
      first = false;
      append_json_string(out, key, f.ascii);
      name_separator();
      // The callback hides what the vector holds: a pointer for ordered_json, a JsonRef for parsed
      // text.
      write_value(value, depth + 1);
    }
    if (f.indent > 0) newline(depth);
    out += '}';
  }

  void value(const nlohmann::ordered_json& v, int depth) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded: out.append("null"); return;
      case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
      case T::number_integer: append_integer(v.get<std::int64_t>()); return;
      case T::number_unsigned: append_integer(v.get<std::uint64_t>()); return;
      case T::number_float: append_json_double(out, v.get<double>(), f.allow_nan); return;
      case T::string: append_json_string(out, v.get_ref<const std::string&>(), f.ascii); return;
      case T::binary:
        if (auto text = exact_number_text(v)) {
          out.append(*text);
          return;
        }
        throw ValidationError("Binary values cannot be written as JSON");
      case T::array: {
        if (v.empty()) {
          out.append("[]");
          return;
        }
        out += '[';
        if (f.indent > 0) newline(depth + 1);
        bool first = true;
        for (const auto& item : v) {
          if (!first) item_separator(depth + 1);
          first = false;
          value(item, depth + 1);
        }
        if (f.indent > 0) newline(depth);
        out += ']';
        return;
      }
      case T::object: {
        // Views of the keys and pointers to the values, so sorting moves no subtree. They stay
        // good because v is not changed during the write.
        std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
        object(members, depth, [this](const nlohmann::ordered_json* m, int d) { value(*m, d); });
        return;
      }
    }
  }

  void value(const JsonRef& v, int depth) {
    switch (v.kind()) {
      case JsonKind::Null: out.append("null"); return;
      case JsonKind::Bool: out.append(v.get_bool() ? "true" : "false"); return;
      case JsonKind::Int64: append_integer(v.get_int64()); return;
      case JsonKind::UInt64: append_integer(v.get_uint64()); return;
      case JsonKind::BigInt:
      // Copied digit for digit, since no 64-bit integer or finite double could reproduce these
      // values.
      case JsonKind::BigReal: out.append(v.raw_number()); return;
      case JsonKind::Double: append_json_double(out, v.get_double(), f.allow_nan); return;
      case JsonKind::String: append_json_string(out, v.get_string(), f.ascii); return;
      case JsonKind::Array: {
        if (v.size() == 0) {
          out.append("[]");
          return;
        }
        out += '[';
        if (f.indent > 0) newline(depth + 1);
        bool first = true;
        v.for_each_item([&](const JsonRef& item) {
          if (!first) item_separator(depth + 1);
          first = false;
          value(item, depth + 1);
        });
        if (f.indent > 0) newline(depth);
        out += ']';
        return;
      }
      case JsonKind::Object: {
        // Only sorting needs the members collected first, and indentation goes through object()
        // too. The text matches what object() would give, {} for an empty object included.
        if (!f.sort_keys && f.indent == 0) {
          // The hot path of the import: members in stored order, no buffering.
          out += '{';
          bool first = true;
          v.for_each_member([&](std::string_view key, const JsonRef& m) {
            if (!first) out.append(f.spaced ? ", " : ",");
            first = false;
            append_json_string(out, key, f.ascii);
            name_separator();
            value(m, depth + 1);
          });
          out += '}';
          return;
        }
        std::vector<std::pair<std::string_view, JsonRef>> members;
        v.for_each_member([&](std::string_view key, const JsonRef& m) { members.emplace_back(key, m); });
        object(members, depth, [this](const JsonRef& m, int d) { value(m, d); });
        return;
      }
    }
  }

  template <typename I>
  void append_integer(I v) {
    // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars cannot run out of room and its error code is not checked.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
};

}  // namespace

// Looks up the class of each byte and copies stretches that need no change in one append; `run`
// marks the first byte not yet written. The check comes before any output, so a throw leaves `out`
// as it was. The slower scan runs only on text simdjson refuses, which includes lone surrogates.
void append_json_string(std::string& out, std::string_view text, bool ascii) {
  // Text that is not UTF-8 is refused, never written: a JSON text must be
  // UTF-8 (a path converted through a code page would otherwise slip in).
  if (!simdjson::validate_utf8(text.data(), text.size()) && !is_generalised_utf8(text)) {
    throw DecodeError("Invalid UTF-8 data");
  }
  const unsigned char* table = ascii ? kEscapes.ascii : kEscapes.utf8;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    unsigned char cls = table[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    // Writes the pending stretch before the escape, or the order of the text would change.
    out.append(text.data() + run, i - run);
    if (cls == 1) {
      append_control(out, c);
      ++i;
      run = i;
      continue;
    }
    // A multi-byte sequence (input is valid UTF-8, or generalised UTF-8 for
    // lone surrogates coming from an escape).
    std::uint32_t cp;
    std::size_t len;
    if (c < 0xE0) {
      cp = c & 0x1Fu;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0Fu;
      len = 3;
    } else {
      cp = c & 0x07u;
      len = 4;
    }
    if (i + len > n) len = n - i;  // truncated input: never read past the end
    // Each further byte adds six bits: F0 9F 9A B4 goes 0, 0x1F, 0x7DA, 0x1F6B4.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (ascii || surrogate) {
      if (cp >= 0x10000) {
        std::uint32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    } else {
      // Reached in UTF-8 mode for a sequence led by 0xED that is no surrogate, such as ED 95 9C
      // (U+D55C).
      out.append(text.data() + i, len);
    }
    // Steps over the whole sequence, so its continuation bytes, also class 2 in the ASCII table,
    // are never taken for lead bytes.
    i += len;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

void append_json_double(std::string& out, double value, bool allow_nan) {
  if (!std::isfinite(value)) {
    if (!allow_nan) throw ValidationError("Out of range float values are not JSON compliant");
    out.append(std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity"));
    return;
  }
  char buf[40];
  // With no precision given, to_chars yields the fewest digits that read back as the same double,
  // whatever the locale. The longest, like -1.7976931348623157e+308, has 24 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is [-]d[.ddd]e(+|-)XX
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string digits;
  digits += sci[0];
  // With a single digit, as in 1e+16, the 'e' is at index 1 and there is no fraction to take.
  // 2.5e-03 gives the digits "25".
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The sign comes from the text and not from value < 0, so negative zero is written as -0.0.
  if (negative) out += '-';
  // Plain notation from 0.0001 up to just below 1e16. With digits "615" and exponent 1 the point
  // goes after two digits, 61.5; "15" with exponent 3 is filled up to 1500.0; "25" with exponent
  // -3 becomes 0.0025.
  if (exponent >= -4 && exponent <= 15) {
    if (exponent >= 0) {
      std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_digits) {
        out.append(digits);
        out.append(int_digits - digits.size(), '0');
        // Keeps a whole-valued double a real: without the fraction it would be read back as an
        // integer.
        out.append(".0");
      } else {
        out.append(digits, 0, int_digits);
        out += '.';
        out.append(digits, int_digits, std::string::npos);
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  int mag = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits, as in 1e-05 and 1e+16.
  if (mag < 10) out += '0';
  out.append(std::to_string(mag));
}

void append_json(std::string& out, const nlohmann::ordered_json& value, const JsonFormat& format) {
  Writer{out, format}.value(value, 0);
}

void append_json(std::string& out, const JsonRef& value, const JsonFormat& format) {
  Writer{out, format}.value(value, 0);
}

std::string to_json_text(const nlohmann::ordered_json& value, const JsonFormat& format) {
  std::string out;
  append_json(out, value, format);
  return out;
}

std::string to_json_text(const JsonRef& value, const JsonFormat& format) {
  std::string out;
  append_json(out, value, format);
  return out;
}

}  // namespace vantor::common
