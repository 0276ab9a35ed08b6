// The main window of the window program. It owns the Recorder and shows its
// state; every slot, menu entry, timer and idle callback runs through the
// callback guard. Logic stays in the Recorder (app/session/recorder.h): the
// widgets only show the state and forward the user's actions.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "account/access.h"
#include "app/base/diagnostics.h"
#include "app/desktop/zwift.h"
#include "app/gui/health_view.h"
#include "app/gui/qt_interaction.h"
#include "app/session/callback_guard.h"
#include "app/session/recorder.h"

namespace vantor::app::gui {

inline constexpr int POLL_INTERVAL_MS = 100;

// The install layout the program relies on.
struct AppPaths {
  std::filesystem::path install_folder;  // holds the executable, favicon.png, engine/ and runtime/
  std::filesystem::path default_store;   // the default recordings folder
};

class RecorderWindow : public QWidget, public RecorderHost {
  Q_OBJECT

 public:
  // Builds the look, the layout and the menu, schedules an opacity update,
  // refreshes and schedules the first poll 100 ms later. `interaction`
  // answers the boxes (a Qt implementation over this window when null).
  RecorderWindow(Diagnostics* diagnostics, AppPaths paths, Interaction* interaction = nullptr,
                 QWidget* parent = nullptr);
  ~RecorderWindow() override;

  Recorder& recorder() { return *recorder_; }
  RecorderState& state() { return recorder_->state(); }
  CallbackGuard& guard() { return *guard_; }
  Interaction& interaction() { return *interaction_; }

  // Runs `callback` through the callback guard now / at the next idle moment.
  void guarded(const std::function<void()>& callback);
  void call_soon(std::function<void()> callback) override;

  // Dimming while inactive.
  void schedule_opacity();
  void update_opacity() override;
  int opacity_updates() const { return opacity_updates_; }

  // The entry points of the dialogs (sign-in, settings and ghost account,
  // Zwift) and of signing in; their bodies are in recorder_window_dialogs.cpp.
  void vantor_dialog();
  void account_dialog();
  void zwift_dialog(QWidget* parent = nullptr);
  void activate_user(const std::string& email);
  void maybe_start_zwift();

  // What the dialog requests run; the window's own dialogs by default, and
  // tests put observers in their place.
  struct DialogHooks {
    std::function<void()> vantor;
    std::function<void()> account;
  } dialog_hooks;

  // What the dialogs use: the Zwift side of the system and the time limit
  // of each account-service call (tests replace them), and the open sign-in
  // dialog (a second request raises it).
  struct DialogServices {
    ZwiftSystem* zwift = nullptr;  // the platform's when null
    std::chrono::milliseconds request_timeout = account::kRequestTimeout;
  } dialog_services;
  QPointer<QDialog> login_window;
  ZwiftSystem& zwift_system();

  // The save, upload, local-file and diagnostics-export actions of the
  // window's buttons and menu; empty until those features are added.
  struct ActionHooks {
    std::function<void()> save_recording;
    std::function<void()> load_recording;
    std::function<void()> open_folder;
    std::function<void()> save_upload_setting;
    std::function<void()> upload_action;
    std::function<void()> export_diagnostics;
  } action_hooks;

  // The longest gap between two poll ticks since the last reset (for the
  // responsiveness benchmark) and the number of ticks.
  std::chrono::steady_clock::duration longest_poll_gap() const { return longest_poll_gap_; }
  long poll_ticks() const { return poll_ticks_; }
  void reset_poll_stats();

  // The logo shown in the header, null without favicon.png.
  const QImage& logo() const { return logo_; }
  const QImage& icon() const { return icon_; }

  // RecorderHost.
  void show_state(const ControlStates& controls) override;
  void show_texts() override;
  void disable_stop() override;
  void open_vantor_dialog() override;
  void open_account_dialog() override;
  void show_notice(const std::string& text, bool warning) override;
  void close_warning_notice() override;
  // The warning notice shown now, or null.
  QWidget* warning_notice() const { return warning_notice_.data(); }
  void destroy_window() override;

  // The controls governed by refresh, and the other widgets tests reach.
  QLabel* account_label = nullptr;
  QLineEdit* name_entry = nullptr;
  QLineEdit* target_entry = nullptr;
  QCheckBox* auto_pen_check = nullptr;
  QPushButton* arm_button = nullptr;
  QCheckBox* auto_upload_check = nullptr;
  QLabel* upload_status_label = nullptr;
  QPushButton* upload_button = nullptr;
  QPushButton* rec = nullptr;
  QPushButton* stop = nullptr;
  QPushButton* save = nullptr;
  QLabel* status_label = nullptr;
  HealthView* health_view = nullptr;
  QLabel* detail_label = nullptr;
  QPushButton* load = nullptr;
  QPushButton* folder = nullptr;
  QPushButton* switch_user = nullptr;
  QToolButton* more = nullptr;
  QMenu* menu = nullptr;
  QAction* dim_action = nullptr;
  QLabel* logo_label = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_layout();
  void build_menu();
  void connect_controls();
  void name_controls();
  void poll_tick();
  void run_action(const std::function<void()>& action);

  std::unique_ptr<QtInteraction> own_interaction_;
  Interaction* interaction_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<CallbackGuard> guard_;
  AppPaths paths_;
  QImage icon_;
  QImage logo_;
  QPointer<QWidget> warning_notice_;
  QTimer* poll_timer_ = nullptr;
  QTimer* opacity_update_ = nullptr;  // the pending update_opacity
  int opacity_updates_ = 0;
  bool destroying_ = false;
  bool in_poll_ = false;        // poll() runs: texts are shown after it
  bool texts_pending_ = false;  // texts changed during the poll
  std::chrono::steady_clock::time_point last_poll_{};
  std::chrono::steady_clock::duration longest_poll_gap_{};
  long poll_ticks_ = 0;
};

}  // namespace vantor::app::gui
