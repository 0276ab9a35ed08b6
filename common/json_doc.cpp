/*
 * Reads JSON into JsonRef values and compares or converts them without losing number precision.
 * JsonParser::parse tries simdjson first and turns to the recursive FallbackParser only for
 * certain number and string errors, so a JsonRef points either to a simdjson element or to a
 * JsonNode of the fallback tree. Its accessors hide that difference by testing node_ first.
 * Numbers beyond 64-bit integers or the double range keep their source text, which the comparison
 * and the conversion to nlohmann's ordered_json then use.
 */
#include "common/json_doc.h"

#include "common/errors.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantor::common {

namespace {

// Bounds the recursion of FallbackParser and so its use of the stack. The root is at depth 0 and
// the test is for greater than, so 1025 arrays inside one another pass when the innermost is
// empty, and a value inside that one fails.
constexpr int kMaxDepth = 1024;

// The double nearest to a valid JSON number text, independent of the locale:
// +-infinity beyond double range, +-0 below it.
double nearest_double(std::string_view text) {
  // from_chars leaves d untouched when the result is out of range, so d cannot tell infinity from
  // zero and the text has to be examined below.
  double d = 0.0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc::result_out_of_range) return d;
  // Out of range: the decimal exponent of the leading significant digit
  // tells an overflow from an underflow.
  const bool negative = !text.empty() && text[0] == '-';
  // Without the sign, positions in the mantissa count digits only, apart from the point.
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool minus = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
      // Half the maximum leaves room to add lead, or to negate, without overflowing long long.
      exponent = std::numeric_limits<long long>::max() / 2;  // absurdly many digits
    }
    if (minus) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
  const std::size_t first = mantissa.find_first_of("123456789");
  long long lead = 0;  // decimal exponent of the leading significant digit, before `exponent`
  if (first != std::string_view::npos) {
    // Digits between the leading one and the point give a positive exponent, zeros after the point
    // a negative one: 123 has lead 2, and 0.001 has int_digits 1 and first 4, so lead -3.
    lead = first < int_digits ? static_cast<long long>(int_digits - first - 1)
                              : -static_cast<long long>(first - int_digits);
  }
  // For -1e400 lead is 0 and the sum 400, so the result is -infinity; for 0.001e-400 the sum is
  // -403 and the result 0. A mantissa of zeros alone is never an overflow.
  const bool overflow = first != std::string_view::npos && lead + exponent > 0;
  const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// Recursive descent over the text with one shared position, pos_. Each parsing method starts at
// the first character of its construct and leaves pos_ just behind the last. Errors leave through
// fail() as ParseError, after which the output node may be half filled.
class FallbackParser {
 public:
  // Keeps only a view, so the text must outlive the parser.
  explicit FallbackParser(std::string_view text, bool allow_non_finite = false)
      : s_(text), allow_non_finite_(allow_non_finite) {}

