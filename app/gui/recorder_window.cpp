/*
 * Joins the recorder window's widgets to a Recorder, which keeps the state. Input flows one way: a
 * control's signal writes to state() or calls the recorder or an action hook, run through
 * guarded(). Output flows the other way: show_state() and show_texts() copy the state into the
 * widgets. A single-shot timer drives poll_tick(), which lets the recorder work and gathers the
 * text changes of a tick into one update. Closing is handed to the recorder first, and the window
 * gives way once destroy_window() has set destroying_.
 */
#include "app/gui/recorder_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include "app/gui/look.h"
#include "app/gui/notice.h"
#include "app/gui/fit_export_window.h"
#include "app/gui/save_upload_window.h"

namespace vantor::app::gui {

namespace {

// At the minimum window width of 700 the margins of 18 and 24 on both sides leave 616 pixels, so a
// line of 610 fits.
constexpr int kWrapWidth = 610;

// Plain text keeps characters such as < and & in names and messages from being read as markup.
// `look` becomes a dynamic property that style sheet rules can select on.
QLabel* make_label(const QString& text, QWidget* parent, const char* look = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (look) label->setProperty("look", look);
  return label;
}

QLabel* make_wrapping_label(QWidget* parent, const char* look = nullptr) {
  auto* label = make_label(QString(), parent, look);
  label->setWordWrap(true);
  label->setMaximumWidth(kWrapWidth);
  return label;
}

// Style sheet rules that depend on a property are matched when a widget is polished, so a changed
// property shows only after this.
void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace

RecorderWindow::RecorderWindow(Diagnostics* diagnostics, AppPaths paths, Interaction* interaction,
                               QWidget* parent)
    : QWidget(parent), paths_(std::move(paths)) {
  // Without an interaction from the caller the window makes and owns one whose boxes belong to it.
  // One that is passed in is only borrowed and must outlive the window.
  if (!interaction) {
    own_interaction_ = std::make_unique<QtInteraction>(this);
    interaction = own_interaction_.get();
  }
  interaction_ = interaction;
  // The open_..._dialog() methods go through these hooks, so assigning another function replaces
  // the dialog wherever it is opened from.
  dialog_hooks.vantor = [this] { vantor_dialog(); };
  dialog_hooks.account = [this] { account_dialog(); };

  // 1. The state, with auto_pen and auto_upload from the settings document.
  recorder_ = std::make_unique<Recorder>(*this, *interaction_, diagnostics, paths_.install_folder,
                                         paths_.default_store);
  // Needs the recorder for its log sink, and must exist before any control is connected, because
  // guarded() dereferences it. The recorder was given this window while it had no widgets yet, so
  // its constructor must not ask for anything to be shown.
  guard_ = std::make_unique<CallbackGuard>(recorder_->log_sink(), *interaction_);

  // 2. The window.
  setObjectName(QStringLiteral("recorder_window"));
  // A QWidget subclass does not paint a style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setWindowTitle(QStringLiteral("Vantor Recorder · Pilot ") + QString::fromLatin1(RECORDER_VERSION));
  resize(760, 850);
  setMinimumSize(700, 600);

  // Icon and logo, when favicon.png is installed.
  const auto favicon = paths_.install_folder / "favicon.png";
  // With an error code, a folder that cannot be read counts as "no icon" instead of throwing out
  // of the constructor.
  if (std::error_code ec; std::filesystem::is_regular_file(favicon, ec)) {
    QImage image(qt_path(favicon));
    // A file that exists but cannot be decoded leaves logo_ null, and build_layout() then leaves
    // the logo out.
    if (!image.isNull()) {
      icon_ = image;
      logo_ = reduce_logo(image);
      const QIcon window_icon(QPixmap::fromImage(image));
      setWindowIcon(window_icon);
      QApplication::setWindowIcon(window_icon);  // every later top-level window
    }
  }

  // 3.-4. Look (the application's style sheet) and layout.
  build_layout();
  // The order is fixed: the menu is attached to a button that build_layout() makes, and the next
  // two calls use widgets from both.
  build_menu();
  connect_controls();
  name_controls();
  install_save_upload(*this, diagnostics);
  install_fit_export(*this);

  // 5. Focus events of the window and its widgets reach schedule_opacity.
  qApp->installEventFilter(this);

  // 6. First opacity update, refresh, first poll 100 ms later.
  opacity_update_ = new QTimer(this);
  opacity_update_->setSingleShot(true);
  // Zero means "after the events now being handled": during a focus-out event the widget that gets
  // the focus next is not settled yet.
  opacity_update_->setInterval(0);
  connect(opacity_update_, &QTimer::timeout, this, [this] { guarded([this] { update_opacity(); }); });
  schedule_opacity();
  recorder_->refresh();
  poll_timer_ = new QTimer(this);
  // poll_tick() restarts the timer at its end, so ticks cannot overlap or pile up, even when one
  // of them takes longer than the interval.
  poll_timer_->setSingleShot(true);
  poll_timer_->setInterval(POLL_INTERVAL_MS);
  // Qt's default coarse timer may be off by about five percent.
  poll_timer_->setTimerType(Qt::PreciseTimer);
  connect(poll_timer_, &QTimer::timeout, this, [this] { poll_tick(); });
  poll_timer_->start();
}

// The filter goes first, so that no event reaches a half-destroyed window. The recorder refers to
// this window and is destroyed here, while the widgets and the other members still exist.
RecorderWindow::~RecorderWindow() {
  qApp->removeEventFilter(this);
  recorder_.reset();
}

void RecorderWindow::build_layout() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(18, 18, 18, 18);
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("panel"));
  outer->addWidget(panel);
  auto* rows = new QVBoxLayout(panel);
  rows->setContentsMargins(24, 24, 24, 24);
  // With automatic spacing off, the gaps between rows are exactly the addSpacing() calls.
  rows->setSpacing(0);

