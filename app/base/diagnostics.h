// The diagnostics log of the window program and its export for support.
//
// One Diagnostics per program run keeps a log of what happened: events (a
// name, the time, the recorder version and numeric or boolean fields) and
// errors (their type name and the code positions of their call chain). It
// never holds free text: no error messages, user input, credentials,
// settings or capture data. The log rotates at 512 KiB with two older parts,
// the folder keeps the logs of the 10 newest runs, and export_to() packs them
// into a ZIP archive for the user to hand to support. Nothing is uploaded.
//
// Files in the diagnostics folder, per run: "session-<session id>.log" (the
// current part), ".log.1" and ".log.2" (older parts after rotations). Each
// line is one JSON object (non-ASCII escaped, ", " and ": " separators)
// ended by "\r\n", written and flushed at once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/utc_time.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

namespace vantor::app {

// A log part is rotated before a line would bring it to this size.
inline constexpr std::size_t kLogRotateBytes = 524288;
// Runs whose logs are kept besides the new one.
inline constexpr std::size_t kKeptEarlierRuns = 9;

class Diagnostics {
 public:
  using Clock = std::function<common::SystemTime()>;

  // Opens the log of a new run in `folder` and writes `application_start`:
  // creates the folder with its missing parents, removes the logs of all
  // but the 9 most recently modified earlier runs (each with its ".1" and
  // ".2" parts), makes the session id from the current UTC time and a random
  // UUID, and opens "session-<id>.log" for appending. `version` is the
  // recorder version written into records and exports. `clock` gives the
  // current time (the system clock when empty).
  // Throws common::IoError when the folder cannot be created, an old file
  // cannot be removed or the log cannot be opened.
  Diagnostics(std::filesystem::path folder, std::string version, Clock clock = {});

  // Closes the log file without writing `application_exit` (a run that ends
  // without close() reads as an abnormal end) and, if this object receives
  // unhandled errors, stops doing so.
  ~Diagnostics();

  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::string& version() const noexcept { return version_; }
  // UTC "YYYYmmdd-HHMMSS-" and 8 hexadecimal digits: 24 characters.
  const std::string& session() const noexcept { return session_; }
  // The current part of this run's log.
  const std::filesystem::path& log_path() const noexcept { return log_path_; }

  // Writes an event record: time, `name`, the recorder version and those
  // members of `fields` (a JSON object, in its order) whose values are
  // integers, finite reals or booleans; members of any other kind are left
  // out. Never fails: a line that cannot be written is dropped. Any thread.
  void event(std::string_view name,
             const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) noexcept;

  // Writes an exception record of kind `kind` for `error`: the name of its
  // type and its call chain, never its message. For the project's own errors
  // (common::Error) the chain runs from the function that handled the error
  // (the innermost caller of exception() that is also on the chain) down to
  // where the error was created; for other errors, whose creation was not
  // recorded, it is the chain of the exception() call itself. A null `error`
  // writes nothing. Never fails. Any thread.
  void exception(std::string_view kind, const std::exception_ptr& error) noexcept;
  void exception(std::string_view kind, const std::exception& error) noexcept;

  // Makes this object the receiver of errors that nothing else handles, in
  // place of the default report (nothing is printed):
  // - an error escaping the program (std::terminate with an active
  //   exception) on the thread that called install_hooks() is written as
  //   `unhandled_python_error`, on any other thread as
  //   `unhandled_thread_error`; the program then ends with exit status 1;
  // - an error escaping a body run by run_thread_body() is written as
  //   `unhandled_thread_error`; that thread's body ends, the program goes on.
  // A later install_hooks() on another object takes over; destroying the
  // receiver uninstalls it. Call from the main thread.
  void install_hooks();

  // Writes the diagnostics archive to `destination`, replacing a file there:
  // a deflate ZIP of "info.json", "README.txt" and "logs/<name>" for every
  // log part in the folder (earlier runs included) in ascending name order,
  // letter case ignored. Writes `diagnostic_export` first; while the archive
  // is written no other line is written or rotated, so the archive's current
  // log ends with that line. Throws common::IoError when the archive cannot
  // be written or a log part cannot be read. Any thread.
  void export_to(const std::filesystem::path& destination);

  // Writes `application_exit` and closes the log; later records are dropped.
  // A second call does nothing. Never fails.
  void close() noexcept;

 private:
  enum class Origin { kCaught, kThreadBody, kTerminate };
  friend void report_unhandled_thread_error(const std::exception_ptr& error) noexcept;
  friend void handle_terminate() noexcept;

  void write_exception(std::string_view kind, const std::exception_ptr& error,
                       Origin origin) noexcept;
  std::string now_text() const;
  std::string event_json(std::string_view name, const nlohmann::ordered_json& fields) const;
  // Writes one record line; the caller must hold mutex_.
  void write_line_locked(const std::string& json) noexcept;
  void open_current_locked();
  void rotate_locked();

  std::filesystem::path folder_;
  std::string version_;
  Clock clock_;
  std::string session_;
  std::filesystem::path log_path_;

  std::mutex mutex_;  // guards file_, size_ and closed_: one line or rotation at a time
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  bool closed_ = false;
};

// Hands an error that escaped a worker thread's body to the receiver of
// install_hooks() (record `unhandled_thread_error`); without a receiver its
// type and message go to standard error. Never fails.
void report_unhandled_thread_error(const std::exception_ptr& error) noexcept;

// Runs `body` as the body of a worker thread: an error that escapes it is
// reported with report_unhandled_thread_error() and run_thread_body()
// returns, so the thread ends and the program goes on. Every worker thread of
// the window program runs its body through this.
template <typename Body>
void run_thread_body(Body&& body) {
  try {
    std::forward<Body>(body)();
#if __has_include(<cxxabi.h>)
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
#endif
  } catch (...) {
    report_unhandled_thread_error(std::current_exception());
  }
}

}  // namespace vantor::app
