// The local library: the account service on this computer that the window
// program starts when it first needs it and ends when the window closes.
//
// LocalLibrary owns one child process, `vantor-account-service serve
// --exit-with-stdin` on
// 127.0.0.1 at a free port with its data in a folder of its own (the
// settings folder's `Bibliotek`). The service prints its base URL as one
// line once it accepts requests; base_url() waits for that line (up to the
// start limit) and gives the URL to the account client. The child's standard
// input stays open for its whole life: the service ends when it reaches end
// of file, so a window that ends in any way (closed, crashed, killed) never
// leaves it running. stop() closes it and waits, then ends the child at once
// when it has not ended within the stop limit.
//
// A service that ended on its own (crashed, killed from outside) is started
// again by the next base_url(). The service's own output is read and
// dropped, so that it never fills the pipe.
//
// Threads: every function may be called from any thread (the GUI thread
// signs in, the upload worker uploads); one mutex guards the child.
#pragma once

#include "account/access.h"
#include "app/engine/engine_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantor::app {

// The service's program name beside recorder-app.
#ifdef _WIN32
inline constexpr const char* kLocalLibraryProgram = "vantor-account-service.exe";
#else
inline constexpr const char* kLocalLibraryProgram = "vantor-account-service";
#endif
// The local library's data folder in the settings folder.
inline constexpr const char* kLocalLibraryFolder = "Bibliotek";

struct LocalLibraryOptions {
  std::filesystem::path program;      // the service program
  std::filesystem::path data_folder;  // its data (created when missing)
  // Extra arguments after `serve --data DIR --port 0 --exit-with-stdin`.
  std::vector<std::string> extra_arguments;
  // How long a start may take until the base URL line arrives.
  std::chrono::milliseconds start_limit{std::chrono::seconds(20)};
  // How long stop() waits for the service to end after closing its input.
  std::chrono::milliseconds stop_limit{std::chrono::seconds(5)};
  // Told each start, failed start and stop, for the diagnostics log: an
  // event name ("local_library_started", "local_library_start_failed",
  // "local_library_stopped") and numeric or boolean fields only (never a
  // text). Called with the library's lock held; must not call back into it.
  std::function<void(std::string_view event, const nlohmann::ordered_json& fields)> log;
};

// The options of the installed program: the service beside `install_folder`,
// data in `settings_folder`/Bibliotek.
LocalLibraryOptions installed_local_library(const std::filesystem::path& install_folder,
                                            const std::filesystem::path& settings_folder);

class LocalLibrary final : public account::LocalLibraryService {
 public:
  explicit LocalLibrary(LocalLibraryOptions options);
  // Stops the service (stop()).
  ~LocalLibrary() override;
  LocalLibrary(const LocalLibrary&) = delete;
  LocalLibrary& operator=(const LocalLibrary&) = delete;

  // The running service's base URL (http://127.0.0.1:<port>/api/recorder/v1,
  // validated), starting the service first when it is not running. Throws
  // account::AccessError "network" when it cannot be started or gives no
  // valid base URL within the start limit (the child is then ended); the
  // reason goes to last_failure().
  std::string base_url() override;

  // True while the child runs.
  bool running();

  // Ends the service: closes its input, waits up to the stop limit, then ends
  // it at once. Returns the child's exit code, nothing when none ran. Never
  // throws. A later base_url() starts it again.
  std::optional<int> stop() noexcept;

  // stop(), and no later start: base_url() fails with "network" from now on
  // (a worker that outlives the window starts nothing). Never throws.
  void close() noexcept;

  // Why the last start failed (English, for the diagnostics and tests; no
  // secret is ever in it), empty when it did not.
  std::string last_failure();

  // How many times a child was started (tests).
  int starts();

 private:
  struct Child;
  void start_locked(std::unique_lock<std::mutex>& lock);
  std::optional<int> stop_locked(std::unique_lock<std::mutex>& lock) noexcept;
  void log(std::string_view event, const nlohmann::ordered_json& fields) noexcept;

  LocalLibraryOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Child> child_;
  std::string last_failure_;
  int starts_ = 0;
  bool closed_ = false;
};

}  // namespace vantor::app
