/*
 * Joins a recorder window to its save and upload logic. Construction puts a progress bar into the
 * window's layout, creates a SaveUpload and points the window's action hooks at it. A click or
 * menu entry then goes through a hook into that SaveUpload, which reports back through
 * show_progress() and reaches the desktop through desktop_. The object name is the key by which
 * the part is found again, so it also stops a second installation in the same window.
 */
#include "app/gui/save_upload_window.h"

#include <QDesktopServices>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include "app/gui/file_manager.h"
#include "app/gui/qt_interaction.h"
#include "app/gui/recorder_window.h"

namespace vantor::app::gui {

void QtDesktop::show_file(const std::filesystem::path& file, std::function<void()> failed) {
  // context turns null when its object is destroyed, so what is passed on is a live object or
  // nullptr, not a dangling pointer.
  show_in_file_manager(file, context ? context.data() : nullptr, std::move(failed));
}

void QtDesktop::open_url(const std::string& url) { QDesktopServices::openUrl(QUrl(qt_text(url))); }

SaveUploadWindow::SaveUploadWindow(RecorderWindow& window, Diagnostics* diagnostics) : QObject(&window) {
  setObjectName(QStringLiteral("save_upload"));
  desktop_.context = this;

  // The bar goes right under the status line, above the detail line.
  bar_ = new QProgressBar(window.status_label->parentWidget());
  bar_->setObjectName(QStringLiteral("progress"));
  bar_->setAccessibleName(QStringLiteral("Förlopp"));
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  // 6 pixels of bar under a gap of 4, so that it never touches the status
  // line's text.
  bar_->setFixedHeight(10);
  bar_->setMaximumWidth(610);
  bar_->setStyleSheet(QStringLiteral(
      "QProgressBar { background: #142330; border: 1px solid #405369; border-radius: 3px; margin-top: 4px; }"
      "QProgressBar::chunk { background: #8dc2ff; border-radius: 2px; }"));
  bar_->hide();
  if (auto* rows = qobject_cast<QVBoxLayout*>(window.status_label->parentWidget()->layout())) {
    const int at = rows->indexOf(window.status_label);
    rows->insertWidget(at + 1, bar_);
  }

  // desktop_ is declared before actions_ and therefore outlives the SaveUpload that is given it.
  actions_ = std::make_unique<SaveUpload>(window.recorder(), diagnostics, desktop_,
                                          [this](std::optional<double> share) { show_progress(share); });
  // The hooks keep this bare pointer, so they may run only while this object lives.
  SaveUpload* a = actions_.get();
  window.action_hooks.save_recording = [a] { a->save_recording(); };
  window.action_hooks.load_recording = [a] { a->load_recording(); };
  window.action_hooks.open_folder = [a] { a->open_folder(); };
  window.action_hooks.save_upload_setting = [a] { a->save_upload_setting(); };
  window.action_hooks.upload_action = [a] { a->upload_action(); };
  window.action_hooks.export_diagnostics = [a] { a->export_diagnostics(); };
}

void SaveUploadWindow::show_progress(std::optional<double> share) {
  if (!share) {
    bar_->hide();
    return;
  }
  // A share of 0.4567 sets the bar to 457 and is read out as "46 %".
  bar_->setValue(static_cast<int>(std::lround(*share * 1000.0)));
  // Read out as a whole percentage (the bar's own value runs to 1000).
  const QString percent = QStringLiteral("%1 %").arg(std::lround(*share * 100.0));
  if (bar_->accessibleDescription() != percent) bar_->setAccessibleDescription(percent);
  bar_->show();
}

void install_save_upload(RecorderWindow& window, Diagnostics* diagnostics) {
  // No owner is stored here: the window, as QObject parent, deletes the part.
  if (!save_upload_of(window)) new SaveUploadWindow(window, diagnostics);
}

SaveUploadWindow* save_upload_of(RecorderWindow& window) {
  return window.findChild<SaveUploadWindow*>(QStringLiteral("save_upload"), Qt::FindDirectChildrenOnly);
}

}  // namespace vantor::app::gui
