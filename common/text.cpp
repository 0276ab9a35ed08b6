/*
 * Recognises and trims Unicode white space, in UTF-8 bytes and in UTF-32 code points. The UTF-8
 * side measures one space at either end and cuts it off until none is left; the UTF-32 side tests
 * single code points. The two sets differ: the UTF-8 side also takes the control characters 0x1C
 * to 0x1F.
 */
#include "common/text.h"

#include <array>

namespace vantor::common {

namespace {

// substr shortens to what is there, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Size of the white-space character at the start of `s` (0 when none).
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  static constexpr std::array<std::string_view, 8> kSpaces = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (starts_with(s, sp)) return sp.size();
  }
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

std::size_t space_at_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // The tail must be exactly one space. For "a b" the two-byte tail " b" starts with a space of
    // length 1, not 2, so nothing is cut.
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string_view trim_unicode_white_space(std::u32string_view text) noexcept {
  while (!text.empty() && is_unicode_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_unicode_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t white_space_length(std::string_view text) noexcept { return space_at_start(text); }

// The result is a view into the caller's text, and is empty when the text is all white space.
std::string_view trim_white_space(std::string_view text) noexcept {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

}  // namespace vantor::common
