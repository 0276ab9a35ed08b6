#include "app/gui/notice.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vantor::app::gui {

QWidget* show_notice(QWidget* main_window, const QString& text, bool warning) {
  // 1. A hidden top-level window owned by the main window, without decoration.
  auto* notice = new QWidget(main_window, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                              Qt::WindowDoesNotAcceptFocus);
  notice->setObjectName(QStringLiteral("notice"));
  notice->setProperty("kind", warning ? "warning" : "plain");
  notice->setAttribute(Qt::WA_DeleteOnClose);
  notice->setAttribute(Qt::WA_StyledBackground);
  notice->setAttribute(Qt::WA_ShowWithoutActivating);
  notice->setFocusPolicy(Qt::NoFocus);

  // 2. One label with the text: 24 px left and right, 18 px top and bottom,
  //    wrapped at 420 px.
  auto* layout = new QVBoxLayout(notice);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* label = new QLabel(text, notice);
  label->setObjectName(QStringLiteral("notice_text"));
  label->setTextFormat(Qt::PlainText);
  label->ensurePolished();
  const int natural = QFontMetrics(label->font()).horizontalAdvance(text);
  if (natural > NOTICE_WRAP_PX) {
    label->setWordWrap(true);
    const QMargins padding = label->contentsMargins();  // 24 and 18 from the style sheet
    const int width = NOTICE_WRAP_PX + padding.left() + padding.right();
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width));
  }
  layout->addWidget(label);

  // 3. A warning gets "Stäng" across the full width, outside focus traversal.
  if (warning) {
    auto* close = new QPushButton(QStringLiteral("Stäng"), notice);
    close->setObjectName(QStringLiteral("notice_close"));
    close->setFocusPolicy(Qt::NoFocus);
    QObject::connect(close, &QPushButton::clicked, notice, &QWidget::close);
    layout->addWidget(close);
  }

  // 4. Its own requested size, at the top right of the screen.
  notice->adjustSize();
  const QSize size = notice->sizeHint().expandedTo(notice->minimumSizeHint());
  QScreen* screen = main_window && main_window->screen() ? main_window->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
  notice->setGeometry(area.x() + std::max(0, area.width() - size.width() - 30), area.y() + 50, size.width(),
                      size.height());

  // 5.-7. Never activated, no taskbar button, top-most; visible only now.
  show_without_activating(notice);

  // 8. A plain notice goes after 4 seconds.
  if (!warning) QTimer::singleShot(NOTICE_LIFETIME_MS, notice, &QWidget::close);
  return notice;
}

}  // namespace vantor::app::gui
