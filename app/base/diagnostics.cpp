#include "app/base/diagnostics.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

#include "app/base/os_info.h"
#include "common/call_chain.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/platform/file_ops.h"
#include "common/uuid.h"

#if __has_include(<cxxabi.h>)
#define VANTOR_HAVE_CXXABI 1
#endif

namespace vantor::app {

namespace fs = std::filesystem;
using common::CallChain;
using common::CallFrame;
using common::IoError;

namespace {

constexpr const char* kReadme =
    "Lokalt felsökningspaket. Ingen automatisk uppladdning.\n"
    "Innehåller händelser, feltyper och kodpositioner. Inga felmeddelandetexter,\n"
    "kontouppgifter, inställningsfiler eller råinspelningar inkluderas.\n"
    "application_start utan application_exit kan tyda på oväntat avslut.\n";

// ---------------------------------------------------------------- texts

// ISO 8601 UTC with microseconds, which are left out when they are zero.
std::string record_time(common::SystemTime time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1000000;
  return common::format_utc(time, micros == 0 ? 0 : 6, "+00:00");
}

// UTC YYYYmmdd-HHMMSS, then "-" and the first 8 hex digits of a random UUID.
std::string make_session_id(common::SystemTime time) {
  std::string iso = common::format_utc(time, 0, "");  // YYYY-MM-DDTHH:MM:SS
  std::string id;
  for (char c : iso) {
    if (c == 'T') {
      id += '-';
    } else if (c != '-' && c != ':') {
      id += c;
    }
  }
  return id + "-" + common::random_uuid().substr(0, 8);
}

// The compiler and standard library that built this program.
std::string runtime_text() {
  std::string text;
#if defined(__clang__)
  text = "Clang " __clang_version__;
#elif defined(__GNUC__)
  text = "GCC " __VERSION__;
#elif defined(_MSC_VER)
  text = "MSVC " + std::to_string(_MSC_FULL_VER);
#else
  text = "C++";
#endif
#if defined(_LIBCPP_VERSION)
  text += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  text +=
      ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#elif defined(_MSVC_STL_UPDATE)
  text += ", MSVC STL " + std::to_string(_MSVC_STL_UPDATE);
#endif
  return text;
}

std::string type_name(const std::type_info* type) {
  if (type == nullptr) return "unknown";
#ifdef VANTOR_HAVE_CXXABI
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  if (status == 0 && name) return name.get();
#endif
  return type->name();
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The unqualified name of a class: "vantor::common::IoError" -> "IoError".
std::string unqualified(const std::string& name) {
  std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// ---------------------------------------------------------------- call chains

struct ErrorFacts {
  const std::type_info* type = nullptr;
  const CallChain* created = nullptr;  // where a project error was created
};

bool is_logging_frame(const CallFrame& frame) {
  std::string file = base_name(frame.file);
  return file == "diagnostics.cpp" || file == "call_chain.cpp";
}

// The C library's start of the process or of a thread: outside the program.
bool is_start_frame(const CallFrame& frame) {
  return frame.function.rfind("__libc_start", 0) == 0 || frame.function == "_start" ||
         frame.function == "start_thread" || frame.function.rfind("clone", 0) == 0;
}

// Drops the frames outside the program: those outward of `main`, or the C
// library's start frames of a thread.
void cut_outer(std::vector<CallFrame>& frames) {
  auto main_frame = std::find_if(frames.begin(), frames.end(),
                                 [](const CallFrame& f) { return f.function == "main"; });
  if (main_frame != frames.end()) {
    frames.erase(main_frame + 1, frames.end());
    return;
  }
  while (!frames.empty() && is_start_frame(frames.back())) frames.pop_back();
}

// The call chain of an exception record, innermost call first.
std::vector<CallFrame> record_frames(const ErrorFacts& facts, bool unhandled) {
  // Where the record is being written: the logging code itself left out.
  std::vector<CallFrame> here = CallChain::capture().frames();
  here.erase(here.begin(), std::find_if_not(here.begin(), here.end(), is_logging_frame));

  if (facts.created == nullptr || facts.created->empty()) {
    // Not created by the project: the chain of the place that caught it. For
    // an error that nothing caught the stack is still whole, so this reaches
    // down to the throw.
    cut_outer(here);
    return here;
  }

  std::vector<CallFrame> chain = facts.created->frames();
  // The error's own construction is not part of the chain.
  std::string own_type = unqualified(type_name(facts.type));
  auto first_real = std::find_if(chain.begin(), chain.end(), [&](const CallFrame& f) {
    std::string file = base_name(f.file);
    return file != "errors.h" && file != "call_chain.cpp" && f.function != own_type;
  });
  chain.erase(chain.begin(), first_real);

  if (!unhandled) {
    // Calls shared with the handler's own stack lie outward of the handler:
    // the chain starts at the handler (the innermost call that differs).
    std::size_t shared = 0;
    while (shared < chain.size() && shared < here.size() &&
           chain[chain.size() - 1 - shared] == here[here.size() - 1 - shared]) {
      ++shared;
    }
    if (shared > 0 && shared < chain.size()) {
      chain.resize(chain.size() - shared);
      return chain;
    }
  }
  cut_outer(chain);
  return chain;
}

ErrorFacts facts_of(const std::exception_ptr& error) {
  ErrorFacts facts;
  try {
    std::rethrow_exception(error);
  } catch (const common::Error& e) {
    facts.type = &typeid(e);
    facts.created = &e.call_chain();
  } catch (const std::exception& e) {
    facts.type = &typeid(e);
  } catch (...) {
#ifdef VANTOR_HAVE_CXXABI
    facts.type = abi::__cxa_current_exception_type();
#endif
  }
  return facts;
}

ErrorFacts facts_of(const std::exception& error) {
  ErrorFacts facts;
  facts.type = &typeid(error);
  if (auto* own = dynamic_cast<const common::Error*>(&error)) facts.created = &own->call_chain();
  return facts;
}

std::string exception_line(const std::string& time, std::string_view kind, const ErrorFacts& facts,
                           bool unhandled) {
  nlohmann::ordered_json record;
  record["time"] = time;
  record["event"] = std::string(kind);
  record["exception_type"] = type_name(facts.type);
  nlohmann::ordered_json frames = nlohmann::ordered_json::array();
  std::vector<CallFrame> chain = record_frames(facts, unhandled);
  // Written from the handler (outermost) down to where the error arose.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    nlohmann::ordered_json frame;
    frame["file"] = base_name(it->file);
    frame["line"] = it->line;
    frame["function"] = it->function;
    frames.push_back(std::move(frame));
  }
  record["frames"] = std::move(frames);
  return common::to_json_text(record, common::json_form::kSpacedAscii);
}

// ---------------------------------------------------------------- files

std::FILE* open_append(const fs::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"abN");  // N: not inherited by child processes
#else
  return std::fopen(path.c_str(), "abe");  // e: close on exec
#endif
}

#ifdef _WIN32
// The POSIX number for a Windows error, as the file layer maps them.
int posix_errno(DWORD windows_error) {
  switch (windows_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}
#endif

// The error as a POSIX code in the generic category on every system
// (std::filesystem reports Windows error numbers on Windows).
std::error_code posix_code(const std::error_code& code) {
#ifdef _WIN32
  if (code && code.category() == std::system_category())
    return {posix_errno(static_cast<DWORD>(code.value())), std::generic_category()};
#endif
  return code;
}

IoError io_error(const std::error_code& error, const fs::path& path) {
  const std::error_code code = posix_code(error);
  return IoError("[Errno " + std::to_string(code.value()) + "] " + code.message() + ": '" +
                     common::path_text(path) + "'",
                 code);
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Removes `path` if it is there; a missing file is no error.
void remove_if_present(const fs::path& path) {
  std::error_code ec;
  // A folder in a part's place goes only when it is empty. Checked here
  // because std::filesystem on Windows reports a full one as access denied.
  if (fs::is_directory(fs::symlink_status(path, ec)) && !fs::is_empty(path, ec) && !ec)
    throw io_error(std::make_error_code(std::errc::directory_not_empty), path);
  ec.clear();
  fs::remove(path, ec);
  ec = posix_code(ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw io_error(ec, path);
}

bool starts_with_session(const std::string& name) { return name.rfind("session-", 0) == 0; }

// Removes the logs of all but the newest kKeptEarlierRuns runs.
void prune(const fs::path& folder) {
  struct Run {
    fs::file_time_type modified;
    std::string name;
  };
  std::vector<Run> runs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = common::path_text(it->path().filename());
    if (!starts_with_session(name) || !name.ends_with(".log")) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::error_code time_ec;
    auto modified = fs::last_write_time(it->path(), time_ec);
    if (time_ec) modified = fs::file_time_type::min();  // unreadable (a broken link): oldest
    runs.push_back(Run{modified, std::move(name)});
  }
  if (ec) throw io_error(ec, folder);
  if (runs.size() <= kKeptEarlierRuns) return;
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  for (std::size_t i = 0; i + kKeptEarlierRuns < runs.size(); ++i) {
    fs::path log = folder / common::platform::utf8_to_path(runs[i].name);
    remove_if_present(log);
    remove_if_present(with_suffix(log, ".1"));
    remove_if_present(with_suffix(log, ".2"));
  }
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The log parts of every run in `folder`, in ascending name order, letter case ignored.
std::vector<fs::path> log_parts(const fs::path& folder) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = common::path_text(it->path().filename());
    if (!starts_with_session(name) || name.find(".log", 8) == std::string::npos) continue;
    std::string extension = common::path_text(it->path().extension());
    if (extension != ".log" && extension != ".1" && extension != ".2") continue;
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    parts.push_back(it->path());
  }
  if (ec) throw io_error(ec, folder);
  std::sort(parts.begin(), parts.end(), [](const fs::path& a, const fs::path& b) {
    std::string an = common::path_text(a.filename()), bn = common::path_text(b.filename());
    std::string al = lower_ascii(an), bl = lower_ascii(bn);
    return al != bl ? al < bl : an < bn;
  });
  return parts;
}

// ---------------------------------------------------------------- ZIP

[[noreturn]] void throw_zip_error(zip_error_t* error, const fs::path& path) {
  std::error_code code = std::make_error_code(std::errc::io_error);
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    int system = zip_error_code_system(error);
#ifdef _WIN32
    // libzip reports a Windows error it does not map itself as 10000 + its number.
    if (system >= 10000) system = posix_errno(static_cast<DWORD>(system - 10000));
#endif
    code = std::error_code(system, std::generic_category());
  }
  std::string message = std::string(zip_error_strerror(error)) + ": '" + common::path_text(path) + "'";
  throw IoError(message, code);
}

class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) : path_(path) {
    int code = 0;
    // libzip takes the name as UTF-8 on Windows too.
    archive_ = zip_open(common::path_text(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive_ == nullptr) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      try {
        throw_zip_error(&error, path);
      } catch (...) {
        zip_error_fini(&error);
        throw;
      }
    }
  }
  ~ZipWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a deflated entry; `data` must stay unchanged until close().
  void add(const std::string& name, const std::string& data) {
    zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (source == nullptr) throw_zip_error(zip_get_error(archive_), path_);
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      throw_zip_error(zip_get_error(archive_), path_);
    }
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
        0) {
      throw_zip_error(zip_get_error(archive_), path_);
    }
  }

  void close() {
    if (zip_close(archive_) != 0) throw_zip_error(zip_get_error(archive_), path_);
    archive_ = nullptr;
  }

 private:
  fs::path path_;
  zip_t* archive_ = nullptr;
};

