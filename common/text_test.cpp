#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::common {
namespace {

TEST(Text, TrimmingRulesTable) {
  struct Case {
    std::string text;
    std::string trimmed;  // trim_white_space
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n Pilot Test \v\f", "Pilot Test"},
      {"\xC2\xA0\xE3\x80\x80" "Åsa\xE2\x80\x8A", "Åsa"},  // no-break space, ideographic space, hair space
      {"\x1C" "a b\x1F", "a b"},  // the ASCII separators count only for names
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // a zero-width space is not white space
      {" \xFF ", "\xFF"},  // a byte that is not UTF-8 is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
  EXPECT_EQ(trim_unicode_white_space(U"\u2028 Rider@Example.com\u3000"), U"Rider@Example.com");
  EXPECT_EQ(trim_unicode_white_space(U"\x1C" "a\x1F"), U"\x1C" "a\x1F");
  EXPECT_EQ(trim_unicode_white_space(U" \u200B "), U"\u200B");
  EXPECT_TRUE(is_unicode_white_space(0x85));
  EXPECT_FALSE(is_unicode_white_space(0x1C));
  EXPECT_FALSE(is_unicode_white_space(0x200B));
}

}  // namespace
}  // namespace vantor::common
