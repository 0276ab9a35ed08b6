#include "capture/save.h"

#include "capture/compression.h"
#include "capture/engine_contract.h"
#include "capture/import.h"
#include "capture/inspect.h"
#include "common/byte_source.h"
#include "common/counting_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform/thread_priority.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "common/text.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vantor::capture {

namespace {

using nlohmann::ordered_json;

void report(const ProgressCallback& progress, const char* text) {
  if (progress) progress(text);
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The capture's size for the progress share; 0 when it cannot be read (the
// inspection then reports why).
std::uint64_t capture_size(const std::filesystem::path& source) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(source, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// Thrown inside a branch of the save when another branch failed first: the
// branch ends without an error of its own.
struct BranchStopped : std::exception {
  const char* what() const noexcept override { return "stopped: another step of the save failed"; }
};

enum class BranchId { kOther, kImport, kCompression };

// The branches of a save that run at the same time: the first failure is
// kept and stops the others (they see it at their next check_running()).
class Branches {
 public:
  // Runs `body`; returns true when it completed. A failure is kept if it is
  // the first; a branch stopped because of another one's failure just ends.
  bool run(const std::function<void()>& body, BranchId id = BranchId::kOther) {
    try {
      body();
      return true;
    } catch (const BranchStopped&) {
      return false;
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) {
        error_ = std::current_exception();
        failed_ = id;
      }
      stopped_ = true;
      changed_.notify_all();
      return false;
    }
  }
  // Throws BranchStopped once any branch has failed.
  void check_running() const {
    if (stopped_.load()) throw BranchStopped();
  }
  // True when `id` failed first.
  bool failed_in(BranchId id) {
    std::lock_guard lock(mutex_);
    return error_ && failed_ == id;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // The import has read the capture for the last time (or ended).
  void import_done() {
    std::lock_guard lock(mutex_);
    import_done_ = true;
    changed_.notify_all();
  }
  // Blocks until import_done(); throws BranchStopped when a branch failed.
  void wait_for_import() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return import_done_ || stopped_.load(); });
    if (stopped_.load()) throw BranchStopped();
  }
  // Throws the first failure, if any.
  void rethrow() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopped_{false};
  bool import_done_ = false;
  std::exception_ptr error_;
  BranchId failed_ = BranchId::kOther;
};

// The compression branch's progress, handed to the thread that reports the
// save's share: every update in order while that thread follows, the latest
// ones (at most kKept) before it starts following.
class CompressionState {
 public:
  void progressed(CompressionPass pass, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (pending_.size() == kKept) pending_.pop_front();
    pending_.emplace_back(pass, bytes);
    changed_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Calls `report` with each update until the branch has finished.
  template <typename Report>
  void follow(Report report) {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return finished_ || !pending_.empty(); });
      const bool finished = finished_;
      std::deque<std::pair<CompressionPass, std::uint64_t>> updates;
      updates.swap(pending_);
      lock.unlock();
      for (const auto& [pass, bytes] : updates) report(pass, bytes);
      if (finished) return;
    }
  }

 private:
  static constexpr std::size_t kKept = 256;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<CompressionPass, std::uint64_t>> pending_;
  bool finished_ = false;
};

// Joins a branch thread on every way out, stopping the branches first when
// the way out is an error.
struct BranchJoiner {
  Branches& branches;
  std::thread& thread;
  ~BranchJoiner() {
    if (!thread.joinable()) return;
    branches.stop();
    branches.import_done();
    thread.join();
  }
};

// Whether the first character of `source` after white space (and a UTF-8
// byte-order mark) opens a JSON object, as every line of a capture does.
bool starts_like_json_lines(const std::filesystem::path& source) {
  common::FileSource file(source);
  char chunk[4096];
  bool first = true;
  for (std::size_t n; (n = file.read(chunk, sizeof chunk)) != 0; first = false) {
    std::string_view text(chunk, n);
    if (first && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    if (at != std::string_view::npos) return text[at] == '{';
  }
  return false;
}

}  // namespace

bool valid_package_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  if (name == "." || name == "..") return false;
  return ends_with(name, ".jsonl.zst");
}