  void parse(JsonNode& out) {
    skip_ws();
    value(out, 0);
    skip_ws();
    // Accepts exactly one value per text: whatever follows it, other than whitespace, is an error.
    if (pos_ != s_.size()) fail("Extra data");
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    // The position is a zero-based byte offset, not a count of characters, so text beyond ASCII
    // shifts it.
    throw ParseError(std::string(what) + ": char " + std::to_string(pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Moves pos_ only on a match, so that callers may try a word and go on with something else. It
  // does not look at what follows: truex matches here and fails later in the caller.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  void value(JsonNode& out, int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep");
    if (pos_ >= s_.size()) fail("Expecting value");
    // Clears whatever the node held before; JsonParser hands in the same fallback_ node for parse
    // after parse.
    out = JsonNode{};
    char c = s_[pos_];
    switch (c) {
      case '{':
        object(out, depth);
        return;
      case '[':
        array(out, depth);
        return;
      case '"':
        out.kind = JsonKind::String;
        string(out.text);
        return;
      case 't':
        if (!literal("true")) fail("Expecting value");
        out.kind = JsonKind::Bool;
        out.boolean = true;
        return;
      case 'f':
        if (!literal("false")) fail("Expecting value");
        out.kind = JsonKind::Bool;
        return;
      case 'n':
        if (!literal("null")) fail("Expecting value");
        out.kind = JsonKind::Null;
        return;
      case 'N':
        // With the option off, the word is not even tried, and the input fails as strict JSON
        // requires.
        if (!allow_non_finite_ || !literal("NaN")) fail("Expecting value");
        out.kind = JsonKind::Double;
        out.dbl = std::numeric_limits<double>::quiet_NaN();
        return;
      case 'I':
        if (!allow_non_finite_ || !literal("Infinity")) fail("Expecting value");
        out.kind = JsonKind::Double;
        out.dbl = std::numeric_limits<double>::infinity();
        return;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(out);
          return;
        }
        fail("Expecting value");
    }
  }

  void object(JsonNode& out, int depth) {
    out.kind = JsonKind::Object;
    ++pos_;
    skip_ws();
    // The empty object has to be recognised before the loop, because the loop demands a key. That
    // same demand refuses a trailing comma, as in {"a":1,}.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes");
      std::string key;
      string(key);
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      // Added before its value is parsed, so the value is built in place without a copy. The
      // reference stays valid since nested calls grow only the vectors of the child node.
      // Duplicate keys are all kept, in source order.
      out.members.push_back(JsonMember{std::move(key), JsonNode{}});
      value(out.members.back().value, depth + 1);
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return;
      }
      fail("Expecting ',' delimiter");
    }
  }

  void array(JsonNode& out, int depth) {
    out.kind = JsonKind::Array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      skip_ws();
      out.items.emplace_back();
      // After a comma a value must follow, so [1,] fails here at the closing bracket.
      value(out.items.back(), depth + 1);
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return;
      }
      fail("Expecting ',' delimiter");
    }
  }

  // Encodes by value range into one to four bytes: 0x20AC falls in the third range and gives E2 82
  // AC. Surrogate values get no special treatment; 0xD800 becomes ED A0 80.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    // Checked up front so that the loop can read four characters without testing the end each
    // time.
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail("Invalid \\uXXXX escape");
      }
    }
    return v;
  }

  void string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) fail("Unterminated string");
      // Unsigned, because the bytes of multi-byte UTF-8 characters would be negative as signed
      // char and be taken for control characters below.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) fail("Invalid control character");
      if (c != '\\') {
        // Bytes are copied without a UTF-8 check. JsonParser::parse validates the whole text
        // before it comes here; direct callers of parse_json_fallback get no such check.
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) fail("Unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          // The six characters are those of a complete second escape; with fewer left, the high
          // surrogate is taken alone.
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; the next escape stands alone
            }
          }
          put_utf8(out, cp);
          break;
        }
        default:
          fail("Invalid \\escape");
      }
    }
  }

  void number(JsonNode& out) {
    if (allow_non_finite_ && literal("-Infinity")) {
      out.kind = JsonKind::Double;
      out.dbl = -std::numeric_limits<double>::infinity();
      return;
    }
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) fail("Expecting value");
    if (s_[pos_] == '0') {
      // Takes a single zero only. In 01 the 1 is left over, and the caller fails on it as extra
      // data or a missing delimiter.
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      fail("Expecting value");
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) fail("Invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) fail("Invalid number");
    }
    std::string_view token = s_.substr(start, pos_ - start);
    // std::from_chars reads numbers the same way whatever the process's
    // locale (strtod would stop at the '.' under a decimal-comma locale).
    if (integer) {
      std::int64_t v = 0;
      // The token holds nothing but an optional sign and digits, so the only possible failure is a
      // value out of range. Thus 9223372036854775807 is Int64, the next integer UInt64, and
      // 18446744073709551616 BigInt.
      if (std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc()) {
        out.kind = JsonKind::Int64;
        out.i64 = v;
        return;
      }
      std::uint64_t u = 0;
      if (token[0] != '-' && std::from_chars(token.data(), token.data() + token.size(), u).ec == std::errc()) {
        out.kind = JsonKind::UInt64;
        out.u64 = u;
        return;
      }
      out.kind = JsonKind::BigInt;
      out.text = std::string(token);
      return;
    }
    const double d = nearest_double(token);
    // Only overflow keeps the text: 1e400 becomes BigReal, while 1e-400 becomes the Double 0.
    if (std::isinf(d)) {
      out.kind = JsonKind::BigReal;
      out.text = std::string(token);
      return;
    }
    out.kind = JsonKind::Double;
    out.dbl = d;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool allow_non_finite_ = false;
};

JsonKind kind_of(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: return JsonKind::Array;
    case simdjson::dom::element_type::OBJECT: return JsonKind::Object;
    case simdjson::dom::element_type::INT64: return JsonKind::Int64;
    case simdjson::dom::element_type::UINT64: return JsonKind::UInt64;
    case simdjson::dom::element_type::DOUBLE: return JsonKind::Double;
    case simdjson::dom::element_type::STRING: return JsonKind::String;
    case simdjson::dom::element_type::BOOL: return JsonKind::Bool;
    case simdjson::dom::element_type::NULL_VALUE: return JsonKind::Null;
  }
  return JsonKind::Null;
}

