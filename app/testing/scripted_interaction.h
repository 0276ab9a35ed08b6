// A test double of Interaction: records every box and answers from a script.
#pragma once

#include "app/session/interaction.h"

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor::app::testing {

struct Box {
  std::string kind;  // "error", "warning", "information", "question", "open_file", "save_file", "folder"
  std::string title;
  std::string text;
  Interaction::Parent parent = nullptr;
  friend bool operator==(const Box& a, const Box& b) {
    return a.kind == b.kind && a.title == b.title && a.text == b.text;
  }
};

class ScriptedInteraction : public Interaction {
 public:
  std::vector<Box> boxes;
  // Answers to yes/no questions, in order; a question without a scripted
  // answer fails the test with an exception.
  std::deque<bool> answers;
  // Answers to file and folder choosers, in order (nothing = cancelled).
  std::deque<std::optional<std::filesystem::path>> paths;
  // The suggested paths the save choosers opened with, in order.
  std::vector<std::filesystem::path> save_initials;
  // Called after a box has been recorded (for tests that act while a box is up).
  std::function<void(const Box&)> on_box;

  void error(const std::string& title, const std::string& text, Parent parent = nullptr) override {
    record("error", title, text, parent);
  }
  void warning(const std::string& title, const std::string& text, Parent parent = nullptr) override {
    record("warning", title, text, parent);
  }
  void information(const std::string& title, const std::string& text,
                   Parent parent = nullptr) override {
    record("information", title, text, parent);
  }
  bool ask_yes_no(const std::string& title, const std::string& text, Parent parent = nullptr) override {
    record("question", title, text, parent);
    if (answers.empty()) throw std::logic_error("unexpected question: " + title);
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<std::filesystem::path> choose_open_file(const std::string& title,
                                                        const std::filesystem::path&,
                                                        const std::string& filter,
                                                        Parent parent = nullptr) override {
    record("open_file", title, filter, parent);
    return next_path();
  }
  std::optional<std::filesystem::path> choose_save_file(const std::string& title,
                                                        const std::filesystem::path& initial,
                                                        const std::string& filter,
                                                        Parent parent = nullptr) override {
    save_initials.push_back(initial);
    record("save_file", title, filter, parent);
    return next_path();
  }
  std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                     const std::filesystem::path&,
                                                     Parent parent = nullptr) override {
    record("folder", title, "", parent);
    return next_path();
  }

  // The boxes of one kind, in order.
  std::vector<Box> of_kind(const std::string& kind) const {
    std::vector<Box> out;
    for (const auto& box : boxes)
      if (box.kind == kind) out.push_back(box);
    return out;
  }

 private:
  void record(const char* kind, const std::string& title, const std::string& text, Parent parent) {
    boxes.push_back(Box{kind, title, text, parent});
    if (on_box) on_box(boxes.back());
  }
  std::optional<std::filesystem::path> next_path() {
    if (paths.empty()) throw std::logic_error("unexpected file chooser");
    auto path = paths.front();
    paths.pop_front();
    return path;
  }
};

}  // namespace vantor::app::testing
