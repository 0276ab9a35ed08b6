// Notices on Windows: the native window gets WS_EX_NOACTIVATE and
// WS_EX_TOOLWINDOW, is shown with SW_SHOWNOACTIVATE and made top-most without
// being activated. The results of the calls are not checked: a notice whose
// styles could not be set still shows.
#include "app/gui/notice.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace vantor::app::gui {

void show_without_activating(QWidget* notice) {
  notice->setAttribute(Qt::WA_ShowWithoutActivating, true);
  HWND own = reinterpret_cast<HWND>(notice->winId());
  // The frame is the toolkit window itself when that is top-level (for an
  // owned pop-up GetParent names the owner, which must not be restyled); only
  // a child window inside a wrapper has the frame as its parent.
  HWND frame = own;
  if (GetWindowLongPtrW(own, GWL_STYLE) & WS_CHILD) {
    if (HWND parent = GetParent(own)) frame = parent;
  }
  LONG_PTR style = GetWindowLongPtrW(frame, GWL_EXSTYLE);
  SetWindowLongPtrW(frame, GWL_EXSTYLE, style | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW);
  notice->show();  // Qt shows with SW_SHOWNOACTIVATE for WA_ShowWithoutActivating
  ShowWindow(frame, SW_SHOWNOACTIVATE);
  SetWindowPos(frame, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
}

}  // namespace vantor::app::gui
