#include "common/platform/file_lock.h"

#include "common/files.h"

#include "common/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

namespace vantor::common {
namespace {

IoError crt_error(int err, const std::filesystem::path& path) {
  return IoError::from_errno(err, path_text(path));
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  int fd = -1;
  // Reading and appending, binary, shared with other openers (the lock, not
  // the sharing mode, decides who may go on), not inherited by children.
  errno_t open_err =
      _wsopen_s(&fd, path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (open_err != 0 || fd < 0) throw crt_error(open_err != 0 ? open_err : EIO, path);
  FileLock lock(fd);

  long long size = _filelengthi64(fd);
  if (size < 0) throw crt_error(errno, path);
  if (size == 0) {
    if (_write(fd, "0", 1) != 1) throw crt_error(errno, path);
    if (_commit(fd) != 0) throw crt_error(errno, path);
  }

  // _locking locks from the current position: move to offset 0 first.
  if (_lseeki64(fd, 0, SEEK_SET) < 0) throw crt_error(errno, path);
  if (_locking(fd, _LK_NBLCK, 1) != 0) {
    int err = errno;
    if (err == EACCES || err == EDEADLOCK) {
      _close(lock.fd_);
      lock.fd_ = -1;
      return std::nullopt;
    }
    throw crt_error(err, path);
  }
  return lock;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  if (_lseeki64(fd_, 0, SEEK_SET) >= 0) _locking(fd_, _LK_UNLCK, 1);
  _close(fd_);
  fd_ = -1;
}

}  // namespace vantor::common
