/*
 * Keeps the warnings that hold in the order they were raised, one per cause, and builds the notice
 * from the last.
 */
#include "app/session/warning_board.h"

#include <algorithm>

namespace vantor::app {

void WarningBoard::raise(const std::string& cause, const std::string& text) {
  // Dropping the old entry first keeps causes unique and moves a repeated one to the end.
  clear(cause);
  held_.push_back(Held{cause, text});
}

void WarningBoard::clear(const std::string& cause) {
  held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.cause == cause; }),
              held_.end());
}

void WarningBoard::clear_all() { held_.clear(); }

std::optional<std::string> WarningBoard::text() const {
  if (held_.empty()) return std::nullopt;
  std::string out = held_.back().text;
  if (held_.size() > 1) out += "\n(" + std::to_string(held_.size()) + " varningar)";
  return out;
}

}  // namespace vantor::app
