// Text helpers shared by the libraries: the trimming rules. One function per
// definition of white space, named for the definition; every caller uses
// these, none keeps its own. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantor::common {

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c) noexcept;

// `text` without Unicode White_Space at either end: how e-mail addresses are
// trimmed before they are lower-cased.
std::u32string_view trim_unicode_white_space(std::u32string_view text) noexcept;

// UTF-8 `text` without white space at either end, where white space is
// Unicode White_Space and also the ASCII separators U+001C..U+001F: how
// recording names and the engine's output lines are trimmed. Bytes that are
// not UTF-8 are never removed.
std::string_view trim_white_space(std::string_view text) noexcept;

// The length in bytes of the white-space character (as trim_white_space
// counts it) at the start of `text`; 0 when it starts with anything else.
std::size_t white_space_length(std::string_view text) noexcept;

// Byte classes and case of ASCII, whatever the process's locale (the C
// library's isspace, isalpha, tolower... follow LC_CTYPE, which a window
// program sets from the user's environment). Bytes above 0x7F are never
// letters or space here and keep their case.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace vantor::common
