#include "app/desktop/local_library.h"

#include "account/access_error.h"
#include "common/errors.h"
#include "common/files.h"

#include <string_view>
#include <system_error>

namespace vantor::app {

namespace fs = std::filesystem;

namespace {

// The longest output line kept for a failure text.
constexpr std::size_t kLineLimit = 400;

}  // namespace

// One run of the service: the process, and what its reader thread has seen
// of the output (the base URL line, the last other line, the end).
struct LocalLibrary::Child {
  std::shared_ptr<EngineProcess> process;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> url;
  std::string last_line;
  bool output_ended = false;

  void take_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::lock_guard lock(mutex);
    if (!url) {
      try {
        std::string base = account::validate_base(line);
        if (base.rfind("http://127.0.0.1:", 0) == 0) {
          url = std::move(base);
          changed.notify_all();
          return;
        }
      } catch (const account::AccessError&) {
      }
    }
    if (line.size() > kLineLimit) line.resize(kLineLimit);
    last_line = std::move(line);
  }

  // The reader thread: lines until the end of the output, which comes when
  // the service has ended.
  void read_output() {
    std::string pending;
    char buffer[4096];
    try {
      for (;;) {
        const std::size_t n = process->read(buffer, sizeof buffer);
        if (n == 0) break;
        pending.append(buffer, n);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
          take_line(pending.substr(start, end - start));
        pending.erase(0, start);
        // A line without an end is kept to its limit only.
        if (pending.size() > 65536) pending.erase(0, pending.size() - kLineLimit);
      }
    } catch (const std::exception&) {
    }
    if (!pending.empty()) take_line(std::move(pending));
    std::lock_guard lock(mutex);
    output_ended = true;
    changed.notify_all();
  }

  // Waits until `done` holds or `limit` has passed; true when it holds.
  template <typename Done>
  bool wait_for(std::chrono::milliseconds limit, Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
};

LocalLibraryOptions installed_local_library(const fs::path& install_folder, const fs::path& settings_folder) {
  LocalLibraryOptions options;
  options.program = install_folder / kLocalLibraryProgram;
  options.data_folder = settings_folder / kLocalLibraryFolder;
  return options;
}

LocalLibrary::LocalLibrary(LocalLibraryOptions options) : options_(std::move(options)) {}

LocalLibrary::~LocalLibrary() { stop(); }

std::string LocalLibrary::base_url() {
  std::unique_lock lock(mutex_);
  if (child_ && !child_->process->has_exited()) {
    std::lock_guard child_lock(child_->mutex);
    if (child_->url) return *child_->url;
  }
  if (closed_) {
    last_failure_ = "the window has closed the local library";
    throw account::AccessError("network");
  }
  // Not started yet, or ended since: a new child.
  stop_locked(lock);
  start_locked(lock);
  std::lock_guard child_lock(child_->mutex);
  return *child_->url;
}

void LocalLibrary::start_locked(std::unique_lock<std::mutex>& lock) {
  const auto fail = [&](std::string reason) {
    last_failure_ = std::move(reason);
    throw account::AccessError("network");
  };
  const auto not_started = [&](std::string reason) {
    log("local_library_start_failed", {{"ended", false}, {"exit_status", -1}, {"ms", 0}});
    fail(std::move(reason));
  };
  std::error_code error;
  fs::create_directories(options_.data_folder, error);
  if (error)
    not_started("cannot create the library folder " + common::path_text(options_.data_folder) + ": " +
                error.message());

  // The service ends when its input ends: when this object stops it, and
  // when the window program ends in any other way.
  std::vector<std::string> arguments = {"serve", "--data", common::path_text(options_.data_folder), "--port", "0",
                                        "--exit-with-stdin"};
  arguments.insert(arguments.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
  auto child = std::make_shared<Child>();
  try {
    child->process = EngineProcess::start(options_.program, arguments, options_.data_folder);
  } catch (const common::IoError& e) {
    not_started("cannot start " + common::path_text(options_.program) + ": " + e.what());
  }
  ++starts_;
  child->reader = std::thread([raw = child.get()] { raw->read_output(); });
  child_ = child;

  const auto started = std::chrono::steady_clock::now();
  const bool answered = child->wait_for(options_.start_limit, [&] { return child->url || child->output_ended; });
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string reason;
  {
    std::lock_guard child_lock(child->mutex);
    if (child->url) {
      last_failure_.clear();
      log("local_library_started", {{"starts", starts_}, {"ms", waited}});
      return;
    }
    reason = answered ? "the service ended before it gave its address"
                      : "the service gave no address within " +
                            std::to_string(options_.start_limit.count()) + " ms";
    if (!child->last_line.empty()) reason += " (" + child->last_line + ")";
  }
  const std::optional<int> status = stop_locked(lock);
  if (status) reason += "; exit status " + std::to_string(*status);
  log("local_library_start_failed", {{"ended", answered}, {"exit_status", status.value_or(-1)}, {"ms", waited}});
  fail(std::move(reason));
}

bool LocalLibrary::running() {
  std::lock_guard lock(mutex_);
  return child_ && !child_->process->has_exited();
}

std::optional<int> LocalLibrary::stop() noexcept {
  std::unique_lock lock(mutex_);
  return stop_locked(lock);
}

std::optional<int> LocalLibrary::stop_locked(std::unique_lock<std::mutex>&) noexcept {
  if (!child_) return std::nullopt;
  std::shared_ptr<Child> child = std::move(child_);
  child->process->close_input();
  // The output ends when the service has ended.
  const bool ended = child->wait_for(options_.stop_limit, [&] { return child->output_ended; });
  if (!ended) child->process->kill();
  const int status = child->process->wait();
  if (child->reader.joinable()) child->reader.join();
  log("local_library_stopped", {{"exit_status", status}, {"killed", !ended}});
  return status;
}

void LocalLibrary::log(std::string_view event, const nlohmann::ordered_json& fields) noexcept {
  if (!options_.log) return;
  try {
    options_.log(event, fields);
  } catch (...) {
  }
}

void LocalLibrary::close() noexcept {
  std::unique_lock lock(mutex_);
  closed_ = true;
  stop_locked(lock);
}

std::string LocalLibrary::last_failure() {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

int LocalLibrary::starts() {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace vantor::app
