#include "app/gui/notice.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vantor::app::gui {

namespace {

// The text, wrapped at 420 px when it is longer (a line break of its own
// starts a new line either way).
void fill_label(QLabel* label, const QString& text) {
  label->setText(text);
  label->ensurePolished();
  int natural = 0;
  const QFontMetrics metrics(label->font());
  for (const QString& line : text.split(QLatin1Char('\n')))
    natural = std::max(natural, metrics.horizontalAdvance(line));
  const QMargins padding = label->contentsMargins();  // 24 and 18 from the style sheet
  if (natural > NOTICE_WRAP_PX) {
    label->setWordWrap(true);
    const int width = NOTICE_WRAP_PX + padding.left() + padding.right();
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width));
  } else {
    label->setWordWrap(false);
    label->setMinimumSize(0, 0);
    label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
}

// Exactly its requested size at x = max(0, screen width - width - 30), y = 50.
void place(QWidget* notice, QWidget* main_window) {
  notice->adjustSize();
  const QSize size = notice->sizeHint().expandedTo(notice->minimumSizeHint());
  QScreen* screen = main_window && main_window->screen() ? main_window->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
  notice->setGeometry(area.x() + std::max(0, area.width() - size.width() - 30), area.y() + 50, size.width(),
                      size.height());
}

}  // namespace

void set_notice_text(QWidget* notice, const QString& text) {
  auto* label = notice->findChild<QLabel*>(QStringLiteral("notice_text"));
  if (!label || label->text() == text) return;
  fill_label(label, text);
  if (QLayout* layout = notice->layout()) layout->activate();
  place(notice, notice->parentWidget());
}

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
  auto* label = new QLabel(notice);
  label->setObjectName(QStringLiteral("notice_text"));
  label->setTextFormat(Qt::PlainText);
  fill_label(label, text);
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
  place(notice, main_window);

  // 5.-7. Never activated, no taskbar button, top-most; visible only now.
  show_without_activating(notice);

  // 8. A plain notice goes after 4 seconds.
  if (!warning) QTimer::singleShot(NOTICE_LIFETIME_MS, notice, &QWidget::close);
  return notice;
}

}  // namespace vantor::app::gui