  // 1. Header: logo, "Vantor", " /  Inspelning".
  auto* header = new QHBoxLayout();
  header->setSpacing(0);
  // Without a logo both the label and its gap are left out, and the brand text starts at the left
  // edge.
  if (!logo_.isNull()) {
    logo_label = new QLabel(panel);
    logo_label->setObjectName(QStringLiteral("logo"));
    logo_label->setPixmap(QPixmap::fromImage(logo_));
    header->addWidget(logo_label);
    header->addSpacing(10);
  }
  auto* brand = make_label(QStringLiteral("Vantor"), panel);
  brand->setObjectName(QStringLiteral("brand"));
  header->addWidget(brand);
  header->addSpacing(8);
  header->addWidget(make_label(QStringLiteral(" /  Inspelning"), panel, "muted"));
  header->addSpacing(8);
  header->addStretch(1);
  rows->addLayout(header);
  rows->addSpacing(18);

  // 2.-3. Headings.
  auto* heading = make_label(QStringLiteral("Spela in ditt lopp"), panel);
  heading->setObjectName(QStringLiteral("heading"));
  // The alignment keeps the widget at its own width; without it the row would stretch it across
  // the panel.
  rows->addWidget(heading, 0, Qt::AlignLeft);
  rows->addSpacing(4);
  rows->addWidget(make_label(QStringLiteral("Spela in → Stoppa → Spara"), panel, "muted"), 0, Qt::AlignLeft);
  rows->addSpacing(22);

  // 4. Account line.
  account_label = make_wrapping_label(panel);
  account_label->setObjectName(QStringLiteral("account_label"));
  // show_state() repolishes this label only when the value differs from the one set here.
  account_label->setProperty("ready", false);
  rows->addWidget(account_label);
  rows->addSpacing(12);

  // 5.-8. Name and target.
  auto* name_heading = make_label(QStringLiteral("Inspelningsnamn"), panel);
  rows->addWidget(name_heading, 0, Qt::AlignLeft);
  rows->addSpacing(4);
  name_entry = new QLineEdit(panel);
  name_entry->setObjectName(QStringLiteral("name_entry"));
  name_heading->setBuddy(name_entry);
  rows->addWidget(name_entry);
  rows->addSpacing(12);
  auto* target_heading = make_label(QStringLiteral("Målåkarens Zwift-ID (låst under inspelningen)"), panel);
  rows->addWidget(target_heading, 0, Qt::AlignLeft);
  rows->addSpacing(4);
  target_entry = new QLineEdit(panel);
  target_entry->setObjectName(QStringLiteral("target_entry"));
  target_heading->setBuddy(target_entry);
  rows->addWidget(target_entry);
  rows->addSpacing(16);

