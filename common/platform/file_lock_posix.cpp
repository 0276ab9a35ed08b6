#include "common/platform/file_lock.h"

#include "common/files.h"

#include "common/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::common {
namespace {

// Locks or unlocks byte 0 with an open-file-description lock.
int set_byte_zero_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  // O_APPEND: the file is opened for reading and appending; the lock byte is
  // addressed by offset, independent of the write position.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError::from_errno(errno, path_text(path));
  FileLock lock(fd);  // closes the file on every early exit

  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno, path_text(path));
  if (st.st_size == 0) {
    ssize_t n;
    do {
      n = ::write(fd, "0", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) throw IoError::from_errno(n < 0 ? errno : EIO, path_text(path));
  }

  if (set_byte_zero_lock(fd, F_WRLCK) != 0) {
    int err = errno;
    if (err == EAGAIN || err == EACCES) {
      ::close(lock.fd_);
      lock.fd_ = -1;
      return std::nullopt;
    }
    throw IoError::from_errno(err, path_text(path));
  }
  return lock;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  set_byte_zero_lock(fd_, F_UNLCK);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vantor::common
