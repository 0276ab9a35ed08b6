// The window's one warning notice: which warnings hold now, and what the
// notice shows.
//
// Warnings do not pile up as notices of their own: the notice shows the
// newest warning that still holds, with the number of those that hold when
// there is more than one. A warning goes when its cause is gone (a live
// health warning that cleared), when the run has ended, or when the user
// closes the notice. GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantor::app {

class WarningBoard {
 public:
  // The warning about `cause` holds, with `text`: it becomes the newest
  // (raised again, it moves to the front with its new text).
  void raise(const std::string& cause, const std::string& text);
  // The cause is gone; nothing when it held no warning.
  void clear(const std::string& cause);
  void clear_all();

  std::size_t count() const noexcept { return held_.size(); }
  bool empty() const noexcept { return held_.empty(); }
  // What the notice shows: nothing while no warning holds; else the newest
  // warning's text, followed, when more than one holds, by a line
  // "(N varningar)".
  std::optional<std::string> text() const;

 private:
  struct Held {
    std::string cause;
    std::string text;
  };
  std::vector<Held> held_;  // oldest first
};

}  // namespace vantor::app
