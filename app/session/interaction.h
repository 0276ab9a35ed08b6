// Message boxes, questions and file choosers of the window program.
//
// Every box the program shows goes through this one interface, so that tests
// answer the questions and check each box's kind, title and text. The Qt
// implementation (gui/qt_interaction.h) shows modal boxes over the main
// window (or over the dialog given as `parent`); the test double
// (testing/scripted_interaction.h) records the boxes and answers from a
// script. Called on the GUI thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantor::app {

class Interaction {
 public:
  // The window a box belongs to; null means the main window.
  using Parent = void*;

  virtual ~Interaction() = default;

  // A modal box with an OK button; returns when the user has closed it.
  virtual void error(const std::string& title, const std::string& text, Parent parent = nullptr) = 0;
  virtual void warning(const std::string& title, const std::string& text, Parent parent = nullptr) = 0;
  virtual void information(const std::string& title, const std::string& text,
                           Parent parent = nullptr) = 0;
  // A yes/no question; true when the user answers yes.
  virtual bool ask_yes_no(const std::string& title, const std::string& text,
                          Parent parent = nullptr) = 0;

  // File choosers. `filter` is "Description (*.ext *.ext2)"; an empty one
  // allows every file. Nothing when the user cancels.
  virtual std::optional<std::filesystem::path> choose_open_file(const std::string& title,
                                                                const std::filesystem::path& folder,
                                                                const std::string& filter,
                                                                Parent parent = nullptr) = 0;
  virtual std::optional<std::filesystem::path> choose_save_file(
      const std::string& title, const std::filesystem::path& initial, const std::string& filter,
      Parent parent = nullptr) = 0;
  virtual std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                             const std::filesystem::path& folder,
                                                             Parent parent = nullptr) = 0;
};

}  // namespace vantor::app
