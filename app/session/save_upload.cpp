/*
 * Turns a finished capture into a package and sends that package off for analysis, each on a
 * background thread of its own. A GUI-thread action checks the state, sets busy or uploading,
 * copies what the thread needs into its closure and detaches it; the thread answers with named
 * events, and the handler of the closing one drops the flag again. A save that ends in saved() may
 * go straight on to upload_action(), which a resumed upload enters as well. The upload is recorded
 * on disk before its thread starts and until its analysis is done, so a restart can take it up.
 */
#include "app/session/save_upload.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "account/access.h"
#include "account/upload.h"
#include "app/base/file_failure.h"
#include "app/base/path_text.h"
#include "app/session/pending_upload.h"
#include "capture/engine_contract.h"
#include "capture/save.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "common/utc_time.h"
#include "common/uuid.h"
#include "settings/safe_name.h"
#include "settings/settings.h"

namespace vantor::app {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kRecorderApiSuffix = "/api/recorder/v1";

std::string text_of(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

// The stamp resolves to one second, so two saves of the same name within a second are told apart
// only by the six random hex digits (16^6, about 16.8 million values).
fs::path package_folder_path(const fs::path& store, const std::string& name, std::chrono::system_clock::time_point now) {
  return store / path_from_utf8(settings::safe_name(name) + " " + common::local_stamp(now) + "-" +
                                common::random_uuid_hex().substr(0, 6));
}

std::string package_file_name(const std::string& name) { return settings::safe_name(name) + ".jsonl.zst"; }

std::string diagnostics_file_name(std::chrono::system_clock::time_point now) {
  return "Vantor-felsokning-" + common::local_stamp(now) + ".zip";
}

std::string platform_origin() {
  if (const char* origin = std::getenv(PLATFORM_ORIGIN_VARIABLE); origin && *origin) return origin;
  const account::Access access;
  std::string base = access.endpoint();
  const std::string suffix = kRecorderApiSuffix;
  // Comparing the sizes first keeps the unsigned subtraction from wrapping on a base shorter than
  // the suffix. The suffix has 16 characters: a 40-character base that ends in it is cut to its
  // first 24, and one that does not is returned whole.
  if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.erase(base.size() - suffix.size());
  return base;
}

// The handlers hold `this`, so the object must stay at its address for as long as the recorder can
// dispatch to it. The names must match those the worker threads put on the queue: a closing event
// without its handler would leave busy or uploading set.
SaveUpload::SaveUpload(Recorder& recorder, Diagnostics* diagnostics, Desktop& desktop,
                       std::function<void(std::optional<double>)> show_progress)
    : recorder_(recorder), diagnostics_(diagnostics), desktop_(&desktop), show_progress_(std::move(show_progress)) {
  recorder_.set_event_handler("saved", [this](const ordered_json& v) { saved(v); });
  recorder_.set_event_handler("failed", [this](const ordered_json& v) { failed(v); });
  recorder_.set_event_handler("upload_accepted", [this](const ordered_json& v) { upload_accepted(v); });
  recorder_.set_event_handler("upload_done", [this](const ordered_json& v) { upload_done(v); });
  recorder_.set_event_handler("upload_failed", [this](const ordered_json& v) { upload_failed(v); });
  recorder_.set_event_handler(EVENT_PROGRESS, [this](const ordered_json& v) { progress(v); });
}

// Keeps the stored share and the display in step. progress() reads the stored one, so hiding the
// bar here also shuts out shares that are still queued.
void SaveUpload::set_progress(std::optional<double> share) {
  progress_ = share;
  if (show_progress_) show_progress_(share);
}

void SaveUpload::load_recording() {
  RecorderState& s = recorder_.state();
  if (s.uploading) return;
  if (!recorder_.leave_capture()) return;
  const auto chosen = recorder_.interaction().choose_open_file("Välj avslutad råinspelning", s.store / "Original",
                                                               "Inspelning (*.jsonl)");
  if (!chosen) return;
  // Forget the previous package's upload: with the old analysis_url the upload button would open
  // that analysis, and with the old upload_job the new package would go out under the earlier job.
  s.upload_job.reset();
  s.analysis_url.reset();
  s.upload_status.clear();
  recorder_.forget_live_health();
  recorder_.clear_warnings();
  s.source = *chosen;
  // upload_action() needs a saved folder, so nothing can be sent until this capture has been
  // packaged.
  s.saved_folder.reset();
  s.unsaved = true;
  s.status = STATUS_CAPTURE_PICKED;
  s.detail = utf8_text(*chosen);
  recorder_.refresh();
}

void SaveUpload::save_recording() {
  RecorderState& s = recorder_.state();
  const std::string name(common::trim_white_space(s.name));
  if (name.empty()) {
    recorder_.interaction().error("Namn saknas", "Ange ett inspelningsnamn.");
    return;
  }
  // "Spara" is enabled only with an unpackaged capture in hand; a stray call
  // without one (or while busy) has nothing to do.
  if (s.busy || !s.source) return;
  // Set before the thread starts, so a second click returns at the check above until saved() or
  // failed() clears it.
  s.busy = true;
  recorder_.clear_warnings();  // the capture is being checked now
  recorder_.log_event("save_start");
  set_progress(0.0);
  recorder_.refresh();

  // Settled once, here, so that the package, the "saved" event and the failure text all refer to
  // the same folder; a second call would give another random ending.
  const fs::path folder = package_folder_path(s.store, name, std::chrono::system_clock::now());
  std::thread([source = *s.source, folder, name, package = package_file_name(name), events = recorder_.events_ptr(),
               log = recorder_.log_sink()] {
    run_thread_body([&] {
      try {
        ordered_json result = capture::save_capture(
            source, folder, name, [&](const std::string& text) { events->put("status", text); }, package,
            [&](double share) { events->put(EVENT_PROGRESS, share); });
        ordered_json value = ordered_json::object();
        value["folder"] = utf8_text(folder);
        value["result"] = std::move(result);
        // The package's quality report, for the summary of the capture.
        try {
          value["quality"] = ordered_json::parse(common::read_file(folder / "quality.json"));
        } catch (const std::exception&) {
          // An unreadable report costs only the summary. The package is already written, so
          // "saved" still goes out, without a "quality" entry, and saved() allows for that.
          log->exception("save_summary_unread", std::current_exception());
        }
        events->put("saved", std::move(value));
      } catch (...) {
        log->exception("save_failed", std::current_exception());
        events->put("failed", save_failure_text(std::current_exception(), folder / "recording.sqlite3"));
      }
    });
  }).detach();
}

void SaveUpload::saved(const ordered_json& value) {
  RecorderState& s = recorder_.state();
  recorder_.log_event("save_complete");
  // Must come before upload_action() below, which returns at once while busy is set.
  s.busy = false;
  s.unsaved = false;
  const ordered_json& result = value.at("result");
  s.saved_folder = path_from_utf8(value.at("folder").get<std::string>());
  s.saved_file = path_from_utf8(result.at("compression").at("compressed").get<std::string>());
  const auto concerns = result.find("concerns");
  // A missing, empty or non-array "concerns" counts as none.
  const bool has_concerns = concerns != result.end() && concerns->is_array() && !concerns->empty();
  s.status = has_concerns ? STATUS_SAVED_WITH_CONCERNS : STATUS_SAVED;
  s.detail = "Sparad lokalt: " + utf8_text(*s.saved_file);
  if (has_concerns) s.detail += "\nSe quality.json för datavarningar.";
  if (const auto quality = value.find("quality"); quality != value.end() && quality->is_object())
    recorder_.show_capture_summary(*quality);
  // The name has named its package: the next capture starts from today's
  // default again rather than under the last race's name.
  s.name = default_recording_name(std::chrono::system_clock::now());
  // Hidden before the upload starts: upload_action() shows a share of 0 of its own, which this
  // call would wipe out if it came last.
  set_progress(std::nullopt);
  recorder_.refresh();
  if (s.auto_upload) upload_action();
}

// Leaves source and unsaved as they were, so the same capture can be saved again with another
// click.
void SaveUpload::failed(const ordered_json& value) {
  RecorderState& s = recorder_.state();
  s.busy = false;
  // The status says that the original is still there only when it is.
  std::error_code ec;
  // exists() also returns false when the lookup itself fails, and then sets ec. Only a false with
  // ec clear counts as gone, so ec has to be tested after the call.
  s.status = s.source && !std::filesystem::exists(*s.source, ec) && !ec ? STATUS_SAVE_FAILED_ORIGINAL_GONE
                                                                        : STATUS_SAVE_FAILED;
  set_progress(std::nullopt);
  recorder_.refresh();
  recorder_.interaction().error("Sparandet misslyckades", text_of(value));
}

void SaveUpload::open_folder() {
  const RecorderState& s = recorder_.state();
  if (!s.saved_file) return;
  // The folder is copied into the callback, which may run later, when saved_file can already name
  // another package.
  desktop_->show_file(*s.saved_file, [this, folder = s.saved_file->parent_path()] {
    recorder_.interaction().warning(TITLE_NO_FILE_MANAGER, std::string(TEXT_NO_FILE_MANAGER) + utf8_text(folder));
  });
}

void SaveUpload::save_upload_setting() {
  try {
    // The whole document is read first so that the other settings survive the write.
    ordered_json doc = settings::read_settings();
    doc["auto_upload"] = recorder_.state().auto_upload;
    settings::save_settings(doc);
  } catch (const common::IoError&) {
    recorder_.interaction().warning("Kunde inte spara", "Valet gäller denna körning.");
  }
}

// Serves one button with two roles: once an analysis page is known it opens that page, before that
// it starts the upload.
void SaveUpload::upload_action() {
  RecorderState& s = recorder_.state();
  if (s.analysis_url) {
    desktop_->open_url(platform_origin() + *s.analysis_url);
    return;
  }
  if (s.uploading || s.busy || !s.saved_folder || !s.saved_file || !s.user_email) return;
  s.uploading = true;
  s.upload_cancel = std::make_shared<account::CancelFlag>();  // a clear flag for this upload
  s.upload_status = UPLOAD_SENDING;
  set_progress(0.0);
  recorder_.refresh();

  // A job kept from an earlier attempt or a resumed run is handed on to upload_saved(); a package
  // not yet accepted has none.
  std::optional<account::UploadJob> job;
  if (s.upload_job && s.upload_job->is_object()) {
    const ordered_json& j = *s.upload_job;
    job = account::UploadJob{j.value("id", ""), j.value("base", ""), j.value("email", "")};
  }
  // Recorded before the thread starts, so the program can end in the middle of the sending and
  // still leave something to resume; an empty id means not accepted yet. It also has to precede
  // the capture below, which moves `job` away.
  keep_pending(job ? job->id : std::string());
  std::thread([file = *s.saved_file, job = std::move(job), email = *s.user_email, cancel = s.upload_cancel,
               poll = poll_interval_, events = recorder_.events_ptr(), log = recorder_.log_sink()] {
    run_thread_body([&] {
      try {
        account::UploadOptions options;
        options.job = job;
        options.poll_interval = poll;
        options.accepted = [&](const account::UploadJob& accepted) {
          events->put("upload_accepted", ordered_json{{"id", accepted.id}, {"base", accepted.base},
                                                      {"email", accepted.email}});
        };
        // A share of the bytes sent, posted in steps of at least 0.1 %.
        double last = -1.0;
        options.sent = [&](std::uint64_t done, std::uint64_t total) {
          const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
          // Starting from -1, the first report passes whatever its share. With 10,000 bytes in
          // total and 0 posted last, 5 bytes (0.0005) are held back and 20 (0.002) are posted; a
          // full share passes even after a smaller step, so the bar reaches its end.
          if (share >= 1.0 || share - last >= 0.001) {
            last = share;
            events->put(EVENT_PROGRESS, share);
          }
        };
        const std::string page = account::upload_saved(file, email, *cancel, options);
        events->put("upload_done", page);
      } catch (...) {
        log->exception("upload_failed", std::current_exception());
        // Carries no reason, as the handler ignores the value; the exception itself goes to the
        // log.
        events->put("upload_failed", nullptr);
      }
    });
  }).detach();
}

// Failing to write the record costs only the ability to resume, so nothing is thrown and the
// upload goes on.
void SaveUpload::keep_pending(const std::string& job) noexcept {
  const RecorderState& s = recorder_.state();
  try {
    if (!s.saved_file || !s.user_email) return;
    save_pending_upload(PendingUpload{*s.saved_file, settings::profile_key(*s.user_email), account::Access().base(), job});
  } catch (...) {
    recorder_.log_exception("pending_upload_not_kept");
  }
}

bool SaveUpload::resume_pending_upload() {
  RecorderState& s = recorder_.state();
  // An unsaved capture also stops the resume, which would otherwise replace the package fields and
  // status while that capture is waiting to be saved.
  if (!s.user_email || s.busy || s.uploading || s.unsaved) return false;
  std::optional<PendingUpload> pending;
  try {
    pending = read_pending_upload();
    // A record for another account or server is left on disk, so it can still be taken up when
    // that account signs in there.
    if (!pending || pending->account != settings::profile_key(*s.user_email) ||
        pending->base != account::Access().base())
      return false;
    if (!fs::is_regular_file(pending->file)) {
      clear_pending_upload();
      return false;
    }
  } catch (const common::Error&) {
    recorder_.log_exception("pending_upload_unreadable");
    return false;
  }
  s.saved_folder = pending->file.parent_path();
  s.saved_file = pending->file;
  // Has to be empty before upload_action() runs, or that would open the old page instead of
  // uploading.
  s.analysis_url.reset();
  s.upload_job.reset();
  if (!pending->job.empty())
    s.upload_job = ordered_json{{"id", pending->job}, {"base", pending->base}, {"email", *s.user_email}};
  s.status = STATUS_UPLOAD_RESUMED;
  upload_action();
  return true;
}

void SaveUpload::upload_accepted(const ordered_json& value) {
  RecorderState& s = recorder_.state();
  s.upload_job = value;
  // Replaces the record that had an empty id, so that a later run hands this job to the upload.
  keep_pending(value.value("id", ""));
  s.upload_status = UPLOAD_ACCEPTED;
  set_progress(std::nullopt);
  recorder_.host().show_texts();
}

void SaveUpload::upload_done(const ordered_json& value) {
  RecorderState& s = recorder_.state();
  s.uploading = false;
  // From here on upload_action() opens the page rather than uploading again.
  s.analysis_url = text_of(value);
  s.upload_status = UPLOAD_DONE;
  // "Klar att laddas upp…" is no longer true once the analysis is done.
  if (s.status == STATUS_SAVED)
    s.status = STATUS_ANALYSED;
  else if (s.status == STATUS_SAVED_WITH_CONCERNS)
    s.status = STATUS_ANALYSED_WITH_CONCERNS;
  try {
    clear_pending_upload();
  } catch (const common::IoError&) {
    // A record that stays behind does not undo the finished analysis, so this is only logged.
    recorder_.log_exception("pending_upload_not_cleared");
  }
  set_progress(std::nullopt);
  recorder_.refresh();
}

// upload_job and the pending record are kept: another click, or the next sign-in, goes on with the
// same job if there was one.
void SaveUpload::upload_failed(const ordered_json&) {
  RecorderState& s = recorder_.state();
  s.uploading = false;
  s.upload_status = UPLOAD_FAILED;
  set_progress(std::nullopt);
  recorder_.refresh();
}

void SaveUpload::progress(const ordered_json& value) {
  // Only while a save or an upload runs: a late report after the end is dropped.
  const RecorderState& s = recorder_.state();
  // An empty progress_ means the bar is hidden, as it is after acceptance while uploading is still
  // set; a queued share must not bring it back.
  if (!value.is_number() || !progress_) return;
  if (!s.busy && !s.uploading) return;
  set_progress(value.get<double>());
}

void SaveUpload::export_diagnostics() {
  Interaction& ui = recorder_.interaction();
  if (!diagnostics_) {
    ui.error("Fellogg saknas", "Felloggen är inte tillgänglig i denna körning.");
    return;
  }
  auto chosen = ui.choose_save_file("Spara felsökningspaket", diagnostics_file_name(std::chrono::system_clock::now()),
                                    "Felsökningspaket (*.zip)");
  if (!chosen) return;
  fs::path destination = *chosen;
  // "paket" becomes "paket.zip", while "paket.v2" already has an extension and stays as typed.
  if (!destination.has_extension()) destination += ".zip";
  try {
    diagnostics_->export_to(destination);
  } catch (...) {
    recorder_.log_exception("diagnostic_export_failed");
    ui.error("Kunde inte spara", "Felsökningspaketet kunde inte sparas. Välj en annan plats.");
    return;
  }
  ui.information("Felsökningspaket sparat",
                 "Paketet är sparat lokalt. Inget har laddats upp.\nDet innehåller felloggar och "
                 "versionsinformation, inte inloggning eller inspelningar.");
}

}  // namespace vantor::app
