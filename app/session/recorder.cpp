/*
 * Turns the user's actions into runs of the collector engine, and the engine's events into session
 * state and texts. record() checks the preconditions, and launch() starts the process and a
 * detached thread that reads its output and posts to the event queue. poll(), on the GUI thread,
 * drains that queue through handle_event(), which changes the state and asks the host to show it.
 * A run lasts from launch() until its "stopped" event is handled: only then are the busy flag and
 * the process pointer cleared. The reader thread touches no session state; it shares ownership of
 * the process, queue and log, so it may outlive the Recorder.
 */
#include "app/session/recorder.h"

#include <system_error>
#include <thread>

#include "app/base/path_text.h"
#include "app/engine/engine_reader.h"
#include "capture/engine_contract.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/utc_time.h"
#include "common/uuid.h"
#include "settings/credentials.h"
#include "settings/settings.h"

namespace vantor::app {

namespace fs = std::filesystem;

// The stamp resolves whole seconds only, so the random digits keep two runs started within the
// same second from sharing a file.
std::filesystem::path capture_file_path(const fs::path& store, std::chrono::system_clock::time_point now) {
  return store / "Original" /
         (common::local_stamp(now) + "-" + common::random_uuid_hex().substr(0, 8) + ".jsonl");
}

// Leading zeros are accepted ("007" gives 7), while "0" and "000" end as 0 and are refused. Signs,
// spaces and non-ASCII digits fail the character test.
std::optional<long long> parse_target(const std::string& text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the value cannot overflow: it is at most 2147483647 before the
    // next multiplication by ten. A long run of nines is refused at the tenth digit, where the
    // value is 9999999999.
    if (value > capture::MAX_ZWIFT_ID) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

namespace {

// A choice counts as on unless the document clearly turns it off: a missing key, null or a string
// gives true. A number is read as a flag, so 0 gives false and 1 gives true.
bool read_bool_setting(const nlohmann::ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return true;
}

// The target when it is non-empty, all decimal digits and above 0 (the upper
// bound is left to record()).
bool target_may_arm(const std::string& text) {
  if (text.empty()) return false;
  // No number is built here, so the length of the text does not matter: "007" may arm, "000" may
  // not.
  bool nonzero = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

// The error_code overload turns a failed lookup into false instead of an exception, so an
// unreachable path counts as not installed.
bool is_installed_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

Recorder::Recorder(RecorderHost& host, Interaction& interaction, Diagnostics* diagnostics,
                   fs::path install_folder, fs::path default_store)
    : host_(host),
      interaction_(interaction),
      log_(std::make_shared<LogSink>(diagnostics)),
      install_folder_(std::move(install_folder)),
      default_store_(std::move(default_store)) {
  state_.store = default_store_;
  live_health.clock_rate = clock_rate_from_environment();
  // Gives record() a name that passes its blank check even if the user never types one.
  state_.name = default_recording_name(std::chrono::system_clock::now());
  try {
    const auto doc = settings::read_settings();
    state_.auto_pen = read_bool_setting(doc, "auto_pen");
    state_.auto_upload = read_bool_setting(doc, "auto_upload");
  } catch (const common::Error&) {
    // An unreadable settings document leaves both choices at their defaults;
    // it is reported where it is written (set_auto_pen).
  }
}

// The reader thread is detached and may still be running here. It keeps the log sink alive, but
// not the Diagnostics behind it, which the Recorder only borrows; hence the detach before the
// Recorder goes.
Recorder::~Recorder() {
  if (state_.follower) state_.follower->cancel();
  log_->detach();
  if (state_.process) state_.process->close_input();
}

// The pointer stays set after the engine has exited, until its "stopped" event is handled, so the
// pointer alone does not mean that the engine runs.
bool Recorder::process_running() const noexcept {
  return state_.process && !state_.process->has_exited();
}

// The notice and status go into the state before show_state(), because the host shows the bound
// values from there. Without an override from the rules the status stays as it was.
void Recorder::refresh() {
  ControlStates controls = refresh_rules(state_, process_running());
  state_.account_notice = controls.account_notice;
  if (controls.status) state_.status = *controls.status;
  host_.show_state(controls);
}

// A yes does not clear the unsaved flag, so the question returns on the next attempt until the
// capture is packaged or another run takes over.
bool Recorder::leave_capture() {
  if (!state_.unsaved) return true;
  return interaction_.ask_yes_no("Inte paketerad",
                                 "Fortsätta utan att paketera? Råinspelningen finns kvar på disk.");
}

void Recorder::close() {
  if (state_.uploading) {
    if (!interaction_.ask_yes_no("Uppladdning pågår",
                                 "Stäng och avbryt väntan? Den lokala filen är sparad. Servern kan "
                                 "fortsätta analysen."))
      return;
    // Reached only after a yes. The checks below still apply, so an unpackaged capture brings a
    // second question.
    state_.upload_cancel->set();
  }
  // Unlike the two questions, this cannot be answered away: the window stays until the work has
  // ended.
  if (state_.busy) {
    interaction_.information("Pågående arbete",
                             "Stoppa inspelningen och invänta avslut eller sparande innan du stänger.");
    return;
  }
  if (leave_capture()) host_.destroy_window();
}

// The choice enters the profile in memory even when signed out. The dimming is applied last, also
// after a failed save, so the choice holds for this session either way.
void Recorder::save_opacity_setting() {
  state_.settings["dim_inactive"] = state_.dim_inactive;
  if (state_.user_email) {
    try {
      settings::save_profile(*state_.user_email, state_.settings);
    } catch (const common::IoError&) {
      interaction_.error("Kunde inte spara", "Valet gäller nu, men kunde inte sparas till nästa start.");
    }
  }
  host_.update_opacity();
}

// The steps run in order and the first refusal ends the call. Folders and processes are created
// only in launch(), so a refused call leaves nothing in the recordings folder. `armed` matters
// only there: during a pen watch, step 2 sends REC whatever its value.
void Recorder::record(bool armed) {
  // 1. An upload must finish first.
  if (state_.uploading) {
    interaction_.information("Uppladdning pågår", "Invänta uppladdningen innan nästa inspelning.");
    return;
  }
  // 2. REC during a pen watch goes to the running engine.
  if (state_.watching_pen && state_.process) {
    try {
      // Writing the command does not change the mode. The watch flag is cleared and the capture
      // marked unsaved when the engine's "recording_started" event arrives.
      state_.process->write_line(capture::ENGINE_COMMAND_REC);
      state_.status = STATUS_REC_REQUESTED;
    } catch (const common::IoError&) {
      state_.status = STATUS_REC_FAILED;
    }
    host_.show_texts();
    return;
  }
  // 3. Sign in first.
  if (!state_.user_email) {
    host_.open_vantor_dialog();
    return;
  }
  // 4. A name.
  if (std::string(common::trim_white_space(state_.name)).empty()) {
    interaction_.error("Namn saknas", "Ange ett inspelningsnamn.");
    return;
  }
  // 5. A target in range.
  if (!parse_target(state_.target)) {
    interaction_.error("Zwift-ID", "Ange ett giltigt numeriskt Zwift-ID.");
    return;
  }
  // 6. The capture in hand may be left.
  if (!leave_capture()) return;
  // 7. The ghost-account login, for the engine's environment only.
  EnvironmentOverrides environment;
  try {
    std::string mode = "shared";
    // A missing or non-text mode falls back to "shared".
    if (auto it = state_.settings.find("ghost_mode"); it != state_.settings.end() && it->is_string())
      mode = it->get<std::string>();
    const auto login = settings::read_ghost(*state_.user_email, mode);
    if (!login.is_array() || login.size() != 2 || !login[0].is_string() || !login[1].is_string())
      throw common::ValidationError("Ghost-kontots inloggning är ogiltig.");
    environment[capture::ENV_MONITOR_USERNAME] = login[0].get<std::string>();
    environment[capture::ENV_MONITOR_PASSWORD] = login[1].get<std::string>();
  } catch (const common::IoError&) {
    state_.account_ready = false;
  } catch (const common::ValidationError&) {  // parse errors included
    state_.account_ready = false;
  }
  // The map is filled only after the login has passed its check, so an empty map means that
  // reading or checking it failed. refresh() comes first, so that the controls already show the
  // account as not ready when the dialog opens.
  if (environment.empty()) {
    refresh();
    host_.open_account_dialog();
    return;
  }
  launch(armed, environment);
}

// Relies on record() having checked the target and the e-mail, which are dereferenced here without
// a test. What can fail runs first and works on locals, so after a failed start the previous
// capture is still the one in hand; only the target in the profile has changed.
void Recorder::launch(bool armed, const EnvironmentOverrides& environment) {
  fs::path capture;
  std::shared_ptr<EngineProcess> process;
  try {
    // 1. The target goes into the profile.
    state_.settings["target"] = *parse_target(state_.target);
    settings::save_profile(*state_.user_email, state_.settings);
    // 2. The runtime and the engine must be installed.
    const fs::path root = fs::absolute(install_folder_);
    const fs::path script = root / capture::ENGINE_FOLDER / capture::ENGINE_SCRIPT;
    if (!is_installed_file(root / capture::NODE_RUNTIME))
      throw common::IoError("Node-miljön saknas.", std::make_error_code(std::errc::no_such_file_or_directory));
    if (!is_installed_file(script))
      throw common::IoError("Insamlaren saknas.", std::make_error_code(std::errc::no_such_file_or_directory));
    // 3. The Original folder (the window never creates the capture itself).
    fs::create_directories(state_.store / "Original");
    // 4.-5. The capture path and the engine.
    capture = capture_file_path(state_.store, std::chrono::system_clock::now());
    const auto run = capture::engine_command(install_folder_, state_.target, capture, armed);
    process = EngineProcess::start(run.program, run.arguments, run.working_folder, environment);
  } catch (const common::IoError&) {
    log_exception("record_start_failed");
    process.reset();
  } catch (const common::ValidationError&) {
    log_exception("record_start_failed");
    process.reset();
  } catch (const fs::filesystem_error&) {
    log_exception("record_start_failed");
    process.reset();
  }
  // A null process stands for every failure caught above. The user gets one common text, and the
  // cause goes to the log.
  if (!process) {
    interaction_.error("Kunde inte starta",
                       "Kontrollera att programmet är korrekt installerat och att vald inspelningsmapp "
                       "går att skriva till.");
    return;
  }

  state_.process = process;
  state_.source = capture;
  // These belong to the previous capture. If they were kept, its folder, upload job and analysis
  // link would appear to belong to the new one.
  state_.saved_folder.reset();
  state_.upload_job.reset();
  state_.analysis_url.reset();
  state_.upload_status.clear();
  state_.recording_announced = false;
  forget_live_health();
  clear_warnings();
  log_event("record_start");
  state_.watching_pen = armed;
  state_.busy = true;
  // A pen watch has no capture to lose until recording starts. A plain run counts as unsaved at
  // once, even before the file exists; the "stopped" event later corrects this by looking for the
  // file.
  state_.unsaved = !armed;
  state_.status = STATUS_CONNECTING;
  state_.detail = "Råinspelning: " + utf8_text(capture);
  refresh();
  // The lambda copies shared pointers and does not capture `this`, which lets the thread outlive
  // the Recorder. It starts after the state is set, and its events wait in the queue for poll().
  std::thread([process, events = events_, log = log_] {
    run_thread_body([&] { read_process(*process, *events, *log); });
  }).detach();
}

// Returns silently when something is missing, where record() would open a box or dialog. A running
// upload and a target above the upper limit are not tested here, so record() reports those.
void Recorder::arm_if_ready() {
  if (!state_.auto_pen || state_.busy || state_.unsaved || !state_.user_email || !state_.account_ready)
    return;
  if (!target_may_arm(state_.target)) return;
  record(true);
}

void Recorder::set_auto_pen() {
  // Outside the try on purpose of order: an unreadable document throws before anything is written
  // or armed, so the file is kept as it is. Changing one key of the whole document preserves the
  // other settings.
  auto doc = settings::read_settings();
  doc["auto_pen"] = state_.auto_pen;
  try {
    settings::save_settings(doc);
  } catch (const common::IoError&) {
    interaction_.error("Kunde inte spara", "Valet kunde inte sparas till nästa start.");
  }
  // Runs after a failed save too, since the choice still holds in memory.
  arm_if_ready();
}

void Recorder::stop_recording() {
  log_event("stop_requested");
  try {
    // A missing process is treated like a closed pipe, so both take the catch path below: the text
    // says that the exit is awaited and STOP is not disabled. In both outcomes the run ends only
    // with the "stopped" event.
    if (!state_.process)
      throw common::IoError("[Errno 32] Broken pipe", std::make_error_code(std::errc::broken_pipe));
    state_.process->write_line(capture::ENGINE_COMMAND_STOP);
    state_.status = STATUS_STOPPING;
    host_.show_texts();
    host_.disable_stop();
  } catch (const common::IoError&) {
    state_.status = STATUS_WAITING_FOR_EXIT;
    host_.show_texts();
  }
}

void Recorder::poll() {
  while (auto event = events_->try_take()) handle_event(*event);
}

// Values of an unexpected type are replaced, not refused: a non-text value becomes an empty
// string, and an exit code that is not an integer becomes -1, which counts as an abort.
void Recorder::handle_event(const Event& event) {
  if (event.kind == "status") {
    std::string text = event.value.is_string() ? event.value.get<std::string>() : std::string();
    if (text.rfind("ALL GOOD", 0) == 0) {
      // Announces a run once, at its first healthy status while it records. During a pen watch the
      // same line only gets the watch prefix, so "ALL GOOD a" is shown as "Bevakar fållan – spelar
      // inte in ännu. ALL GOOD a".
      if (!state_.watching_pen && state_.unsaved && !state_.recording_announced) {
        state_.recording_announced = true;
        notify_recording(NOTICE_STARTED);
      }
      text = (state_.watching_pen ? "Bevakar fållan – spelar inte in ännu. " : "● REC – ") + text;
    }
    state_.status = text;
    host_.show_texts();
  } else if (event.kind == "recording_started") {
    const std::string line = event.value.is_string() ? event.value.get<std::string>() : std::string();
    state_.watching_pen = false;
    state_.unsaved = true;
    // A line without "pen_entry" counts as a manual start, including an empty one.
    state_.status = line.find("pen_entry") != std::string::npos ? STATUS_PEN_ENTRY : STATUS_MANUAL_START;
    log_event("recording_started");
    start_live_health();
    refresh();
  } else if (event.kind == "stopped") {
    const int code = event.value.is_number_integer() ? event.value.get<int>() : -1;
    log_event("collector_exit", {{"exit_code", code}});
    state_.busy = false;
    state_.watching_pen = false;
    state_.process.reset();
    // The follower must hear that the engine has ended before the Recorder lets go of its pointer.
    if (state_.follower) state_.follower->engine_ended();
    state_.follower.reset();
    std::error_code ec;
    // The file on disk, not the exit code, decides whether there is something to save: an aborted
    // run may have written data, and a watch that never recorded leaves no file. A failed lookup
    // counts as no file.
    const bool exists = state_.source && fs::exists(*state_.source, ec);
    state_.unsaved = exists;
    if (exists)
      state_.status = code == 0 ? STATUS_STOPPED : STATUS_ABORTED;
    else if (code == NODE_STATUS_WINDOWS_TOO_OLD)
      state_.status = STATUS_WINDOWS_TOO_OLD;  // the runtime did not start at all
    else
      state_.status = code == 0 ? STATUS_WATCH_ENDED : STATUS_WATCH_ABORTED;
    // The run's warnings end with it; an abort is the one left to tell.
    clear_warnings();
    if (code != 0) notify_recording(NOTICE_ABORTED, true);
    refresh();
  } else if (event.kind == "health") {
    handle_health(event.value);
  } else if (event.kind == "health_summary") {
    handle_health_summary(event.value);
  } else if (auto it = handlers_.find(event.kind); it != handlers_.end() && it->second) {
    // Reached only for kinds not handled above, so a handler registered for "status" or "stopped"
    // would not be called.
    it->second(event.value);
  }
}

void Recorder::notify_recording(const std::string& text, bool warning) {
  if (warning) {
    state_.warnings.raise(text, text);
    show_warnings();
    return;
  }
  try {
    // A notice that cannot be shown is logged and goes no further. An exception here would leave
    // handle_event() halfway and skip the state updates that follow.
    host_.show_notice(text, false);
  } catch (const std::exception&) {
    log_exception("notification_failed");
  }
}

void Recorder::show_warnings() {
  try {
    // The board is the source of truth: with no text left on it the notice is closed, otherwise
    // the notice shows the board's current text.
    if (const auto text = state_.warnings.text())
      host_.show_notice(*text, true);
    else
      host_.close_warning_notice();
  } catch (const std::exception&) {
    log_exception("notification_failed");
  }
}

void Recorder::clear_warnings() {
  if (state_.warnings.empty()) return;
  state_.warnings.clear_all();
  show_warnings();
}

// Empties the board only. The notice is already gone, so the host is not asked to close it again.
void Recorder::warnings_dismissed() { state_.warnings.clear_all(); }

void Recorder::set_event_handler(const std::string& kind,
                                 std::function<void(const nlohmann::ordered_json&)> handler) {
  handlers_[kind] = std::move(handler);
}

void Recorder::log_event(std::string_view name, const nlohmann::ordered_json& fields) noexcept {
  log_->event(name, fields);
}

void Recorder::log_exception(std::string_view kind) noexcept {
  log_->exception(kind, std::current_exception());
}

}  // namespace vantor::app
