#include "settings/safe_name.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace vantor::settings {

namespace {

constexpr std::size_t kMaxCodePoints = 100;

// Length of the UTF-8 sequence that starts with `lead`; a stray byte counts
// as a character of its own.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 1;
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

bool is_reserved_device(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 &&
         (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) && upper[3] >= '0' &&
         upper[3] <= '9';
}

}  // namespace

std::string safe_name(std::string_view name) {
  // 1. Characters Windows refuses in a name become "-".
  std::string replaced;
  replaced.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool refused = u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' ||
                   c == '\\' || c == '|' || c == '?' || c == '*';
    replaced.push_back(refused ? '-' : c);
  }
  // 2. Plain spaces and dots go from both ends (no other white space).
  std::string_view view(replaced);
  while (!view.empty() && (view.front() == ' ' || view.front() == '.')) view.remove_prefix(1);
  while (!view.empty() && (view.back() == ' ' || view.back() == '.')) view.remove_suffix(1);
  // 3. The first 100 code points.
  std::size_t end = 0;
  for (std::size_t count = 0; end < view.size() && count < kMaxCodePoints; ++count) {
    end += sequence_length(view, end);
  }
  std::string result(view.substr(0, end));
  // 4. Nothing left.
  if (result.empty()) return "Inspelning";
  // 5. Reserved device names, judged on the part before the first dot.
  if (is_reserved_device(std::string_view(result).substr(0, result.find('.')))) {
    result.insert(result.begin(), '_');
  }
  return result;
}

}  // namespace vantor::settings
