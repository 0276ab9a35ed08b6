// Capture lines: the line splitter and the JSON parser every capture reader uses.
//
// The input is read as a capture: split by LineReader (fed in small uneven
// chunks, so lines cross its buffer edges) and compared with a plain splitter.
// Each line is then parsed the way the readers parse it (JsonParser, in place
// in the reader's padded buffer) and, separately, by simdjson alone (the fast
// path) and by the fallback parser alone. Checked on every line:
// - the fast path and the fallback parser agree, value for value, on every
//   line both accept (an integer stays an integer, numbers compare by value,
//   member order and repeated names are kept);
// - JsonParser accepts exactly the valid UTF-8 lines one of them accepts, and
//   refuses invalid UTF-8 with DecodeError;
// - the import's raw text of an accepted line (the compact ASCII form) reads
//   back to the same value;
// - for an accepted object, the raw text built from the line's own bytes
//   (where the import takes that way) is byte for byte the one written from
//   the parsed record.
#include "fuzz/fuzz_support.h"

#include "capture/raw_text.h"
#include "common/byte_source.h"
#include "common/errors.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/line_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vantor::common::JsonKind;
using vantor::common::JsonNode;
using vantor::common::JsonParser;
using vantor::common::JsonRef;
using vantor::fuzz::fail;

// Bytes from memory, handed out a few at a time in a repeating uneven pattern.
class ChoppySource : public vantor::common::ByteSource {
 public:
  explicit ChoppySource(std::string_view data) : data_(data) {}
  std::size_t read(char* buffer, std::size_t size) override {
    static constexpr std::size_t kSteps[] = {7, 1, 4096, 13, 2, 512, 3, 64};
    std::size_t n = std::min({size, data_.size() - pos_, kSteps[step_++ % std::size(kSteps)]});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t step_ = 0;
};

// LF, CR LF and a lone CR end a line; the last line may lack its end.
std::vector<std::string_view> plain_split(std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n' && data[i] != '\r') continue;
    lines.push_back(data.substr(begin, i - begin));
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    begin = i + 1;
  }
  if (begin < data.size()) lines.push_back(data.substr(begin));
  return lines;
}

std::string describe(const JsonRef& v) {
  try {
    return vantor::common::to_json_text(v, vantor::common::json_form::kCompactAscii);
  } catch (const std::exception& e) {
    return std::string("(not writable: ") + e.what() + ")";
  }
}

