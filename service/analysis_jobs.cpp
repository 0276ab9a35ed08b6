#include "service/analysis_jobs.h"

#include "common/files.h"
#include "recording/race_analysis.h"
#include "service/analysis.h"
#include "service/analysis_page.h"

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
              store.renew_lease(job, lease_seconds);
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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

fs::path race_folder(const fs::path& storage, const std::string& id) { return storage / "races" / id; }

void analyse_race(const fs::path& dir, const std::string& package_sha256) {
  std::error_code ec;
  for (const char* leftover : {"recording.sqlite3", "recording.sqlite3-wal", "recording.sqlite3-shm",
                               "recording.sqlite3-journal", kPageFile}) {
    fs::remove(dir / leftover, ec);
  }
  fs::remove_all(dir / kAnalysisFolder, ec);
  fs::remove_all(dir / kRiderPages, ec);
  RaceSummary summary = analyse_package(dir / kPackageFile, package_sha256, dir / kRecordingFile);
  recording::analysis::analyse_recording(dir / kRecordingFile, dir / kAnalysisFolder,
                                         recording::analysis::AnalysisConfig());
  const PackageFacts facts{summary.package_sha256, summary.package_bytes, summary.capture_sha256,
                           summary.capture_bytes, inspect_package(dir / kPackageFile)};
  const PageData page = load_page_data(dir / kAnalysisFolder);
  write_rider_pages(page, dir / kRiderPages);
  common::atomic_replace(dir / kPageFile, render_analysis_page(page, facts), 0644);
}

bool run_next_job(Store& store, const WorkerOptions& options) {
  std::optional<ClaimedJob> job = store.claim_job(options.name, options.lease_seconds);
  if (!job) return false;
  if (options.log) {
    std::fprintf(stderr, "analysing %s (attempt %lld)\n", job->race_id.c_str(),
                 static_cast<long long>(job->attempt));
  }
  std::string error;
  {
    LeaseKeeper lease(store, *job, options.lease_seconds);
    try {
      analyse_race(race_folder(options.storage, job->race_id), job->package_sha256);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "Analysis failed";
    }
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
