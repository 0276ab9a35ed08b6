// Uploading a saved package to the signed-in account's race library, and
// waiting for the service's analysis of it.
#pragma once

#include "account/access.h"
#include "account/cancel_flag.h"
#include "account/http_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::account {

// The receipt of an accepted upload. With it a later call resumes waiting
// for the analysis without uploading again.
struct UploadJob {
  std::string id;     // the service's race identifier
  std::string base;   // the account client's base URL at the time of the upload
  std::string email;  // the account's e-mail address, normalised

  bool operator==(const UploadJob&) const = default;
};

// How long to wait for the analysis, and between two status requests.
inline constexpr std::chrono::milliseconds kAnalysisTimeout{600000};
inline constexpr std::chrono::milliseconds kPollInterval{1000};
// The time limit of one races API request, for connecting and for each wait
// for data.
inline constexpr std::chrono::milliseconds kUploadRequestTimeout{60000};
// Reply bytes read from the races API (1 MiB); a longer reply is cut there.
inline constexpr std::size_t kUploadReplyLimit = 1048576;
// The X-Filename of every upload, whatever the local file is called.
inline constexpr std::string_view kUploadFileName = "capture.jsonl.zst";

// Returns normally when `job` is valid for `base` and `email`: its `base`
// equals `base` exactly, its `email` equals `email` normalised, and its `id`
// is 16 to 128 ASCII letters, digits, "_" or "-". Otherwise throws
// common::ValidationError "Ogiltig uppladdningskvittens.".
void validate_job(const UploadJob& job, std::string_view base, std::string_view email);

struct UploadOptions {
  // A job from an earlier call: no upload, only the wait.
  std::optional<UploadJob> job;
  // Called on the calling thread with the new job as soon as the service has
  // accepted the upload (never for a given job).
  std::function<void(const UploadJob&)> accepted;
  // Told the bytes of the package file handed to the connection so far and
  // the file's size, on the calling thread, as the upload goes (never for a
  // given job). The count rises to the size when the whole body was sent.
  std::function<void(std::uint64_t bytes_sent, std::uint64_t bytes_total)> sent;
  // The account client; nullptr: a new Access() with the usual base URL.
  // Not owned; must outlive the call.
  const Access* access = nullptr;
  // Sends one request; empty: send_request (system trust, no proxy, no
  // redirects).
  Opener opener;
  // How long to wait for the analysis after the upload.
  std::chrono::milliseconds timeout = kAnalysisTimeout;
  // The wait on `cancel` between two status requests; never more than
  // kPollInterval, so a cancel takes effect within a second of waiting.
  // Tests shorten it.
  std::chrono::milliseconds poll_interval = kPollInterval;
};

// Uploads the package file `path` (manifest.json lies beside it) for the
// account `email` and waits until the service has analysed it. Returns the
// analysis page's path "/races/<id>/race.html" on the service's origin.
//
// Refused before anything is sent: a package that is not locally verified or
// whose manifest names another file (common::ValidationError "Paketet är inte
// verifierat lokalt."); an access state of another account or without a
// session ("Logga in med inspelningens Vantor-konto."); a given job of
// another server or account ("Ogiltig uppladdningskvittens.").
// Other failures: common::IoError (manifest or package unreadable),
// common::ParseError / common::MissingKeyError (manifest or reply malformed),
// AccessError (configuration, storage, account_mismatch), NetworkError,
// HttpError (status outside 2xx, refused redirect), common::ValidationError
// "Ogiltig uppladdningskvittens." (upload reply without a valid id; `accepted`
// is then not called), "Analysen misslyckades. Den lokala filen finns kvar."
// (the analysis failed), common::Interrupted "Avbruten väntan" (`cancel` set
// before a request, during one, or during a wait), common::TimedOut "Analysen
// är inte klar ännu. Försök igen." (no final status before the deadline).
//
// Blocks the calling thread for the whole upload and wait; `cancel` is the
// only object shared with other threads. The package file is streamed, never
// read into memory whole. Nothing is written locally.
std::string upload_saved(const std::filesystem::path& path, std::string_view email,
                         const CancelFlag& cancel, const UploadOptions& options = {});

}  // namespace vantor::account