  // 9.-10. Pen watch.
  auto_pen_check = new QCheckBox(QStringLiteral("Automatisk REC när jag går in i fållan"), panel);
  auto_pen_check->setObjectName(QStringLiteral("auto_pen_check"));
  rows->addWidget(auto_pen_check, 0, Qt::AlignLeft);
  rows->addSpacing(8);
  arm_button = new QPushButton(QStringLiteral("Bevaka fållan"), panel);
  arm_button->setObjectName(QStringLiteral("arm_button"));
  rows->addWidget(arm_button, 0, Qt::AlignLeft);
  rows->addSpacing(8);

  // 11.-13. Upload.
  auto_upload_check = new QCheckBox(QStringLiteral("Ladda upp till mitt Vantor-konto efter Spara"), panel);
  auto_upload_check->setObjectName(QStringLiteral("auto_upload_check"));
  rows->addWidget(auto_upload_check, 0, Qt::AlignLeft);
  upload_status_label = make_wrapping_label(panel);
  upload_status_label->setObjectName(QStringLiteral("upload_status"));
  rows->addWidget(upload_status_label);
  rows->addSpacing(4);
  // Has no text yet: show_state() supplies it together with the enabled state.
  upload_button = new QPushButton(panel);
  upload_button->setObjectName(QStringLiteral("upload_button"));
  rows->addWidget(upload_button, 0, Qt::AlignLeft);
  rows->addSpacing(8);

  // 14. REC, STOP, Spara.
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(0);
  rec = new QPushButton(QStringLiteral("● REC"), panel);
  // This name and those of stop, save and upload_button are also data: show_state() compares them
  // with next_step to find the button to highlight, so they cannot be renamed here alone.
  rec->setObjectName(QStringLiteral("rec"));
  stop = new QPushButton(QStringLiteral("■ STOP"), panel);
  stop->setObjectName(QStringLiteral("stop"));
  save = new QPushButton(QStringLiteral("Spara"), panel);
  save->setObjectName(QStringLiteral("save"));
  for (auto* b : {rec, stop, save}) {
    buttons->addWidget(b);
    buttons->addSpacing(10);
  }
  buttons->addStretch(1);
  rows->addLayout(buttons);

  // 15.-16. Status and detail.
  rows->addSpacing(22);
  status_label = make_wrapping_label(panel, "status");
  status_label->setObjectName(QStringLiteral("status"));
  // Its style's bottom padding gives the label a frame, and with it Qt's
  // default indent: the text stays in line with the rows above.
  status_label->setIndent(0);
  rows->addWidget(status_label);
  health_view = new HealthView(kWrapWidth, panel);
  rows->addSpacing(6);
  rows->addWidget(health_view);
  rows->addSpacing(10);
  detail_label = make_wrapping_label(panel, "muted");
  detail_label->setObjectName(QStringLiteral("detail"));
  rows->addWidget(detail_label);

  // 17. Footer.
  rows->addSpacing(22);
  auto* footer = new QHBoxLayout();
  footer->setSpacing(0);
  load = new QPushButton(QStringLiteral("Inställningar"), panel);
  load->setObjectName(QStringLiteral("load"));
  folder = new QPushButton(QStringLiteral("Visa sparad mapp"), panel);
  folder->setObjectName(QStringLiteral("folder"));
  switch_user = new QPushButton(QStringLiteral("Byt användare"), panel);
  switch_user->setObjectName(QStringLiteral("switch_user"));
  more = new QToolButton(panel);
  more->setObjectName(QStringLiteral("more"));
  more->setText(QStringLiteral("⋯"));
  more->setPopupMode(QToolButton::InstantPopup);
  footer->addWidget(load);
  footer->addSpacing(10);
  footer->addWidget(folder);
  footer->addSpacing(8);
  footer->addWidget(switch_user);
  footer->addSpacing(8);
  footer->addSpacing(10);
  footer->addWidget(more);
  footer->addSpacing(10);
  footer->addStretch(1);
  rows->addLayout(footer);
  // "⋯" comes from a fallback face with taller lines: keep the row even.
  more->setFixedHeight(load->sizeHint().height());
  // Takes up spare height in a tall window, so the rows stay together at the top.
  rows->addStretch(1);
}

