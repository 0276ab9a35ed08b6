#include "app/gui/health_view.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QStyle>

namespace vantor::app::gui {

namespace {

constexpr int kMarkSize = 10;

void set_level(QWidget* widget, const char* level) {
  if (widget->property("level").toString() == QLatin1String(level)) return;
  widget->setProperty("level", level);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace

HealthView::HealthView(int wrap_width, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("health"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // The mark sits beside the first line of text, in a column of its width.
  auto* mark_column = new QWidget(this);
  mark_column->setFixedWidth(kMarkSize);
  auto* column = new QVBoxLayout(mark_column);
  column->setContentsMargins(0, 5, 0, 0);
  column->setSpacing(0);
  mark_ = new QLabel(mark_column);
  mark_->setObjectName(QStringLiteral("health_mark"));
  mark_->setFixedSize(kMarkSize, kMarkSize);
  column->addWidget(mark_);
  column->addStretch(1);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("health_text"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  // The view spans the panel (a box layout centres a narrower widget), and
  // the text wraps within the status line's width.
  text_->setMaximumWidth(wrap_width - kMarkSize - 8);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  row->addWidget(mark_column);
  row->addWidget(text_, 1);
  row->addStretch(0);
  set_level(mark_, "neutral");
  set_level(text_, "neutral");
  // Assistive technology reads the line by this name, with the warning
  // state told in words (the mark's colour alone says nothing to it).
  text_->setAccessibleName(QStringLiteral("Inspelningens hälsa"));
  mark_->setAccessibleName(QStringLiteral("Hälsomarkering"));
  mark_->setAccessibleDescription(QStringLiteral("Inga varningar"));
  setVisible(false);
}

void HealthView::show_state(const RecorderState& s) {
  const std::string& shown = s.live_summary.empty() ? s.health : s.live_summary;
  const QString text = QString::fromStdString(shown);
  if (text_->text() != text) text_->setText(text);
  const char* level = s.health_amber ? "amber" : "neutral";
  set_level(mark_, level);
  set_level(text_, level);
  if (text_->accessibleDescription() != text) text_->setAccessibleDescription(text);
  const QString mark_text = s.health_amber ? QStringLiteral("Varning") : QStringLiteral("Inga varningar");
  if (mark_->accessibleDescription() != mark_text) mark_->setAccessibleDescription(mark_text);
  setVisible(!shown.empty());
}

QString HealthView::level() const { return mark_->property("level").toString(); }

}  // namespace vantor::app::gui
