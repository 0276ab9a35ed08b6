#include "settings/safe_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vantor::settings {
namespace {

struct SafeNameCase {
  std::string name;
  std::string expected;
};

void PrintTo(const SafeNameCase& c, std::ostream* out) {
  *out << "\"" << c.name << "\" -> \"" << c.expected << "\"";
}

class SafeName : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeName, MakesAWindowsSafeNamePart) {
  EXPECT_EQ(safe_name(GetParam().name), GetParam().expected);
}

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeName,
    ::testing::Values(
        // Nothing usable left.
        SafeNameCase{"", "Inspelning"}, SafeNameCase{" . .. .", "Inspelning"},
        // Refused characters and control characters become "-", one each.
        SafeNameCase{"Lopp: Alpe/Du\\Zwift", "Lopp- Alpe-Du-Zwift"},
        SafeNameCase{"<>:\"/\\|?*", "---------"}, SafeNameCase{"a\tb\nc", "a-b-c"},
        SafeNameCase{std::string("a\0b\x1f"
                                 "c\x7f",
                                 6),
                     "a-b-c\x7f"},
        SafeNameCase{"-", "-"}, SafeNameCase{" --a-- ", "--a--"},
        // Only plain spaces and dots are stripped, from both ends.
        SafeNameCase{"..Kväll.. ", "Kväll"}, SafeNameCase{"\u00a0Lopp\u00a0", "\u00a0Lopp\u00a0"},
        SafeNameCase{" ?Lopp? ", "-Lopp-"},
        // Reserved device names, judged on the part before the first dot.
        SafeNameCase{"con", "_con"}, SafeNameCase{"CoN.txt", "_CoN.txt"},
        SafeNameCase{"con.tar.gz", "_con.tar.gz"}, SafeNameCase{" nul. ", "_nul"},
        SafeNameCase{"PRN", "_PRN"}, SafeNameCase{"aux.", "_aux"}, SafeNameCase{"COM0", "_COM0"},
        SafeNameCase{"com9.x", "_com9.x"}, SafeNameCase{"Lpt1", "_Lpt1"},
        SafeNameCase{"LPT9", "_LPT9"}, SafeNameCase{"COM10", "COM10"}, SafeNameCase{"LPT", "LPT"},
        SafeNameCase{"con .txt", "con .txt"}, SafeNameCase{"conx", "conx"},
        SafeNameCase{"con\u00a0", "con\u00a0"}, SafeNameCase{"my.con", "my.con"},
        SafeNameCase{"con:", "con-"},
        // 100 code points, counted after the ends were stripped; the cut may
        // leave a space or a dot at the end.
        SafeNameCase{"  " + repeat("a", 150), repeat("a", 100)},
        SafeNameCase{" " + repeat("\u00e5", 150) + " ", repeat("\u00e5", 100)},
        SafeNameCase{repeat("\U0001F6B4", 101), repeat("\U0001F6B4", 100)},
        SafeNameCase{repeat("a", 99) + " b", repeat("a", 99) + " "},
        SafeNameCase{repeat("b", 99) + ".c", repeat("b", 99) + "."},
        SafeNameCase{repeat("x", 100), repeat("x", 100)},
        SafeNameCase{"con" + repeat("x", 100), "con" + repeat("x", 97)}));

}  // namespace
}  // namespace vantor::settings