// ---------------------------------------------------------------- hooks

struct Hooks {
  std::mutex mutex;
  Diagnostics* receiver = nullptr;
  std::thread::id main_thread;
  bool terminate_installed = false;
  std::terminate_handler previous = nullptr;
};

Hooks& hooks() {
  static Hooks* instance = new Hooks();  // never destroyed: used up to the very end
  return *instance;
}

}  // namespace

// ---------------------------------------------------------------- Diagnostics

Diagnostics::Diagnostics(fs::path folder, std::string version, Clock clock)
    : folder_(std::move(folder)), version_(std::move(version)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw io_error(ec, folder_);
  prune(folder_);
  session_ = make_session_id(clock_());
  log_path_ = folder_ / ("session-" + session_ + ".log");
  {
    std::lock_guard lock(mutex_);
    open_current_locked();
  }
  event("application_start");
}

Diagnostics::~Diagnostics() {
  {
    std::lock_guard lock(hooks().mutex);
    if (hooks().receiver == this) hooks().receiver = nullptr;
  }
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

std::string Diagnostics::now_text() const { return record_time(clock_()); }

void Diagnostics::open_current_locked() {
  file_ = open_append(log_path_);
  if (file_ == nullptr) throw IoError::from_errno(errno, common::path_text(log_path_));
  std::fseek(file_, 0, SEEK_END);
  long position = std::ftell(file_);
  size_ = position > 0 ? static_cast<std::size_t>(position) : 0;
}

void Diagnostics::rotate_locked() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  fs::path part1 = with_suffix(log_path_, ".1");
  fs::path part2 = with_suffix(log_path_, ".2");
  remove_if_present(part2);
  std::error_code ec;
  if (fs::exists(part1, ec)) {
    fs::rename(part1, part2, ec);
    if (ec) throw io_error(ec, part1);
  }
  fs::rename(log_path_, part1, ec);
  if (ec) throw io_error(ec, log_path_);
  open_current_locked();
}

