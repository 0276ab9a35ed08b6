/*
 * Keeps the plain path in path_ beside the displayed text with its break characters. Both the copy
 * key and the context menu end in copy(), which takes its text from copy_text().
 */
#include "app/gui/path_label.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>

#include "app/gui/vantor_dialog.h"

namespace vantor::app::gui {

namespace {
constexpr QChar kBreak(0x200B);
}

PathLabel::PathLabel(const QString& path, int wrap, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setFixedWidth(wrap);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFocusPolicy(Qt::StrongFocus);  // reached with Tab, so that it can be copied
  set_path(path);
}

void PathLabel::set_path(const QString& path) {
  path_ = path;
  setText(breakable(path));
  setSelection(0, 0);
  setAccessibleName(path);
}

QString PathLabel::copy_text() const {
  QString selected = selectedText();
  selected.remove(kBreak);
  // Falls back to the whole path when the selection held nothing but break characters, or when the
  // cleaned text does not occur in path_.
  return selected.isEmpty() || !path_.contains(selected) ? path_ : selected;
}

void PathLabel::copy() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(copy_text());
}

void PathLabel::keyPressEvent(QKeyEvent* event) {
  // Handled here because QLabel's own copy would include the break characters.
  if (event == QKeySequence::Copy) {
    copy();
    event->accept();
    return;
  }
  QLabel::keyPressEvent(event);
}

void PathLabel::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* copy_action = menu.addAction(QStringLiteral("Kopiera sökväg"));
  copy_action->setShortcut(QKeySequence::Copy);
  connect(copy_action, &QAction::triggered, this, [this] { copy(); });
  // exec() blocks until the menu closes, so a menu on the stack is enough.
  menu.exec(event->globalPos());
}

}  // namespace vantor::app::gui