// Lists the errors where the text may still be valid JSON for FallbackParser, such as a number too
// large for simdjson. Other errors are final.
bool needs_fallback(simdjson::error_code code) {
  return code == simdjson::NUMBER_ERROR ||
         code == simdjson::NUMBER_OUT_OF_RANGE || code == simdjson::STRING_ERROR;
}

// Compares two decimal integer texts (optional '-') by value.
int compare_integer_text(std::string_view a, std::string_view b) {
  bool na = !a.empty() && a[0] == '-';
  bool nb = !b.empty() && b[0] == '-';
  if (na != nb) return na ? -1 : 1;
  if (na) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // Relies on texts without leading zeros, so the longer one is the larger and equal lengths
  // compare digit by digit. For -12 and -5 the magnitude result is 1, negated to -1.
  int mag = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return na ? -mag : mag;
}

std::string integer_text(const JsonRef& v) {
  switch (v.kind()) {
    case JsonKind::Int64: return std::to_string(v.get_int64());
    case JsonKind::UInt64: return std::to_string(v.get_uint64());
    // Meant for BigInt, whose digits are kept as text; callers check is_integer() first.
    default: return std::string(v.raw_number());
  }
}

// Exact text of an integral double, or empty when it is not integral.
std::string integral_double_text(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return {};
  // The largest finite double has 309 digits before the point, so a sign and all digits fit.
  char buf[400];
  // Fixed notation with no decimals prints the exact value, not the shortest text: the double 1e23
  // gives 99999999999999991611392.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  std::string s(buf, static_cast<std::size_t>(r.ptr - buf));
  // compare_integer_text looks at the sign first and would hold -0 and 0 to be different.
  if (s == "-0") s = "0";
  return s;
}

}  // namespace

void parse_json_fallback(std::string_view text, JsonNode& out, bool allow_non_finite) {
  FallbackParser(text, allow_non_finite).parse(out);
}

JsonKind JsonRef::kind() const { return node_ ? node_->kind : kind_of(element_); }

// As with the other typed getters, the caller must check kind() first: value_unsafe() does not
// test whether the element has the requested type.
bool JsonRef::get_bool() const { return node_ ? node_->boolean : element_.get_bool().value_unsafe(); }

std::int64_t JsonRef::get_int64() const {
  return node_ ? node_->i64 : element_.get_int64().value_unsafe();
}

std::uint64_t JsonRef::get_uint64() const {
  return node_ ? node_->u64 : element_.get_uint64().value_unsafe();
}

double JsonRef::get_double() const {
  switch (kind()) {
    case JsonKind::Int64: return static_cast<double>(get_int64());
    case JsonKind::UInt64: return static_cast<double>(get_uint64());
    case JsonKind::Double: return node_ ? node_->dbl : element_.get_double().value_unsafe();
    case JsonKind::BigInt:
    // These two kinds come only from the fallback tree, as kind_of never returns them, so node_ is
    // set here. A BigReal turns into an infinity of its sign, a BigInt into the nearest double.
    case JsonKind::BigReal: return nearest_double(node_->text);
    default: return 0.0;
  }
}

std::string_view JsonRef::get_string() const {
  // The view points into the fallback tree or the simdjson document and is good only as long as
  // that is.
  return node_ ? std::string_view(node_->text) : element_.get_string().value_unsafe();
}

std::string_view JsonRef::raw_number() const { return node_ ? std::string_view(node_->text) : std::string_view(); }

