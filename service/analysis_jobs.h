// The analysis of uploaded races as jobs of the store: a worker takes the
// next job (store.h's claim_job), keeps its lease alive while it analyses
// the race's package into the race's folder, and records the result. The
// local library runs one such worker on a thread of its service; a team
// server runs any number of worker processes (`work`), on one or several
// machines sharing the database and the storage folder.
//
// The storage folder:
//
//   incoming/                     uploads while they arrive (never a race)
//   races/<id>/capture.jsonl.zst  the uploaded package, complete and verified
//   races/<id>/recording.sqlite3  the recording the analysis made of it
//   races/<id>/analysis/          the race analysis's store
//   races/<id>/race.html          the analysis page, served at /races/<id>/race.html
//   races/<id>/riders/            a page per rider beside the target
//   races/<id>/attempt-<n>/       an analysis under way, moved into place when done
#pragma once

#include "service/store.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace vantor::service {

inline constexpr const char* kPackageFile = "capture.jsonl.zst";
inline constexpr const char* kPageFile = "race.html";
inline constexpr const char* kRecordingFile = "recording.sqlite3";
inline constexpr const char* kAnalysisFolder = "analysis";
// Every rider's own page, "<rider id>.html", beside the race page.
inline constexpr const char* kRiderPages = "riders";

std::filesystem::path race_folder(const std::filesystem::path& storage, const std::string& id);

struct WorkerOptions {
  std::filesystem::path storage;
  // Stored with each attempt (the races listing shows it).
  std::string name;
  // A job whose worker has not renewed it for this long is taken again.
  int lease_seconds = 300;
  // How long an idle worker waits before it looks for a job again.
  std::chrono::milliseconds idle_wait{2000};
  // Writes a line per job to standard error.
  bool log = false;
};

// Analyses the package in the race folder `dir`, which arrived with
// `package_sha256`, into the new folder `work` (removed first when it
// exists): the recording, the analysis store, the rider pages and the page.
// Throws the analysis's errors.
void analyse_race(const std::filesystem::path& dir, const std::string& package_sha256,
                  const std::filesystem::path& work);

// Moves what analyse_race wrote in `work` into the race folder `dir`,
// replacing an earlier attempt's, and removes `work`.
void publish_analysis(const std::filesystem::path& work, const std::filesystem::path& dir);

// The work folders of the attempts in a race folder: attempt-1, attempt-2 …
inline constexpr const char* kAttemptPrefix = "attempt-";

// Takes the next job and runs it; false when there was none. Throws
// StoreUnavailable when the store cannot be reached (the job, if taken,
// is taken again when its lease runs out).
bool run_next_job(Store& store, const WorkerOptions& options);

// Runs jobs until `stop` is set, waiting idle_wait between looks at an empty
// queue and retrying while the store is unavailable.
void run_worker(Store& store, const WorkerOptions& options, const std::atomic<bool>& stop);

}  // namespace vantor::service
