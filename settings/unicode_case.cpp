/*
 * Decodes UTF-8 into code points, lower-cases them by full Unicode rules, where one character may
 * become several, and encodes code points as UTF-8. Decoding is strict and throws DecodeError, so
 * the other steps can assume real code points. Characters outside ASCII are lower-cased from the
 * unicode_data tables, whose ranges and runs are binary-searched and so must stay sorted by start
 * and free of overlaps. Capital sigma is handled apart because its form depends on its neighbours.
 */
#include "settings/unicode_case.h"

#include "common/errors.h"

#include <algorithm>

namespace vantor::settings {

namespace {

using unicode_data::CodeRange;

[[noreturn]] void throw_not_utf8(std::string_view what) {
  throw common::DecodeError(std::string(what) + " is not valid UTF-8");
}

// Takes the last range that starts at or before `c` and tests its end. With ranges 10-20 and
// 30-40, 25 finds 30-40, steps back to 10-20 and fails, as 25 > 20.
bool in_ranges(const CodeRange* ranges, std::size_t count, char32_t c) {
  const CodeRange* end = ranges + count;
  const CodeRange* it = std::upper_bound(
      ranges, end, static_cast<std::uint32_t>(c),
      [](std::uint32_t value, const CodeRange& range) { return value < range.first; });
  if (it == ranges) return false;
  --it;
  return c <= it->last;
}

bool is_case_ignorable(char32_t c) {
  return in_ranges(unicode_data::kCaseIgnorable, unicode_data::kCaseIgnorableCount, c);
}

bool is_cased(char32_t c) { return in_ranges(unicode_data::kCased, unicode_data::kCasedCount, c); }

// Appends the lower-case form of `c`, final sigma aside.
void append_lower(std::u32string& out, char32_t c) {
  using unicode_data::kLowerRuns;
  const auto* runs_end = kLowerRuns + unicode_data::kLowerRunCount;
  const auto* it = std::upper_bound(
      kLowerRuns, runs_end, static_cast<std::uint32_t>(c),
      [](std::uint32_t value, const unicode_data::LowerRun& run) { return value < run.start; });
  if (it != kLowerRuns) {
    --it;
    // A run maps only every stride-th code point from its start: with start 0x100 and stride 2,
    // 0x102 is mapped, while 0x101 falls through to the special cases below.
    if (c <= it->end && (c - it->start) % static_cast<std::uint32_t>(it->stride) == 0) {
      // The sum is signed and 64 bits wide so that a negative delta cannot wrap.
      out.push_back(static_cast<char32_t>(static_cast<std::int64_t>(c) + it->delta));
      return;
    }
  }
  for (std::size_t i = 0; i < unicode_data::kLowerSpecialCount; ++i) {
    const auto& special = unicode_data::kLowerSpecials[i];
    if (special.code_point == c) {
      out.append(special.lower, special.lower + special.length);
      return;
    }
  }
  out.push_back(c);
}

// U+03A3 at `i` is final when a cased letter precedes it and none follows it,
// case-ignorable characters skipped on both sides.
bool is_final_sigma(std::u32string_view text, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(text[j - 1])) --j;
  // A sigma with no cased letter before it, such as one standing alone, takes the ordinary form.
  if (j == 0 || !is_cased(text[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < text.size() && is_case_ignorable(text[k])) ++k;
  return k == text.size() || !is_cased(text[k]);
}

}  // namespace

std::u32string decode_utf8(std::string_view text, std::string_view what) {
  std::u32string out;
  out.reserve(text.size());
  auto fail = [&] { throw_not_utf8(what); };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, c = b & 0x07, min = 0x10000;
    } else {
      fail();
    }
    // The remaining size includes the lead byte, so a three-byte lead with 2 bytes left gives 2 <=
    // 2 and fails before the loop reads past the end.
    if (text.size() - i <= static_cast<std::size_t>(extra)) fail();
    for (int k = 1; k <= extra; ++k) {
      unsigned char cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) fail();
      c = (c << 6) | (cont & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below the minimum 0x80), values past the last code
    // point, and surrogates.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) fail();
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Expects code points as decode_utf8 returns them, since none are checked here. U+00E5 becomes C3
// A5: 0xC0 | 3, then 0x80 | 0x25.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u32string to_lower_full(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == 0x03A3) {
      // The neighbours are looked up in `text`, not in `out`, because final sigma is decided on
      // the original characters.
      out.push_back(is_final_sigma(text, i) ? 0x03C2 : 0x03C3);
    } else if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      append_lower(out, c);
    }
  }
  return out;
}

}  // namespace vantor::settings
