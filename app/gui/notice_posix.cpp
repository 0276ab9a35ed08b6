// Notices on Linux: Qt's window flags carry the whole behaviour (tool window,
// so no taskbar entry; no focus; stays on top; shown without activation).
#include "app/gui/notice.h"

namespace vantor::app::gui {

void show_without_activating(QWidget* notice) {
  notice->setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
  notice->setAttribute(Qt::WA_ShowWithoutActivating, true);
  notice->show();
}

}  // namespace vantor::app::gui
