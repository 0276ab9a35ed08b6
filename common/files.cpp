#include "common/files.h"

#include "common/byte_source.h"
#include "common/errors.h"
#include "common/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantor::common {

IoError IoError::from_errno(int err, const std::string& path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": '" + path + "'";
  return IoError(message, std::error_code(err, std::generic_category()));
}

OutputFile::OutputFile(const std::filesystem::path& path, unsigned mode) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw IoError::from_errno(errno, path.string());
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno, path_.string());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::sync() {
  if (::fsync(fd_) != 0) throw IoError::from_errno(errno, path_.string());
}

void OutputFile::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw IoError::from_errno(errno, path_.string());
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
    if (::rename(temp.c_str(), path.c_str()) != 0) throw IoError::from_errno(errno, path.string());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Make the rename itself durable.
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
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
                              path.parent_path().string() + "'",
                          ec);
  }
  if (::mkdir(path.c_str(), 0777) != 0) throw IoError::from_errno(errno, path.string());
}

FileSource::FileSource(const std::filesystem::path& path) : path_(path.string()) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw IoError::from_errno(errno, path_);
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw IoError::from_errno(EISDIR, path_);
  }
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
