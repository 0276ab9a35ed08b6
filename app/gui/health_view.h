// The health line under the status line: a small round mark (neutral when
// all is well, amber on a warning) and the live figures of the recording, or
// after it the summary of the capture. Shows the Recorder's state only.
#pragma once

#include <QLabel>
#include <QWidget>

#include "app/session/recorder_state.h"

namespace vantor::app::gui {

class HealthView : public QWidget {
  Q_OBJECT

 public:
  HealthView(int wrap_width, QWidget* parent);

  // Shows the health line or the summary of `state`; hidden when neither
  // is set.
  void show_state(const RecorderState& state);

  QLabel* mark() const { return mark_; }
  QLabel* text() const { return text_; }
  // "neutral" or "amber".
  QString level() const;

 private:
  QLabel* mark_;
  QLabel* text_;
};

}  // namespace vantor::app::gui
