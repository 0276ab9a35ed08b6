// Reading JSON text that comes from outside (capture lines, replies).
//
// JsonParser accepts every document RFC 8259 accepts. The fast path is
// simdjson's DOM; a line that simdjson refuses only because of a number it
// cannot hold (an integer beyond 64 bits, a real beyond double range) or a
// lone surrogate escape is parsed again by a small strict parser of our own,
// which keeps such numbers as their exact text. Either way the caller sees a
// JsonRef, a cheap view that answers the same questions for both.
#pragma once

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::common {

enum class JsonKind : std::uint8_t {
  Null,
  Bool,
  Int64,
  UInt64,   // an integer above INT64_MAX that fits 64 bits
  BigInt,   // an integer beyond 64 bits; raw_number() holds its exact text
  Double,
  BigReal,  // a real beyond double range; raw_number() holds its text, get_double() is +-inf
  String,
  Array,
  Object,
};

struct JsonMember;

// A value parsed by the fallback parser. Strings are UTF-8; a lone surrogate
// escape is kept as its three-byte generalised UTF-8 form (ED A0 80..ED BF BF).
// Members are a named struct rather than std::pair: a pair of an incomplete
// type is refused by clang with libstdc++ in C++20.
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double dbl = 0.0;
  std::string text;  // string value, or the raw token of BigInt / BigReal
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
};

// One member of an object, in document order.
struct JsonMember {
  std::string key;
  JsonNode value;
};

// A read-only view of a parsed value. Valid as long as the parser (or node)
// that produced it is alive and has not parsed the next document.
class JsonRef {
 public:
  JsonRef(simdjson::dom::element element) : element_(element), node_(nullptr) {}
  JsonRef(const JsonNode* node) : node_(node) {}

  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }
  // A JSON integer: no fraction and no exponent in the text, any size.
  bool is_integer() const {
    auto k = kind();
    return k == JsonKind::Int64 || k == JsonKind::UInt64 || k == JsonKind::BigInt;
  }
  // Any JSON number (never a boolean).
  bool is_number() const { return is_integer() || kind() == JsonKind::Double || kind() == JsonKind::BigReal; }

  bool get_bool() const;
  std::int64_t get_int64() const;    // only for Int64
  std::uint64_t get_uint64() const;  // only for UInt64
  double get_double() const;         // any number, as the nearest double
  std::string_view get_string() const;
  std::string_view raw_number() const;  // BigInt / BigReal only

  // The member `key` of an object (the first one when a name repeats);
  // nullopt when absent or when this is not an object.
  std::optional<JsonRef> find(std::string_view key) const;
  // Number of elements of an array or members of an object.
  std::size_t size() const;

  template <typename F>
  void for_each_item(F&& f) const {
    if (node_) {
      for (const auto& item : node_->items) f(JsonRef(&item));
    } else {
      for (simdjson::dom::element e : simdjson::dom::array(element_)) f(JsonRef(e));
    }
  }
  template <typename F>
  void for_each_member(F&& f) const {
    if (node_) {
      for (const auto& [key, value] : node_->members) f(std::string_view(key), JsonRef(&value));
    } else {
      for (auto field : simdjson::dom::object(element_)) f(field.key, JsonRef(field.value));
    }
  }

  bool is_fallback() const { return node_ != nullptr; }
  simdjson::dom::element element() const { return element_; }
  const JsonNode* node() const { return node_; }

 private:
  simdjson::dom::element element_;
  const JsonNode* node_;
};

// Numbers compared by value, as JSON numbers: 42 equals 42.0; 2^53+1 does
// not equal the double 2^53. Non-numbers compare unequal.
bool json_numbers_equal(const JsonRef& a, const JsonRef& b);

// Exact numbers in documents. nlohmann's values hold numbers as 64-bit
// integers or doubles; a number that fits neither (an integer beyond 64 bits,
// a real beyond double range) is held as an "exact number": a binary value of
// subtype kExactNumberSubtype whose bytes are the number's JSON text. The JSON
// writer writes it back as that text, so every document read and written
// keeps every number exactly. Documents never hold other binary values.
inline constexpr std::uint8_t kExactNumberSubtype = 0x4e;  // 'N'
// `json_number` must be a valid JSON number text (not checked here).
nlohmann::ordered_json exact_number(std::string_view json_number);
// The text of an exact number; nullopt for any other value.
std::optional<std::string_view> exact_number_text(const nlohmann::ordered_json& value);
// True for a JSON number of any size: nlohmann's numbers and exact numbers.
bool is_json_number(const nlohmann::ordered_json& value);

// Copies a parsed value into a document we build, losslessly: integers beyond
// 64 bits and reals beyond double range become exact numbers.
nlohmann::ordered_json to_ordered_json(const JsonRef& value);

// Bytes that may be read after the end of a buffer handed to parse(..., padded=true).
inline constexpr std::size_t kJsonPadding = simdjson::SIMDJSON_PADDING;

class JsonParser {
 public:
  JsonParser();

  // Parses one JSON document. With `padded`, kJsonPadding bytes after
  // data[size] must be readable (their content does not matter); otherwise
  // the text is copied first. Throws DecodeError when the bytes are not valid
  // UTF-8 and ParseError when they are not one valid JSON document (a UTF-8
  // byte-order mark included). The result is valid until the next call.
  JsonRef parse(const char* data, std::size_t size, bool padded = false);
  JsonRef parse(std::string_view text) { return parse(text.data(), text.size(), false); }

 private:
  simdjson::dom::parser parser_;
  JsonNode fallback_;
};

// Parses `text` with the fallback parser alone (exposed for tests).
// Throws ParseError on invalid JSON. With `allow_non_finite`, the words NaN,
// Infinity and -Infinity are also read, as Double values (for files written
// by tools that emit them; the caller decides whether to accept the value).
void parse_json_fallback(std::string_view text, JsonNode& out, bool allow_non_finite = false);

}  // namespace vantor::common
