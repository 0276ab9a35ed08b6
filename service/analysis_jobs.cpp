#include "service/analysis_jobs.h"

#include "common/files.h"
#include "common/platform/file_ops.h"
#include "recording/race_analysis.h"
#include "service/analysis.h"
#include "service/analysis_page.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;

// Renews a job's lease on a thread of its own while the job runs.
class LeaseKeeper {
 public:
  LeaseKeeper(Store& store, const ClaimedJob& job, int lease_seconds)
      : thread_([this, &store, job, lease_seconds] {
          const auto every = std::chrono::milliseconds(std::max(1, lease_seconds) * 1000 / 3);
          std::unique_lock<std::mutex> guard(mutex_);
          while (!done_) {
            if (cv_.wait_for(guard, every, [this] { return done_; })) break;
            guard.unlock();
            try {
              if (!store.renew_lease(job, lease_seconds)) lost_ = true;
            } catch (const StoreUnavailable&) {
              // Tried again at the next turn; the lease may run out meanwhile.
            }
            guard.lock();
          }
        }) {}
  ~LeaseKeeper() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The lease ran out and another worker has the job.
  bool lost() const { return lost_; }

 private:
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

fs::path race_folder(const fs::path& storage, const std::string& id) { return storage / "races" / id; }

void analyse_race(const fs::path& dir, const std::string& package_sha256, const fs::path& work) {
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  RaceSummary summary = analyse_package(dir / kPackageFile, package_sha256, work / kRecordingFile);
  recording::analysis::analyse_recording(work / kRecordingFile, work / kAnalysisFolder,
                                         recording::analysis::AnalysisConfig());
  const PackageFacts facts{summary.package_sha256, summary.package_bytes, summary.capture_sha256,
                           summary.capture_bytes, inspect_package(dir / kPackageFile)};
  const PageData page = load_page_data(work / kAnalysisFolder);
  write_rider_pages(page, work / kRiderPages);
  common::atomic_replace(work / kPageFile, render_analysis_page(page, facts), 0644);
}

void publish_analysis(const fs::path& work, const fs::path& dir) {
  std::error_code ec;
  // What an earlier attempt published goes first; the page last, so that
  // a page on disk always has its rider pages and store beside it.
  fs::remove(dir / kPageFile, ec);
  for (const char* leftover : {"recording.sqlite3-wal", "recording.sqlite3-shm", "recording.sqlite3-journal"}) {
    fs::remove(dir / leftover, ec);
  }
  fs::remove_all(dir / kAnalysisFolder, ec);
  fs::remove_all(dir / kRiderPages, ec);
  fs::rename(work / kRecordingFile, dir / kRecordingFile);
  fs::rename(work / kAnalysisFolder, dir / kAnalysisFolder);
  fs::rename(work / kRiderPages, dir / kRiderPages);
  fs::rename(work / kPageFile, dir / kPageFile);
  common::platform::sync_folder(dir);
  fs::remove_all(work, ec);
}

bool run_next_job(Store& store, const WorkerOptions& options) {
  std::optional<ClaimedJob> job = store.claim_job(options.name, options.lease_seconds);
  if (!job) return false;
  if (options.log) {
    std::fprintf(stderr, "analysing %s (attempt %lld)\n", job->race_id.c_str(),
                 static_cast<long long>(job->attempt));
  }
  const fs::path dir = race_folder(options.storage, job->race_id);
  // Each attempt works in a folder of its own: a worker that lost its job
  // (cut off from the database past its lease) but still runs never writes
  // into the files of the attempt that took the job over. Folders of
  // earlier attempts are left-overs of workers that died.
  const fs::path work = dir / (std::string(kAttemptPrefix) + std::to_string(job->attempt));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = common::path_text(entry.path().filename());
    if (name.rfind(kAttemptPrefix, 0) == 0 && entry.path() != work) fs::remove_all(entry.path(), ec);
  }
  std::string error;
  bool lost = false;
  {
    LeaseKeeper lease(store, *job, options.lease_seconds);
    try {
      analyse_race(dir, job->package_sha256, work);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "Analysis failed";
    }
    lost = lease.lost();
    if (!lost && error.empty()) {
      try {
        lost = !store.renew_lease(*job, options.lease_seconds);
        if (!lost) publish_analysis(work, dir);
      } catch (const StoreUnavailable&) {
        lost = true;  // not published: the job is taken again after its lease
      } catch (const std::exception& e) {
        error = std::string("The analysis could not be stored: ") + e.what();
      }
    }
  }
  fs::remove_all(work, ec);
  if (lost) {
    if (options.log) std::fprintf(stderr, "dropped %s (taken by another worker)\n", job->race_id.c_str());
    return true;
  }
  // The result is recorded even if the store was briefly away: the job
  // stays this worker's until its lease runs out.
  for (int tries = 0;; ++tries) {
    try {
      const bool recorded = store.finish_job(*job, error);
      if (options.log) {
        std::fprintf(stderr, "%s %s%s\n", recorded ? (error.empty() ? "complete" : "failed") : "dropped",
                     job->race_id.c_str(), recorded ? "" : " (taken by another worker)");
      }
      return true;
    } catch (const StoreUnavailable&) {
      if (tries >= 30) throw;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

void run_worker(Store& store, const WorkerOptions& options, const std::atomic<bool>& stop) {
  while (!stop) {
    bool ran = false;
    try {
      ran = run_next_job(store, options);
    } catch (const StoreUnavailable& e) {
      if (options.log) std::fprintf(stderr, "%s\n", e.what());
    }
    if (ran) continue;
    const auto until = std::chrono::steady_clock::now() + options.idle_wait;
    while (!stop && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace vantor::service