void RecorderWindow::build_menu() {
  menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("more_menu"));
  menu->setTearOffEnabled(false);
  auto* vantor = menu->addAction(QStringLiteral("Vantor-konto…"));
  connect(vantor, &QAction::triggered, this, [this] { guarded([this] { open_vantor_dialog(); }); });
  auto* load_action = menu->addAction(QStringLiteral("Öppna osparad inspelning…"));
  connect(load_action, &QAction::triggered, this, [this] { run_action(action_hooks.load_recording); });
  auto* export_action = menu->addAction(QStringLiteral("Spara felsökningspaket…"));
  connect(export_action, &QAction::triggered, this, [this] { run_action(action_hooks.export_diagnostics); });
  dim_action = menu->addAction(QStringLiteral("Genomskinligt när inaktivt"));
  dim_action->setCheckable(true);
  connect(dim_action, &QAction::toggled, this, [this](bool checked) {
    guarded([this, checked] {
      // Stored before the save call, which is given no value of its own.
      state().dim_inactive = checked;
      recorder_->save_opacity_setting();
    });
  });
  // setMenu() does not take ownership; the menu belongs to the window, its parent.
  more->setMenu(menu);
}

void RecorderWindow::connect_controls() {
  // Bound values are written back on every change of the control's value,
  // however it was made (keyboard, mouse, input method, accessibility
  // interfaces); show_state() sets the controls from the state with their
  // signals blocked, so the program's own changes are not written back.
  connect(name_entry, &QLineEdit::textChanged, this,
          [this](const QString& text) { guarded([&] { state().name = utf8(text); }); });
  connect(target_entry, &QLineEdit::textChanged, this,
          [this](const QString& text) { guarded([&] { state().target = utf8(text); }); });
  connect(auto_pen_check, &QCheckBox::toggled, this, [this](bool checked) {
    guarded([this, checked] {
      // As with the other settings, the state must hold the new value before the recorder is
      // called.
      state().auto_pen = checked;
      recorder_->set_auto_pen();
    });
  });
  connect(auto_upload_check, &QCheckBox::toggled, this, [this](bool checked) {
    // Set before the hook runs, since the hook gets no argument.
    state().auto_upload = checked;
    run_action(action_hooks.save_upload_setting);
  });
  // The watch button and REC share one method and differ only in the flag.
  connect(arm_button, &QPushButton::clicked, this, [this] { guarded([this] { recorder_->record(true); }); });
  connect(rec, &QPushButton::clicked, this, [this] { guarded([this] { recorder_->record(false); }); });
  connect(stop, &QPushButton::clicked, this, [this] { guarded([this] { recorder_->stop_recording(); }); });
  // The hook is looked up when the button is clicked, not when it is connected, so hooks may be
  // assigned after this method has run.
  connect(save, &QPushButton::clicked, this, [this] { run_action(action_hooks.save_recording); });
  connect(upload_button, &QPushButton::clicked, this, [this] { run_action(action_hooks.upload_action); });
  connect(load, &QPushButton::clicked, this, [this] { guarded([this] { open_account_dialog(); }); });
  connect(folder, &QPushButton::clicked, this, [this] { run_action(action_hooks.open_folder); });
  connect(switch_user, &QPushButton::clicked, this, [this] { guarded([this] { open_vantor_dialog(); }); });
}

void RecorderWindow::name_controls() {
  // What assistive technology reads: every input is named by its label; the
  // text lines are named for what they are and carry their text as the
  // description (show_texts()); the buttons whose text starts with a symbol
  // are named without it.
  name_entry->setAccessibleName(QStringLiteral("Inspelningsnamn"));
  target_entry->setAccessibleName(QStringLiteral("Målåkarens Zwift-ID (låst under inspelningen)"));
  rec->setAccessibleName(QStringLiteral("REC"));
  stop->setAccessibleName(QStringLiteral("STOP"));
  more->setAccessibleName(QStringLiteral("Fler val"));
  menu->setAccessibleName(QStringLiteral("Fler val"));
  account_label->setAccessibleName(QStringLiteral("Konto"));
  upload_status_label->setAccessibleName(QStringLiteral("Uppladdning"));
  status_label->setAccessibleName(QStringLiteral("Status"));
  detail_label->setAccessibleName(QStringLiteral("Detaljer"));
}

// A hook that was never set makes the control do nothing; calling an empty std::function would
// throw.
void RecorderWindow::run_action(const std::function<void()>& action) {
  guarded([&] {
    if (action) action();
  });
}

// poll_tick() counts on this returning after a callback has failed, since it starts the next tick
// afterwards.
void RecorderWindow::guarded(const std::function<void()>& callback) { guard_->run(callback); }

void RecorderWindow::call_soon(std::function<void()> callback) {
  // The lambda owns the callback, so the caller's copy may go away at once. With the window as
  // context, a call still waiting when the window is destroyed is dropped.
  QTimer::singleShot(0, this, [this, callback = std::move(callback)] { guarded(callback); });
}

