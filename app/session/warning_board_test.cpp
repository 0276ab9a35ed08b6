/*
 * Checks the notice text of a WarningBoard after short sequences of raising and clearing, one
 * table row per sequence. Each row runs its steps on a fresh board, and the outcome is compared
 * with the text the user would see.
 */
#include "app/session/warning_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantor::app {
namespace {

TEST(WarningBoard, TheNewestWarningThatHoldsWithTheirNumber) {
  struct Row {
    const char* what;
    // Takes the board by reference, so the steps change the very board that is checked afterwards.
    std::function<void(WarningBoard&)> steps;
    std::optional<std::string> shown;
  };
  const std::vector<Row> table = {
      {"nothing holds", [](WarningBoard&) {}, std::nullopt},
      {"one", [](WarningBoard& b) { b.raise("gap", "Målåkaren syns inte."); }, "Målåkaren syns inte."},
      {"two: the newest, with the number",
       [](WarningBoard& b) {
         b.raise("gap", "Målåkaren syns inte.");
         b.raise("disk", "Lite diskutrymme.");
       },
       "Lite diskutrymme.\n(2 varningar)"},
      {"the newest cleared: the one before shows again",
       [](WarningBoard& b) {
         b.raise("gap", "Målåkaren syns inte.");
         b.raise("disk", "Lite diskutrymme.");
         b.clear("disk");
       },
       "Målåkaren syns inte."},
      {"raised again: it becomes the newest, once, with its new text",
       [](WarningBoard& b) {
         b.raise("gap", "Målåkaren syns inte.");
         b.raise("disk", "Lite diskutrymme.");
         // Two warnings hold after three raises: "gap" is replaced, not added, so the count stays
         // at 2.
         b.raise("gap", "Målåkaren syns inte igen.");
       },
       "Målåkaren syns inte igen.\n(2 varningar)"},
      {"a cause that holds nothing changes nothing",
       [](WarningBoard& b) {
         b.raise("gap", "Målåkaren syns inte.");
         b.clear("disk");
       },
       "Målåkaren syns inte."},
      {"all cleared",
       [](WarningBoard& b) {
         b.raise("gap", "Målåkaren syns inte.");
         b.raise("disk", "Lite diskutrymme.");
         b.raise("feed", "Inga data.");
         b.clear_all();
       },
       std::nullopt},
  };
  for (const Row& row : table) {
    // Names the row in a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(row.what);
    WarningBoard board;
    row.steps(board);
    EXPECT_EQ(board.text(), row.shown);
    // empty() must agree with text(): a board shows nothing exactly when it holds nothing.
    EXPECT_EQ(board.empty(), !row.shown.has_value());
  }
}

}  // namespace
}  // namespace vantor::app