// Searches from the front, so the first of several equal keys wins. A value that is not an object
// gives the same empty result as a missing key.
std::optional<JsonRef> JsonRef::find(std::string_view key) const {
  if (node_) {
    if (node_->kind != JsonKind::Object) return std::nullopt;
    for (const auto& [k, v] : node_->members) {
      if (k == key) return JsonRef(&v);
    }
    return std::nullopt;
  }
  if (element_.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  simdjson::dom::element found;
  if (simdjson::dom::object(element_).at_key(key).get(found)) return std::nullopt;
  return JsonRef(found);
}

std::size_t JsonRef::size() const {
  if (node_) return node_->kind == JsonKind::Array ? node_->items.size() : node_->members.size();
  if (element_.type() == simdjson::dom::element_type::ARRAY) return simdjson::dom::array(element_).size();
  if (element_.type() == simdjson::dom::element_type::OBJECT) return simdjson::dom::object(element_).size();
  return 0;
}

bool json_numbers_equal(const JsonRef& a, const JsonRef& b) {
  if (!a.is_number() || !b.is_number()) return false;
  JsonKind ka = a.kind();
  JsonKind kb = b.kind();
  if (ka == JsonKind::Int64 && kb == JsonKind::Int64) return a.get_int64() == b.get_int64();
  // A BigReal is unequal to every other kind. Two of them compare as doubles, which are
  // infinities, so the sign alone decides.
  if (ka == JsonKind::BigReal || kb == JsonKind::BigReal) {
    return ka == JsonKind::BigReal && kb == JsonKind::BigReal && a.get_double() == b.get_double();
  }
  // Covers the mixed integer kinds; comparing as text needs no type wide enough for both.
  if (a.is_integer() && b.is_integer()) return compare_integer_text(integer_text(a), integer_text(b)) == 0;
  if (ka == JsonKind::Double && kb == JsonKind::Double) return a.get_double() == b.get_double();
  // One integer, one double: equal only when the double is exactly that integer.
  const JsonRef& i = a.is_integer() ? a : b;
  const JsonRef& d = a.is_integer() ? b : a;
  // Converting the integer to double instead would lose digits: 9007199254740993 would round to
  // 9007199254740992 and seem equal to that double. The text comparison keeps them apart, and a
  // fraction, infinity or NaN gives an empty text, hence unequal.
  std::string dt = integral_double_text(d.get_double());
  return !dt.empty() && compare_integer_text(integer_text(i), dt) == 0;
}

nlohmann::ordered_json exact_number(std::string_view json_number) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json_number.data());
  // A binary value with its own subtype serves as carrier, because ordered_json has no number type
  // for such text. Code that handles the result must look for it with exact_number_text() before
  // treating it as bytes.
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(bytes, bytes + json_number.size()),
                                        kExactNumberSubtype);
}

std::optional<std::string_view> exact_number_text(const nlohmann::ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kExactNumberSubtype) return std::nullopt;
  // Points into the bytes held by value, so it must not outlive or survive a change of that value.
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

bool is_json_number(const nlohmann::ordered_json& value) {
  return value.is_number() || exact_number_text(value).has_value();
}

nlohmann::ordered_json to_ordered_json(const JsonRef& value) {
  switch (value.kind()) {
    case JsonKind::Null: return nullptr;
    case JsonKind::Bool: return value.get_bool();
    case JsonKind::Int64: return value.get_int64();
    case JsonKind::UInt64: return value.get_uint64();
    case JsonKind::Double: return value.get_double();
    case JsonKind::BigInt:
    case JsonKind::BigReal: return exact_number(value.raw_number());
    case JsonKind::String: return std::string(value.get_string());
    case JsonKind::Array: {
      auto out = nlohmann::ordered_json::array();
      value.for_each_item([&](const JsonRef& item) { out.push_back(to_ordered_json(item)); });
      return out;
    }
    case JsonKind::Object: {
      auto out = nlohmann::ordered_json::object();
      value.for_each_member([&](std::string_view key, const JsonRef& member) {
        std::string k(key);
        // Keeps the first of several equal keys, in agreement with JsonRef::find(); plain
        // assignment would keep the last.
        if (!out.contains(k)) out[k] = to_ordered_json(member);
      });
      return out;
    }
  }
  return nullptr;
}

JsonParser::JsonParser() = default;

// The returned JsonRef refers to parser_ or fallback_, so it is valid only until the next parse
// and while this object lives. With padded true the caller promises the readable padding bytes
// simdjson needs after the text; otherwise simdjson may copy the input to get them.
JsonRef JsonParser::parse(const char* data, std::size_t size, bool padded) {
  if (size >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
      static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF) {
    // Tested first so that broken UTF-8 is reported as a DecodeError even when the text starts
    // with a BOM.
    if (!simdjson::validate_utf8(data, size)) throw DecodeError("Invalid UTF-8 data");
    throw ParseError("Unexpected UTF-8 BOM");
  }
  simdjson::dom::element root;
  auto code = parser_.parse(data, size, !padded).get(root);
  if (!code) return JsonRef(root);
  // simdjson may stop at a different error before it reports bad UTF-8, so the text is validated
  // again. This also ensures that the fallback sees only valid UTF-8.
  if (code == simdjson::UTF8_ERROR || !simdjson::validate_utf8(data, size)) {
    throw DecodeError("Invalid UTF-8 data");
  }
  if (needs_fallback(code)) {
    // Either fills fallback_ or throws its own ParseError, which carries a position, unlike the
    // simdjson message below.
    parse_json_fallback(std::string_view(data, size), fallback_);
    return JsonRef(&fallback_);
  }
  throw ParseError(simdjson::error_message(code));
}

}  // namespace vantor::common
