#include "common/files.h"

#include "common/byte_source.h"
#include "common/errors.h"
#include "common/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantor::common {

namespace {

std::atomic<bool> force_rename_fallback{false};
std::atomic<int> writes_until_failure{0};
std::atomic<bool> write_failure_fired{false};

// Flushes a folder's entries (a rename or link in it) to disk, as far as the
// system allows.
void sync_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

ScopedNoReplaceRenameFallback::ScopedNoReplaceRenameFallback() noexcept { force_rename_fallback = true; }
ScopedNoReplaceRenameFallback::~ScopedNoReplaceRenameFallback() { force_rename_fallback = false; }

ScopedWriteFailure::ScopedWriteFailure(int n) noexcept {
  write_failure_fired = false;
  writes_until_failure = n;
}
ScopedWriteFailure::~ScopedWriteFailure() { writes_until_failure = 0; }
bool ScopedWriteFailure::fired() const noexcept { return write_failure_fired; }

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

IoError IoError::from_errno(int err, const std::string& path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": '" + path + "'";
  return IoError(message, std::error_code(err, std::generic_category()));
}

OutputFile::OutputFile(const std::filesystem::path& path, unsigned mode) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw IoError::from_errno(errno, path_text(path));
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(const void* data, std::size_t size) {
  if (writes_until_failure > 0 && --writes_until_failure == 0) {
    write_failure_fired = true;
    throw IoError::from_errno(EIO, path_text(path_));
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno, path_text(path_));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::sync() {
  if (::fsync(fd_) != 0) throw IoError::from_errno(errno, path_text(path_));
}

void OutputFile::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw IoError::from_errno(errno, path_text(path_));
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
    OutputFile file(temp, mode);
    file.write(data);
    file.sync();
    file.close();
    if (::rename(temp.c_str(), path.c_str()) != 0) throw IoError::from_errno(errno, path_text(path));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Make the rename itself durable.
  sync_directory(path);
}

void publish_new_file(const std::filesystem::path& path, std::string_view data) {
  // Fail early, before any work, when the target exists (the rename checks
  // again, without a window).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw IoError::from_errno(EEXIST, path_text(path));
  std::filesystem::path temp = path;
  temp += ".tmp-" + random_uuid_hex().substr(0, 12);
  try {
    OutputFile file(temp);
    file.write(data);
    file.sync();
    file.close();
    rename_no_replace(temp, path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_directory(path);
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  int rc = -1;
  int err = EINVAL;
  if (!force_rename_fallback) {
    rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    err = errno;
  }
  if (rc == 0) return;
  if (err != EINVAL) throw IoError::from_errno(err, path_text(to));
  // No RENAME_NOREPLACE on this file system: a hard link never replaces an
  // existing name either. The temporary name goes once the link exists.
  if (::link(from.c_str(), to.c_str()) != 0) throw IoError::from_errno(errno, path_text(to));
  if (::unlink(from.c_str()) != 0) {
    const int unlink_err = errno;
    ::unlink(to.c_str());
    throw IoError::from_errno(unlink_err, path_text(from));
  }
}

std::string read_file(const std::filesystem::path& path) {
  FileSource source(path);
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = source.read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

void create_new_directory(const std::filesystem::path& path) {
  if (!path.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw IoError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                              path_text(path.parent_path()) + "'",
                          ec);
  }
  if (::mkdir(path.c_str(), 0777) != 0) throw IoError::from_errno(errno, path_text(path));
}

FileSource::FileSource(const std::filesystem::path& path) : path_(path_text(path)) {
  // Non-blocking, so that opening a FIFO without a writer does not wait; the
  // flag is cleared again once the file is known to be a regular file.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) throw IoError::from_errno(errno, path_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw IoError::from_errno(err, path_);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    if (S_ISDIR(st.st_mode)) throw IoError::from_errno(EISDIR, path_);
    throw IoError("Not a regular file: '" + path_ + "'", std::make_error_code(std::errc::invalid_argument));
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw IoError::from_errno(errno, path_);
  }
}

void FileSource::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw IoError::from_errno(errno, path_);
}

std::uint64_t FileSource::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw IoError::from_errno(errno, path_);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace vantor::common
