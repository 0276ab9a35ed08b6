// The look of the window program: one style sheet for every widget, the
// font fallback and the header logo.
#pragma once

#include <QImage>
#include <QString>

class QApplication;

namespace vantor::app::gui {

// Window background behind the panel.
inline constexpr const char* WINDOW_BACKGROUND = "#14191f";

// The style sheet of the whole program: main window, notices and dialogs.
QString style_sheet();

// Applies the plain widget theme, the font with its fallback and the style
// sheet to `app`.
void install_look(QApplication& app);

// The header logo made from the icon: every n-th pixel in both directions,
// n = max(1, width / 32 rounded down).
QImage reduce_logo(const QImage& icon);

}  // namespace vantor::app::gui