void RecorderWindow::schedule_opacity() {
  // A burst of focus events leads to one update: a pending one is replaced.
  opacity_update_->start();
}

void RecorderWindow::update_opacity() {
  // A direct call makes a waiting update superfluous.
  opacity_update_->stop();
  ++opacity_updates_;
  QWidget* focus = QApplication::focusWidget();
  // If some widget has the focus, its window decides; only without one does the active window
  // count. Focus in one of the program's dialogs therefore makes this window inactive, and it is
  // dimmed to 0.75 if the setting is on.
  const bool active = focus ? focus->window() == this : QApplication::activeWindow() == this;
  setWindowOpacity(state().dim_inactive && !active ? 0.75 : 1.0);
}

void RecorderWindow::show_state(const ControlStates& c) {
  // When called during a poll, clearing the flag lets show_texts() below draw at once. Restoring
  // the old value at the end makes later text changes in the same tick wait again.
  const bool deferred = in_poll_;
  in_poll_ = false;  // the controls and texts are shown together
  upload_button->setEnabled(c.upload_button);
  upload_button->setText(qt_text(c.upload_text));
  rec->setEnabled(c.rec);
  load->setEnabled(c.load);
  more->setEnabled(c.more);
  name_entry->setEnabled(c.name_entry);
  target_entry->setEnabled(c.target_entry);
  auto_pen_check->setEnabled(c.auto_pen_check);
  arm_button->setEnabled(c.arm_button);
  stop->setEnabled(c.stop);
  save->setEnabled(c.save);
  folder->setEnabled(c.folder);
  for (QPushButton* button : {rec, stop, save, upload_button}) {
    // With next_step "rec" only the REC button is marked; a value that matches none of the four
    // clears the mark everywhere.
    const bool next = c.next_step == utf8(button->objectName());
    // Repolishing is costly and this runs on every state change, so only a real change leads to
    // it. A property never set reads as false.
    if (button->property("next").toBool() != next) {
      button->setProperty("next", next);
      repolish(button);
    }
  }
  // Whether the account is ready is read from the colour in the control states, so both must keep
  // using the same constant.
  const bool ready = c.account_colour == ACCOUNT_COLOUR_READY;
  if (account_label->property("ready").toBool() != ready) {
    account_label->setProperty("ready", ready);
    repolish(account_label);
  }
  // Bound values.
  const RecorderState& s = state();
  {
    const QSignalBlocker quiet_name(name_entry), quiet_target(target_entry), quiet_pen(auto_pen_check),
        quiet_upload(auto_upload_check), quiet_dim(dim_action);
    // The comparison matters while the user types: setText() moves the cursor to the end and
    // clears the undo history even if the text is the same.
    if (utf8(name_entry->text()) != s.name) name_entry->setText(qt_text(s.name));
    if (utf8(target_entry->text()) != s.target) target_entry->setText(qt_text(s.target));
    auto_pen_check->setChecked(s.auto_pen);
    auto_upload_check->setChecked(s.auto_upload);
    dim_action->setChecked(s.dim_inactive);
  }
  show_texts();
  in_poll_ = deferred;
}

void RecorderWindow::show_texts() {
  // Inside a poll the texts are shown once, after the last event: a burst of
  // engine lines then costs one relayout instead of one per line.
  if (in_poll_) {
    // Nothing is lost by returning here, because poll_tick() draws from the state as it stands
    // after the last event.
    texts_pending_ = true;
    return;
  }
  const RecorderState& s = state();
  account_label->setText(qt_text(s.account_notice));
  status_label->setText(qt_text(s.status));
  if (const bool warns = status_warns(s.status); status_label->property("warning").toBool() != warns) {
    status_label->setProperty("warning", warns);
    repolish(status_label);
  }
  health_view->show_state(s);
  detail_label->setText(qt_text(s.detail));
  upload_status_label->setText(qt_text(s.upload_status));
  // Unchanged descriptions are left alone, so assistive technology is not notified for nothing.
  for (QLabel* line : {account_label, status_label, detail_label, upload_status_label})
    if (line->accessibleDescription() != line->text()) line->setAccessibleDescription(line->text());
}

// Acts at once, but only until the next show_state(), which sets the button from the control
// states again.
void RecorderWindow::disable_stop() { stop->setEnabled(false); }

