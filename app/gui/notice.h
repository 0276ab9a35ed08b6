// The non-activating notice window: a short message in a small borderless,
// top-most window at the top right of the screen that never takes the focus.
#pragma once

#include <QString>
#include <QWidget>

namespace vantor::app::gui {

inline constexpr int NOTICE_LIFETIME_MS = 4000;
inline constexpr int NOTICE_WRAP_PX = 420;

// Shows a notice owned by `main_window` (destroyed with it) and returns it.
// A plain notice (#173b51) destroys itself 4000 ms after it was shown; a
// warning (#633d20) has a "Stäng" button and stays until it is pressed.
// Placed at x = max(0, screen width - width - 30), y = 50. GUI thread only.
QWidget* show_notice(QWidget* main_window, const QString& text, bool warning = false);

// Shows `text` in `notice` (one that show_notice made) instead of its text:
// wrapped as there, sized anew and placed again at the top right.
void set_notice_text(QWidget* notice, const QString& text);

// The platform part: makes `notice` a tool window that is never activated and
// stays on top, then shows it without activating it.
// notice_posix.cpp (Qt window flags) and notice_win.cpp (user32 styles).
void show_without_activating(QWidget* notice);

}  // namespace vantor::app::gui
