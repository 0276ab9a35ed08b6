// File helpers: exclusive creation, atomic replacement, resolved paths.
#pragma once

#include "common/platform/file_ops.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::common {

// A file created exclusively for writing (O_CREAT|O_EXCL, CREATE_NEW): an existing file
// is never opened, let alone overwritten. Closed by close() or the destructor.
class OutputFile {
 public:
  // Throws IoError (code std::errc::file_exists when `path` exists).
  // `mode` is the permission of the new file (before the umask).
  explicit OutputFile(const std::filesystem::path& path, unsigned mode = 0666);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`; throws IoError.
  void write(const void* data, std::size_t size);
  void write(std::string_view data) { write(data.data(), data.size()); }
  // Flushes the file's data to the disk; throws IoError.
  void sync();
  // Closes the file; throws IoError when the close reports a failure.
  void close();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::NativeFile file_ = platform::kNoFile;
};

// Creates `path` exclusively and writes `data` into it.
void write_new_file(const std::filesystem::path& path, std::string_view data);

// Creates `path` with `data` so that it appears whole or not at all, even
// after a crash or power loss: writes a temporary file beside it, flushes it
// to disk and renames it into place without replacing anything. Throws the
// file-exists IoError when `path` exists (which is left as it was); on any
// failure the temporary file is removed.
void publish_new_file(const std::filesystem::path& path, std::string_view data);

// Renames `from` to `to` (in the same folder or file system) and never
// replaces an existing `to` (then: the file-exists IoError). Where the file
// system does not offer a no-replace rename (EINVAL from renameat2, as on NFS
// and some FUSE mounts), it links `to` and then unlinks `from`, which gives
// the same guarantee.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// For tests: while alive, rename_no_replace takes its fallback as if the file
// system lacked the no-replace rename. Not for use from several threads.
class ScopedNoReplaceRenameFallback {
 public:
  ScopedNoReplaceRenameFallback() noexcept;
  ~ScopedNoReplaceRenameFallback();
  ScopedNoReplaceRenameFallback(const ScopedNoReplaceRenameFallback&) = delete;
  ScopedNoReplaceRenameFallback& operator=(const ScopedNoReplaceRenameFallback&) = delete;
};

// For tests: while alive, the n-th OutputFile::write from now (n >= 1)
// fails with an I/O error (EIO) instead of writing, exactly once. Process-wide;
// use it from one thread at a time.
class ScopedWriteFailure {
 public:
  explicit ScopedWriteFailure(int n) noexcept;
  ~ScopedWriteFailure();
  // True once the armed failure has happened.
  bool fired() const noexcept;
  ScopedWriteFailure(const ScopedWriteFailure&) = delete;
  ScopedWriteFailure& operator=(const ScopedWriteFailure&) = delete;
};

// `path` as UTF-8 text, on every platform: the one conversion to use wherever
// a path goes into a JSON text, a message, a command line or SQLite.
// (path::string() goes through the ANSI code page on Windows.)
std::string path_text(const std::filesystem::path& path);

// Replaces (or creates) `path` with `data` in one step: writes a temporary
// file beside it, flushes it to disk and renames it over the target. On any
// failure the old file stays whole and the temporary file is removed.
// `mode` is the permission of the new file (before the umask).
void atomic_replace(const std::filesystem::path& path, std::string_view data, unsigned mode = 0666);

// Reads the whole file; throws IoError.
std::string read_file(const std::filesystem::path& path);

// Absolute path with symbolic links resolved as far as the path exists.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Creates `path` and any missing parents; fails with the file-exists IoError
// when `path` itself already exists.
void create_new_directory(const std::filesystem::path& path);

}  // namespace vantor::common