void RecorderWindow::open_vantor_dialog() {
  if (dialog_hooks.vantor) dialog_hooks.vantor();
}

void RecorderWindow::open_account_dialog() {
  if (dialog_hooks.account) dialog_hooks.account();
}

void RecorderWindow::show_notice(const std::string& text, bool warning) {
  if (!warning) {
    // The gui:: is needed because this method hides the free function of the same name. Plain
    // notices are not remembered, so several can exist until each one's time is up.
    gui::show_notice(this, qt_text(text), false);
    return;
  }
  // One warning notice at a time: a later warning takes its place.
  if (warning_notice_) {
    // The notice keeps its button and the connection made below, so dismissing it is still
    // reported once.
    set_notice_text(warning_notice_, qt_text(text));
    return;
  }
  // The pointer turns null by itself when the user dismisses the notice and it is destroyed; the
  // next warning then makes a new one.
  warning_notice_ = gui::show_notice(this, qt_text(text), true);
  if (auto* close = warning_notice_->findChild<QPushButton*>(QStringLiteral("notice_close")))
    connect(close, &QPushButton::clicked, this, [this] { guarded([this] { recorder_->warnings_dismissed(); }); });
}

void RecorderWindow::close_warning_notice() {
  // Forgotten at once: it is deleted later, and a warning right after this
  // gets a notice of its own.
  QWidget* notice = warning_notice_.data();
  warning_notice_ = nullptr;
  // Closing the notice this way is not a click on its button, so warnings_dismissed() is not
  // called.
  if (notice) notice->close();
}

// The flag comes first: it stops the poll timer from being restarted and lets closeEvent() accept.
// Deletion is put off to the event loop because the caller may be a recorder method, and the
// recorder dies with this window.
void RecorderWindow::destroy_window() {
  destroying_ = true;
  hide();
  deleteLater();
}

void RecorderWindow::reset_poll_stats() {
  longest_poll_gap_ = {};
  poll_ticks_ = 0;
  // Back to "no tick yet", so the time before the reset is not counted as a gap.
  last_poll_ = {};
}

void RecorderWindow::poll_tick() {
  const auto now = std::chrono::steady_clock::now();
  // A default time point means that there is no earlier tick to measure from. Ticks starting at 0,
  // 100 and 350 ms give a longest gap of 250 ms.
  if (last_poll_ != std::chrono::steady_clock::time_point{})
    longest_poll_gap_ = std::max(longest_poll_gap_, now - last_poll_);
  // Taken at the start of a tick, so a gap covers the work of the previous tick as well as the
  // timer's wait.
  last_poll_ = now;
  ++poll_ticks_;
  in_poll_ = true;
  texts_pending_ = false;
  guarded([this] { recorder_->poll(); });
  // Must be cleared before show_texts(), which would otherwise only set the pending flag again and
  // draw nothing.
  in_poll_ = false;
  if (texts_pending_) show_texts();
  // The next tick is scheduled even when a handler failed, so that one bad
  // event cannot stop the window from following the engine.
  if (!destroying_) poll_timer_->start();
}

void RecorderWindow::closeEvent(QCloseEvent* event) {
  if (destroying_) {
    event->accept();
    return;
  }
  // The window stays open for now: the request goes to the recorder, and the actual end comes by
  // way of destroy_window().
  event->ignore();
  guarded([this] { recorder_->close(); });
}

bool RecorderWindow::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::FocusIn || type == QEvent::FocusOut) {
    // The filter sits on the application and sees the events of every object, including ones that
    // are not widgets, for which the cast gives null.
    auto* widget = qobject_cast<QWidget*>(watched);
    // isAncestorOf() stops at window boundaries, so widgets in dialogs owned by this window do not
    // count.
    if (widget && (widget == this || isAncestorOf(widget))) {
      schedule_opacity();
      // Leaving the target field may start the watch. The call is put off so that it runs after
      // the focus change, not in the middle of it; the typed text is already in the state by then.
      if (type == QEvent::FocusOut && widget == target_entry)
        call_soon([this] { recorder_->arm_if_ready(); });
    }
  } else if ((type == QEvent::WindowActivate || type == QEvent::WindowDeactivate) && watched == this) {
    // Covers activation changes while no widget in the window has the focus, when no focus event
    // would arrive.
    schedule_opacity();
  }
  // The filter only observes; events go on to their receivers.
  return QWidget::eventFilter(watched, event);
}

}  // namespace vantor::app::gui
