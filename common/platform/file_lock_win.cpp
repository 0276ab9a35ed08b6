#include "common/platform/file_lock.h"

#include "common/files.h"

#include "common/errors.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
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

  // Byte 0, exclusively, without waiting. LockFileEx says plainly when
  // another process holds it (ERROR_LOCK_VIOLATION), where _locking's errno
  // differs between runtimes.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) throw crt_error(EBADF, path);
  OVERLAPPED at_zero{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_zero)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION) {
      _close(lock.fd_);
      lock.fd_ = -1;
      return std::nullopt;
    }
    throw IoError(path_text(path) + ": the lock could not be taken (Windows error " + std::to_string(code) + ")",
                  std::error_code(static_cast<int>(code), std::system_category()));
  }
  return lock;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  if (handle != INVALID_HANDLE_VALUE) {
    OVERLAPPED at_zero{};
    UnlockFileEx(handle, 0, 1, 0, &at_zero);
  }
  _close(fd_);
  fd_ = -1;
}

}  // namespace vantor::common