// Same value: kinds agree (an integer is an integer on both sides), numbers
// by value, strings byte for byte, containers in order, repeated names kept.
bool same_value(const JsonRef& a, const JsonRef& b) {
  if (a.is_number() || b.is_number()) {
    return a.is_number() && b.is_number() && a.is_integer() == b.is_integer() &&
           vantor::common::json_numbers_equal(a, b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return a.get_bool() == b.get_bool();
    case JsonKind::String: return a.get_string() == b.get_string();
    case JsonKind::Array: {
      if (a.size() != b.size()) return false;
      std::vector<JsonRef> items;
      b.for_each_item([&](const JsonRef& item) { items.push_back(item); });
      std::size_t i = 0;
      bool same = true;
      a.for_each_item([&](const JsonRef& item) { same = same && i < items.size() && same_value(item, items[i++]); });
      return same;
    }
    case JsonKind::Object: {
      if (a.size() != b.size()) return false;
      std::vector<std::pair<std::string_view, JsonRef>> members;
      b.for_each_member([&](std::string_view key, const JsonRef& value) { members.emplace_back(key, value); });
      std::size_t i = 0;
      bool same = true;
      a.for_each_member([&](std::string_view key, const JsonRef& value) {
        same = same && i < members.size() && members[i].first == key && same_value(value, members[i].second);
        ++i;
      });
      return same;
    }
    default: return false;
  }
}

// Deepest nesting of brackets outside strings (an upper bound is enough).
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void check_line(std::string_view line, JsonParser& reader_parser) {
  const bool utf8 = simdjson::validate_utf8(line.data(), line.size());
  const bool bom = line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF";

  // The readers' parse, in place in the LineReader's padded buffer.
  std::optional<JsonRef> parsed;
  try {
    parsed = reader_parser.parse(line.data(), line.size(), true);
  } catch (const vantor::common::DecodeError&) {
    if (utf8) fail("DecodeError on valid UTF-8", line);
  } catch (const vantor::common::ParseError&) {
    if (!utf8) fail("invalid UTF-8 refused as a parse error, not a decode error", line);
  }
  if (parsed && !utf8) fail("invalid UTF-8 accepted", line);

  // The fast path alone.
  static simdjson::dom::parser fast_parser;
  simdjson::dom::element fast_root;
  const bool fast_ok = !bom && fast_parser.parse(line.data(), line.size(), true).get(fast_root) == simdjson::SUCCESS;

  // The fallback parser alone (it expects valid UTF-8, as JsonParser hands it).
  JsonNode fallback_root;
  bool fallback_ok = false;
  if (utf8 && !bom) {
    try {
      vantor::common::parse_json_fallback(line, fallback_root);
      fallback_ok = true;
    } catch (const vantor::common::ParseError&) {
    }
  }

  if (fast_ok && fallback_ok && !same_value(JsonRef(fast_root), JsonRef(&fallback_root))) {
    fail("fast and fallback parsers disagree",
         std::string(line) + "\n  fast:     " + describe(JsonRef(fast_root)) +
             "\n  fallback: " + describe(JsonRef(&fallback_root)));
  }
  if (utf8 && !bom) {
    // Nesting deeper than the parsers' limits may be refused by one of them.
    const bool either = fast_ok || fallback_ok;
    if (nesting(line) < 1000 && either != parsed.has_value()) {
      fail(parsed ? "JsonParser accepts a line both parsers refuse" : "JsonParser refuses a line one parser accepts",
           std::string(line) + (fast_ok ? "\n  fast path accepts" : "\n  fast path refuses") +
               (fallback_ok ? "; fallback accepts" : "; fallback refuses"));
    }
  }
  if (!parsed) return;
  if (fast_ok && !same_value(*parsed, JsonRef(fast_root))) fail("JsonParser differs from the fast path", line);
  if (!fast_ok && fallback_ok && !same_value(*parsed, JsonRef(&fallback_root))) {
    fail("JsonParser differs from the fallback parser", line);
  }

  // The raw text the import stores reads back to the same value.
  std::string raw;
  try {
    raw = vantor::common::to_json_text(*parsed, vantor::common::json_form::kCompactAscii);
  } catch (const std::exception& e) {
    fail("an accepted line has no raw text", std::string(line) + "\n  " + e.what());
  }
  static JsonParser raw_parser;
  JsonRef again = nullptr;
  try {
    again = raw_parser.parse(raw);
  } catch (const std::exception& e) {
    fail("raw text does not read back", raw + "\n  " + e.what());
  }
  if (!same_value(*parsed, again)) fail("raw text reads back to another value", std::string(line) + "\n  raw: " + raw);

  if (parsed->is_object()) {
    std::optional<JsonRef> states = parsed->find("playerStates");
    for (const bool with_states : {false, true}) {
      if (with_states && !states) continue;
      std::string serialised, built, scratch;
      vantor::capture::serialise_raw_text(*parsed, with_states ? states : std::nullopt, 42, serialised);
      vantor::capture::write_raw_text(line, *parsed, with_states ? states : std::nullopt, 42, built, scratch);
      if (built != serialised) {
        fail("raw text from the line differs from the written one",
             std::string(line) + "\n  from the line: " + built + "\n  written:       " + serialised);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> expected = plain_split(input);

  ChoppySource source(input);
  vantor::common::LineReader reader(source, 16);
  static JsonParser reader_parser;
  std::string_view line;
  std::size_t count = 0;
  while (reader.next(line)) {
    if (count >= expected.size() || line != expected[count]) {
      fail("LineReader splits differently from the plain splitter",
           "line " + std::to_string(count + 1) + ": " + std::string(line));
    }
    ++count;
    if (reader.line_number() != count) fail("LineReader numbers lines wrongly");
    check_line(line, reader_parser);
  }
  if (count != expected.size()) fail("LineReader lost lines");
  return 0;
}
