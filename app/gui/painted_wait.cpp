/*
 * Runs work on a helper thread while the GUI thread sits in a local event loop. An
 * application-wide filter discards input until the helper posts quit; then the thread is joined,
 * cursor and filter are restored, and a caught exception is passed on.
 */
#include "app/gui/painted_wait.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <thread>

namespace vantor::app::gui {

namespace {

// Drops user input and close requests for the whole program.
class InputBlocker : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::NonClientAreaMouseButtonPress:
      case QEvent::NonClientAreaMouseButtonRelease:
      case QEvent::NonClientAreaMouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::ContextMenu:
      case QEvent::Close:
        // Returning true ends delivery; ignoring a Close event also tells Qt that the window stays
        // open.
        event->ignore();
        return true;
      default:
        return QObject::eventFilter(watched, event);
    }
  }
};

}  // namespace

void run_while_painted(const std::function<void()>& work) {
  QEventLoop loop;
  InputBlocker blocker;
  // Needs no lock: the helper writes it before join() returns and it is read only afterwards.
  std::exception_ptr failure;
  qApp->installEventFilter(&blocker);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::thread helper([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued: delivered once the loop runs, even if it has not started yet.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  // Must come before `helper` is destroyed, as destroying a joinable thread terminates the
  // program.
  helper.join();
  QApplication::restoreOverrideCursor();
  qApp->removeEventFilter(&blocker);
  // Last, so that cursor and filter are already restored when the exception leaves.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vantor::app::gui
