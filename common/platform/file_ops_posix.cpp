/*
 * Puts the file primitives straight onto POSIX system calls, with a NativeFile holding a plain
 * descriptor. A descriptor comes from open_regular_file or create_new_file, goes through the read,
 * write, seek and flush calls, which share its file offset, and ends in close_file or
 * close_quietly. A throwing function turns errno into an IoError, and the path passed beside a
 * handle serves only that message. The noexcept functions return an error code or drop the
 * failure.
 */
#include "common/platform/file_ops.h"

#include "common/errors.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::common::platform {

bool replacement_fails_for_test(const std::filesystem::path& to);

namespace {

int fd_of(NativeFile file) { return static_cast<int>(file); }

IoError error(int err, const std::filesystem::path& path) {
  return IoError::from_errno(err, path_to_utf8(path));
}

}  // namespace

NativeFile open_regular_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO without a writer does not wait; the
  // flag is cleared again once the file is known to be a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the fstat code is saved first.
    const int err = errno;
    ::close(fd);
    throw error(err, path);
  }
  // The type is checked on the open descriptor, not on the path, so the answer holds for the very
  // file that is returned.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) throw error(EISDIR, path);
    throw IoError("Not a regular file: '" + path_to_utf8(path) + "'",
                  std::make_error_code(std::errc::invalid_argument));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

NativeFile create_new_file(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes the check and the creation one step: a name that exists, even as a dangling
  // symbolic link, gives EEXIST. The process umask still narrows mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw error(errno, path);
  return fd;
}

std::size_t read_some(NativeFile file, char* buffer, std::size_t size, const std::filesystem::path& path) {
  for (;;) {
    ssize_t n = ::read(fd_of(file), buffer, size);
    // A short count is passed on as it is, and 0 for a nonzero size means end of file, so a caller
    // that wants everything has to loop.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw error(errno, path);
  }
}

void write_all(NativeFile file, const void* data, std::size_t size, const std::filesystem::path& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_of(file), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error(errno, path);
    }
    // The system may accept only part: if it takes 4 of 10 bytes, p moves on by 4 and the next
    // round offers the remaining 6.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void seek_to(NativeFile file, std::uint64_t offset, const std::filesystem::path& path) {
  if (::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0) throw error(errno, path);
}

std::uint64_t file_size(NativeFile file, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) throw error(errno, path);
  return static_cast<std::uint64_t>(st.st_size);
}

void flush_to_disk(NativeFile file, const std::filesystem::path& path) {
  if (::fsync(fd_of(file)) != 0) throw error(errno, path);
}

void close_file(NativeFile file, const std::filesystem::path& path) {
  if (::close(fd_of(file)) != 0) throw error(errno, path);
}

void close_quietly(NativeFile file) noexcept {
  if (file != kNoFile) ::close(fd_of(file));
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool force_fallback) {
  // Starting from EINVAL sends force_fallback down the same route as a file system that rejects
  // the flag.
  int err = EINVAL;
  if (!force_fallback) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    err = errno;
  }
  if (err != EINVAL) throw error(err, to);
  // No RENAME_NOREPLACE on this file system: a hard link never replaces an
  // existing name either. The temporary name goes once the link exists.
  if (::link(from.c_str(), to.c_str()) != 0) throw error(errno, to);
  if (::unlink(from.c_str()) != 0) {
    // Both names exist now. Taking the new one away again leaves the file under its old name, and
    // the code is saved before that second unlink can change errno.
    err = errno;
    ::unlink(to.c_str());
    throw error(err, from);
  }
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  if (replacement_fails_for_test(to)) return std::error_code(EIO, std::generic_category());
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

void sync_folder(const std::filesystem::path& folder) noexcept {
  // A bare file name has an empty parent path, which stands for the current directory and which
  // open() would reject.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw error(errno, path);
}

void remove_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

// The bytes are kept as they are, so names that differ only in case get different keys here,
// unlike on Windows.
std::string file_name_key(const std::filesystem::path& name) { return path_to_utf8(name); }

void advise_sequential(NativeFile file) noexcept {
  ::posix_fadvise(fd_of(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace vantor::common::platform
