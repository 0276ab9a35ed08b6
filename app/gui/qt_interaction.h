// Modal Qt message boxes and file choosers behind the Interaction interface.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/session/interaction.h"

namespace vantor::app::gui {

class QtInteraction : public Interaction {
 public:
  // Boxes without a parent of their own belong to `main_window`.
  explicit QtInteraction(QWidget* main_window = nullptr) : main_window_(main_window) {}
  // Replaces the fallback parent given to the constructor. The widget is not owned here, and null
  // is a valid value.
  void set_main_window(QWidget* main_window) { main_window_ = main_window; }

  void error(const std::string& title, const std::string& text, Parent parent = nullptr) override;
  void warning(const std::string& title, const std::string& text, Parent parent = nullptr) override;
  void information(const std::string& title, const std::string& text, Parent parent = nullptr) override;
  // True stands for Yes. No is the default button, so pressing Enter returns false.
  bool ask_yes_no(const std::string& title, const std::string& text, Parent parent = nullptr) override;
  // A cancelled chooser gives nullopt, so callers must test the result before using the path.
  // `filter` is in Qt's name filter form, such as "Inspelning (*.jsonl)".
  std::optional<std::filesystem::path> choose_open_file(const std::string& title,
                                                        const std::filesystem::path& folder,
                                                        const std::string& filter,
                                                        Parent parent = nullptr) override;
  // `initial` joins the start folder and the suggested file name: accepting
  // "folder/Vantor-felsokning.zip" unchanged returns that same path.
  std::optional<std::filesystem::path> choose_save_file(const std::string& title,
                                                        const std::filesystem::path& initial,
                                                        const std::string& filter,
                                                        Parent parent = nullptr) override;
  // Accepting without selecting anything returns the start folder itself.
  std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                     const std::filesystem::path& folder,
                                                     Parent parent = nullptr) override;

 private:
  QWidget* owner(Parent parent) const;
  // QPointer turns null when the window is destroyed, so this object may outlive the window
  // without keeping a dangling pointer.
  QPointer<QWidget> main_window_;
};

// Places `dialog`, before it is shown, centred over `owner` (the main window
// or the dialog it belongs to) and inside the screen's free area, at the size
// it will be shown at. Qt's own placement leaves it off-centre where the
// dialog's size is settled only after it has been placed.
void centre_over(QWidget* dialog, const QWidget* owner);

// Converts between the program's UTF-8 texts and paths and Qt's.
QString qt_text(const std::string& text);
std::string utf8(const QString& text);
QString qt_path(const std::filesystem::path& path);
std::filesystem::path std_path(const QString& path);

}  // namespace vantor::app::gui
