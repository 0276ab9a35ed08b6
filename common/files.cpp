/*
 * Puts whole-file operations on top of the platform layer, which does the actual system calls.
 * Data goes out through OutputFile and comes in through FileSource, each owning one native handle
 * that its destructor closes. The two functions that publish content write a temporary sibling,
 * sync it, close it and only then rename it, so the final name never shows partial data.
 * Process-wide atomics, set by the scoped test guards, steer OutputFile::write and
 * rename_no_replace into their failure and fallback paths.
 */
#include "common/files.h"

#include "common/byte_source.h"
#include "common/errors.h"
#include "common/uuid.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantor::common {

namespace {

std::atomic<bool> force_rename_fallback{false};
// Writes left until the armed failure, 0 meaning disarmed. With n = 2 the first write counts down
// to 1 and goes through, the second reaches 0 and throws, and later ones see 0 and write normally.
std::atomic<int> writes_until_failure{0};
std::atomic<bool> write_failure_fired{false};

}  // namespace

ScopedNoReplaceRenameFallback::ScopedNoReplaceRenameFallback() noexcept { force_rename_fallback = true; }
ScopedNoReplaceRenameFallback::~ScopedNoReplaceRenameFallback() { force_rename_fallback = false; }

ScopedWriteFailure::ScopedWriteFailure(int n) noexcept {
  write_failure_fired = false;
  writes_until_failure = n;
}
// Disarms a countdown that was never reached, so that it cannot hit a later, unrelated write.
ScopedWriteFailure::~ScopedWriteFailure() { writes_until_failure = 0; }
bool ScopedWriteFailure::fired() const noexcept { return write_failure_fired; }

std::string path_text(const std::filesystem::path& path) {
  // u8string() yields char8_t, which does not convert to std::string, so the bytes are copied over
  // one by one.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

IoError IoError::from_errno(int err, const std::string& path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": '" + path + "'";
  // The generic category is what lets callers compare code() with std::errc values. Error 17 on
  // path a gives "[Errno 17] File exists: 'a'" on Linux; an empty path drops the last part.
  return IoError(message, std::error_code(err, std::generic_category()));
}

OutputFile::OutputFile(const std::filesystem::path& path, unsigned mode) : path_(path) {
  file_ = platform::create_new_file(path, mode);
}

OutputFile::~OutputFile() { platform::close_quietly(file_); }

void OutputFile::write(const void* data, std::size_t size) {
  if (writes_until_failure > 0 && --writes_until_failure == 0) {
    write_failure_fired = true;
    throw IoError::from_errno(EIO, path_text(path_));
  }
  platform::write_all(file_, data, size, path_);
}

void OutputFile::sync() { platform::flush_to_disk(file_, path_); }

void OutputFile::close() {
  if (file_ == platform::kNoFile) return;
  platform::NativeFile file = file_;
  // Cleared before the close, so that a close_file that throws does not lead the destructor to
  // close the same handle again. A second close() returns early.
  file_ = platform::kNoFile;
  platform::close_file(file, path_);
}

void write_new_file(const std::filesystem::path& path, std::string_view data) {
  OutputFile file(path);
  file.write(data);
  file.close();
}

void atomic_replace(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + random_uuid_hex().substr(0, 12);
  try {
    // Declared inside the try block, so on an exception the handle is closed before the handler
    // removes the file.
    OutputFile file(temp, mode);
    file.write(data);
    file.sync();
    file.close();
    if (std::error_code ec = platform::replace_file(temp, path)) {
      throw IoError::from_errno(ec.value(), path_text(path));
    }
  } catch (...) {
    platform::remove_quietly(temp);
    throw;
  }
  // Make the rename itself durable.
  platform::sync_folder(path.parent_path());
}

void publish_new_file(const std::filesystem::path& path, std::string_view data) {
  // Fail early, before any work, when the target exists (the rename checks
  // again, without a window). A dangling link counts as existing.
  std::error_code status_error;
  const auto status = std::filesystem::symlink_status(path, status_error);
  if (!status_error && std::filesystem::exists(status)) throw IoError::from_errno(EEXIST, path_text(path));
  std::filesystem::path temp = path;
  temp += ".tmp-" + random_uuid_hex().substr(0, 12);
  try {
    OutputFile file(temp);
    file.write(data);
    file.sync();
    file.close();
    // Calls the wrapper below, not the platform function, so the forced fallback applies here too.
    rename_no_replace(temp, path);
  } catch (...) {
    platform::remove_quietly(temp);
    throw;
  }
  platform::sync_folder(path.parent_path());
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  platform::rename_no_replace(from, to, force_rename_fallback);
}

std::string read_file(const std::filesystem::path& path) {
  FileSource source(path);
  std::string out;
  char buf[65536];
  for (;;) {
    // A short read is not the end of the file; only 0 is.
    std::size_t n = source.read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // Errors are not reported: the caller gets the path as given, or below the absolute path tidied
  // by text alone.
  if (ec) return path;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

void create_new_directory(const std::filesystem::path& path) {
  // Missing parents one by one (through the platform layer, so that long
  // Windows paths work too); an existing parent is fine.
  std::filesystem::path parent;
  const std::filesystem::path parents = path.parent_path();
  for (const auto& part : parents) {
    parent /= part;
    // Roots cannot be created. For /a/b/package the loop skips /, then makes /a and /a/b.
    if (parent == parent.root_path() || parent == parent.root_name()) continue;
    try {
      platform::make_directory(parent);
    } catch (const IoError& e) {
      if (e.code() != std::errc::file_exists) throw;
    }
  }
  // Outside the try block, so an existing final folder is an error although an existing parent is
  // not.
  platform::make_directory(path);
}

FileSource::FileSource(const std::filesystem::path& path) : path_(path) {
  // Refuses FIFOs, devices and folders without waiting on them.
  file_ = platform::open_regular_file(path);
  platform::advise_sequential(file_);
}

FileSource::~FileSource() { platform::close_quietly(file_); }

std::size_t FileSource::read(char* buffer, std::size_t size) {
  return platform::read_some(file_, buffer, size, path_);
}

void FileSource::seek(std::uint64_t offset) { platform::seek_to(file_, offset, path_); }

std::uint64_t FileSource::size() const { return platform::file_size(file_, path_); }

}  // namespace vantor::common
