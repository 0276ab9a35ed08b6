// An exclusive lock of one byte of a lock file, shared by processes.
//
// The lock covers byte 0 of the file and is taken without waiting: a lock
// held by another process, or by another FileLock of this process on the same
// file, is reported at once as contention, never waited for.
//
// Windows: the C runtime's byte-range locking (_locking with _LK_NBLCK).
// Linux: an open-file-description lock (F_OFD_SETLK), which, unlike a plain
// fcntl lock, also conflicts between two opens of the file in one process.
//
// A FileLock is owned by one thread at a time; different threads may hold
// locks of different files, or compete for the same file, freely.
#pragma once

#include <filesystem>
#include <optional>

namespace vantor::common {

class FileLock {
 public:
  // Opens `path` (created when missing) for reading and appending; when the
  // file is empty, writes the single byte "0" and flushes it; then locks one
  // byte from offset 0 without waiting.
  // Returns the held lock, or nullopt when someone else holds it (the file is
  // closed again). Throws IoError when the file cannot be opened, written or
  // locked for any other reason. The folder of `path` must exist.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (see release()).
  ~FileLock() { release(); }

  // Unlocks the byte from offset 0 and closes the file. Does nothing when the
  // lock was already released or moved from. Never fails.
  void release() noexcept;

  bool held() const noexcept { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

inline FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace vantor::common