void Diagnostics::write_line_locked(const std::string& json) noexcept {
  if (closed_) return;
  try {
    if (file_ == nullptr) open_current_locked();  // after a failed rotation
    // The line end counts as one byte here, as the limit is meant for lines.
    // An empty part is never rotated: that would only lose the oldest part.
    if (size_ > 0 && size_ + json.size() + 1 >= kLogRotateBytes) rotate_locked();
    std::string line = json + "\r\n";
    std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
    if (std::fflush(file_) == 0 && written == line.size()) {
      size_ += line.size();
    } else {
      std::clearerr(file_);
      std::fseek(file_, 0, SEEK_END);
      long position = std::ftell(file_);
      size_ = position > 0 ? static_cast<std::size_t>(position) : size_;
    }
  } catch (...) {
    // Dropped without notice; the next line tries again.
  }
}

std::string Diagnostics::event_json(std::string_view name,
                                    const nlohmann::ordered_json& fields) const {
  nlohmann::ordered_json record;
  record["time"] = now_text();
  record["event"] = std::string(name);
  record["recorder_version"] = version_;
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      bool number = value.is_number_integer() ||
                    (value.is_number_float() && std::isfinite(value.get<double>()));
      if (number || value.is_boolean()) record[key] = value;
    }
  }
  return common::to_json_text(record, common::json_form::kSpacedAscii);
}

