// The save, upload and local-file actions in the recorder window: connects
// the window's buttons and menu entries to a SaveUpload, shows its progress
// as a bar under the status line, and serves it the desktop through Qt (the
// file manager and the default browser).
#pragma once

#include <QObject>
#include <QPointer>
#include <QProgressBar>

#include <memory>
#include <optional>

#include "app/base/diagnostics.h"
#include "app/session/save_upload.h"

namespace vantor::app::gui {

class RecorderWindow;

// The desktop through Qt: show_in_file_manager() and QDesktopServices.
class QtDesktop : public Desktop {
 public:
  void show_file(const std::filesystem::path& file, std::function<void()> failed) override;
  // What a late failure report must outlive (the window's part).
  QPointer<QObject> context;
  void open_url(const std::string& url) override;
};

// Owned by the window (a child QObject): lives as long as the window.
class SaveUploadWindow : public QObject {
  Q_OBJECT

 public:
  SaveUploadWindow(RecorderWindow& window, Diagnostics* diagnostics);

  SaveUpload& actions() { return *actions_; }
  // The determinate bar under the status line, hidden unless a save or an
  // upload's sending runs (range 0 to 1000).
  QProgressBar* progress_bar() const { return bar_; }
  // Shows `share` (0 to 1) in the bar, which assistive technology reads as
  // a whole percentage; nothing hides the bar.
  void show_progress(std::optional<double> share);

 private:
  QtDesktop desktop_;
  QProgressBar* bar_ = nullptr;
  std::unique_ptr<SaveUpload> actions_;
};

// Adds the actions to `window` (called once, by its constructor).
void install_save_upload(RecorderWindow& window, Diagnostics* diagnostics);
// The actions of `window`; null before install_save_upload().
SaveUploadWindow* save_upload_of(RecorderWindow& window);

}  // namespace vantor::app::gui