nlohmann::ordered_json save_capture(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                    const std::string& name, const ProgressCallback& progress,
                                    const std::string& package_name, const ShareCallback& share) {
  const std::string clean_name(common::trim_white_space(name));
  if (clean_name.empty()) throw common::ValidationError("Ange ett inspelningsnamn.");
  SaveProgress done(share, capture_size(source));
  done.started();

  report(progress, PROGRESS_INSPECTING);
  // The inspection and the capture's first digest read the capture side by
  // side; the digest is the one the import and the compression start from.
  Branches branches;
  common::StreamDigest before;
  std::thread digester([&] {
    branches.run([&] {
      common::FileSource capture(source);
      common::CountingSource counted(capture, [&](std::uint64_t) { branches.check_running(); });
      before = common::digest_stream(counted);
    });
  });
  ordered_json quality;
  branches.run([&] {
    quality = inspect_capture(source, [&](std::uint64_t bytes) {
      branches.check_running();
      done.inspected(bytes);
    });
  });
  digester.join();
  branches.rethrow();
  if (quality["stopReason"].is_null() || quality["malformedLines"] != 0) {
    // A file that holds no capture at all is told apart from a capture that
    // was cut off or damaged: it is the wrong file, not a broken recording.
    std::error_code ec;
    if (std::filesystem::file_size(source, ec) == 0 && !ec) {
      throw common::ValidationError("Filen är tom och innehåller ingen inspelning. Originalet finns kvar.");
    }
    if (quality["startUTC"].is_null() && quality["endUTC"].is_null() && quality["observations"] == 0) {
      if (!starts_like_json_lines(source)) {
        throw common::ValidationError(
            "Filen är ingen inspelning från insamlaren: den består inte av JSON-rader. Originalet finns kvar.");
      }
      if (quality["malformedLines"] == 0) {
        throw common::ValidationError(
            "Filen är ingen inspelning från insamlaren: den saknar både startpost och slutpost. Originalet finns "
            "kvar.");
      }
    }
    throw common::ValidationError(
        "Inspelningen saknar giltigt avslut eller innehåller trasiga rader. Originalet finns kvar.");
  }
  if (quality["target"].is_null()) {
    throw common::ValidationError("Inga observationer från målåkaren finns att spara. Originalet finns kvar.");
  }

  common::create_new_directory(output_dir);

  // The import (on this thread) and the compression round trip (on its own)
  // run at the same time. The first failure stops the other branch and is
  // the save's error; nothing after the branches runs then.
  report(progress, PROGRESS_IMPORTING);
  const std::filesystem::path partial = output_dir / PARTIAL_PACKAGE_NAME;
  CompressionState compressing;
  ordered_json compression;
  BenchmarkOptions compress_options;
  compress_options.digest_before = before;
  // Compressing on the branch's own thread keeps the save's memory at about
  // half of what zstd's worker threads need, and costs no time: the import
  // keeps the other core busy.
  compress_options.workers = 0;
  // The import lies on the save's longest road: after its last line come the
  // database's commit and its read-only check, one step after the other,
  // while the round trip can run at any time. So until the import's lines
  // are in, the compression gives way to it (background priority) and uses
  // what the import leaves of the cores; then it runs at normal priority
  // beside the import's last steps, so that both cores stay busy to the end.
  std::atomic<bool> import_lines_done{false};
  bool compression_in_background = false;
  compress_options.progress = [&](CompressionPass pass, std::uint64_t bytes) {
    if (compression_in_background && import_lines_done.load()) {
      common::set_current_thread_priority(common::ThreadPriority::kNormal);
      compression_in_background = false;
    }
    branches.check_running();
    compressing.progressed(pass, bytes);
  };
  // The capture's last digest is the one the import takes once it has read
  // the capture for the last time, so that it covers the whole save; the
  // round trip is checked against it (the capture is read for it once).
  std::optional<common::StreamDigest> after;
  compress_options.digest_after = [&] {
    branches.wait_for_import();
    return after.value();
  };
  std::thread compressor;
  BranchJoiner join_compressor{branches, compressor};
  compressor = std::thread([&] {
    compression_in_background = common::set_current_thread_priority(common::ThreadPriority::kBackground);
    // The end check runs on this thread once the import is done (below), so
    // that a capture the import refuses fails with the import's error.
    const bool ran = branches.run([&] { compression = benchmark(source, partial, false, compress_options); },
                                  BranchId::kCompression);
    if (!ran && !branches.failed_in(BranchId::kCompression)) {
      // Stopped by a failure elsewhere: no half-verified copy is left.
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
    }
    compressing.finish();
  });

  ImportOptions import_options;
  import_options.source_sha256 = before.sha256;
  import_options.digest_after = [&](const common::StreamDigest& digest) { after = digest; };
  import_options.lines_done = [&] { import_lines_done = true; };
  import_options.progress = [&](std::uint64_t bytes) {
    branches.check_running();
    done.imported(bytes);
  };
  ordered_json analysis_input;
  bool imported = branches.run(
      [&] { analysis_input = prepare_collector(source, output_dir / "recording.sqlite3", clean_name, import_options); },
      BranchId::kImport);
  if (imported) {
    // The third text belongs to the round trip, whose end check comes next:
    // a capture that fails it has still reached this step.
    report(progress, PROGRESS_COMPRESSING);
    imported = branches.run([&] { check_capture_end(source); });
  }
  branches.import_done();
  if (imported) {
    compressing.follow([&](CompressionPass pass, std::uint64_t bytes) { done.compressed(pass, bytes); });
  }
  compressor.join();
  branches.rethrow();

  if (!valid_package_name(package_name)) throw common::ValidationError("Ogiltigt paketnamn.");
  // The name is UTF-8 text; on Windows a plain string would go through the
  // ANSI code page.
  const std::filesystem::path package = output_dir / common::platform::utf8_to_path(package_name);
  common::rename_no_replace(partial, package);
  compression["compressed"] = common::path_text(common::resolved_path(package));

  // Each file appears whole or not at all: a crash never leaves an empty
  // manifest that makes an unfinished package look finished.
  common::publish_new_file(output_dir / "quality.json", common::to_json_text(quality, common::json_form::kIndentedUtf8));

  ordered_json manifest = ordered_json::object();
  manifest["format"] = PACKAGE_FORMAT;
  manifest["name"] = clean_name;
  manifest["status"] = "locally_verified";
  manifest["platformImport"] = "not_yet_verified";
  manifest["compression"] = compression;
  manifest["analysisInput"] = analysis_input;
  manifest["qualityAssessment"] = quality["assessment"];
  manifest["concerns"] = quality["concerns"];
  manifest["uploadPerformed"] = false;
  common::publish_new_file(output_dir / "manifest.json", common::to_json_text(manifest, common::json_form::kIndentedUtf8));
  done.finished();
  return manifest;
}

}  // namespace vantor::capture