void Diagnostics::event(std::string_view name, const nlohmann::ordered_json& fields) noexcept {
  try {
    std::string json = event_json(name, fields);
    std::lock_guard lock(mutex_);
    write_line_locked(json);
  } catch (...) {
  }
}

void Diagnostics::exception(std::string_view kind, const std::exception_ptr& error) noexcept {
  write_exception(kind, error, Origin::kCaught);
}

void Diagnostics::exception(std::string_view kind, const std::exception& error) noexcept {
  try {
    std::string json = exception_line(now_text(), kind, facts_of(error), false);
    std::lock_guard lock(mutex_);
    write_line_locked(json);
  } catch (...) {
  }
}

void Diagnostics::write_exception(std::string_view kind, const std::exception_ptr& error,
                                  Origin origin) noexcept {
  if (!error) return;
  try {
    std::string json =
        exception_line(now_text(), kind, facts_of(error), origin == Origin::kTerminate);
    std::lock_guard lock(mutex_);
    write_line_locked(json);
  } catch (...) {
  }
}

void handle_terminate() noexcept {
  static thread_local bool handling = false;
  std::exception_ptr error = std::current_exception();
  Hooks& h = hooks();
  if (error && !handling) {
    handling = true;
    std::unique_lock lock(h.mutex);
    if (h.receiver != nullptr) {
      bool main_thread = std::this_thread::get_id() == h.main_thread;
      h.receiver->write_exception(main_thread ? "unhandled_python_error" : "unhandled_thread_error",
                                  error, Diagnostics::Origin::kTerminate);
      std::_Exit(1);
    }
  }
  std::terminate_handler previous = h.previous;
  if (previous != nullptr && previous != handle_terminate) previous();
  std::abort();
}

void Diagnostics::install_hooks() {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.receiver = this;
  h.main_thread = std::this_thread::get_id();
  if (!h.terminate_installed) {
    h.previous = std::set_terminate(handle_terminate);
    h.terminate_installed = true;
  }
}

void report_unhandled_thread_error(const std::exception_ptr& error) noexcept {
  if (!error) return;
  try {
    Hooks& h = hooks();
    std::lock_guard lock(h.mutex);
    if (h.receiver != nullptr) {
      h.receiver->write_exception("unhandled_thread_error", error,
                                  Diagnostics::Origin::kThreadBody);
      return;
    }
    std::string text = "Unhandled error in a worker thread: " + type_name(facts_of(error).type);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
    }
    text += "\n";
    std::fputs(text.c_str(), stderr);
  } catch (...) {
  }
}

void Diagnostics::export_to(const fs::path& destination) {
  std::string start_line = event_json("diagnostic_export", nlohmann::ordered_json::object());

  OsInfo os = os_info();
  nlohmann::ordered_json info;
  info["recorder_version"] = version_;
  info["python"] = runtime_text();
  info["system"] = os.system;
  info["release"] = os.release;
  info["session"] = session_;
  info["automatic_upload"] = false;
  const std::string info_text = common::to_json_text(info, common::json_form::kIndentedAscii);
  const std::string readme = kReadme;

  // The export's own line and the archive under one hold of the lock, so no
  // other line can come between them or rotate the parts being read.
  std::lock_guard lock(mutex_);
  write_line_locked(start_line);
  if (file_ != nullptr) std::fflush(file_);

  ZipWriter zip(destination);
  zip.add("info.json", info_text);
  zip.add("README.txt", readme);
  std::deque<std::string> contents;  // kept in place until the archive is closed
  for (const fs::path& part : log_parts(folder_)) {
    contents.push_back(common::read_file(part));
    zip.add("logs/" + common::path_text(part.filename()), contents.back());
  }
  zip.close();
}

void Diagnostics::close() noexcept {
  std::string json;
  try {
    json = event_json("application_exit", nlohmann::ordered_json::object());
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (!json.empty()) write_line_locked(json);
  closed_ = true;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace vantor::app
