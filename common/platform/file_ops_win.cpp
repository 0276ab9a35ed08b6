#include "common/platform/file_ops.h"

#include "common/errors.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace vantor::common::platform {

bool replacement_fails_for_test(const std::filesystem::path& to);

namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile file_of(HANDLE handle) { return reinterpret_cast<NativeFile>(handle); }

// The POSIX code of a Windows error, so that callers and messages are the
// same on both systems.
int errno_of(DWORD code) {
  // Several Windows codes share one errno value, so the exact cause is lost from here on. A
  // missing parent folder and a missing file both become ENOENT, and a file held open by another
  // program becomes EACCES, read by users as "Permission denied".
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    // Anything not listed counts as a general I/O error, so a failure can never turn into 0, which
    // would mean success.
    default:
      return EIO;
  }
}

IoError error(DWORD code, const std::filesystem::path& path) {
  return IoError::from_errno(errno_of(code), path_to_utf8(path));
}

// Call this right after the failing function: another API call in between may overwrite the
// thread's error code.
IoError last_error(const std::filesystem::path& path) { return error(GetLastError(), path); }

// Windows' own long-path form: paths of MAX_PATH (260) characters or more
// reach the API with the \\?\ prefix (absolute, with backslashes), which
// lifts the limit without any system setting.
std::wstring api_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  // The threshold is 248, not 260, because CreateDirectoryW needs room for a 12-character file
  // name below the folder. A path of 247 characters passes unchanged, one of 248 gets the prefix,
  // and one that already has it is left alone.
  if (text.size() < MAX_PATH - 12 || text.rfind(LR"(\\?\)", 0) == 0) return text;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return text;
  // The prefix turns off Windows' own path parsing, so "." and ".." parts and forward slashes have
  // to be resolved before it is added.
  std::wstring full = abs.lexically_normal().native();
  std::replace(full.begin(), full.end(), L'/', L'\\');
  // A network path swaps its two leading backslashes for the UNC form: \\server\share\f becomes
  // \\?\UNC\server\share\f. A drive path just gets the prefix: C:\data\f becomes \\?\C:\data\f.
  if (full.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

}  // namespace

NativeFile open_regular_file(const std::filesystem::path& path) {
  const std::wstring name = api_path(path);
  // Full sharing lets other programs write, rename or delete the file while it is being read.
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The attribute query below can replace the error code, so it is saved first. Opening a folder
    // this way fails with access denied; the query tells that case apart, so that it is reported
    // as EISDIR as on POSIX.
    DWORD code = GetLastError();
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw IoError::from_errno(EISDIR, path_to_utf8(path));
    }
    throw error(code, path);
  }
  // Pipes, consoles and devices are refused like FIFOs on Linux.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    throw IoError("Not a regular file: '" + path_to_utf8(path) + "'",
                  std::make_error_code(std::errc::invalid_argument));
  }
  return file_of(h);
}

NativeFile create_new_file(const std::filesystem::path& path, unsigned mode) {
  // Windows has no permission bits for `mode`: the new file takes the
  // access rules its folder hands down (the user's own profile folders).
  (void)mode;
  // CREATE_NEW checks and creates in one step, and an existing name ends up as EEXIST. Until the
  // handle is closed, others may read the file but not write or delete it.
  HANDLE h = CreateFileW(api_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_error(path);
  return file_of(h);
}

std::size_t read_some(NativeFile file, char* buffer, std::size_t size, const std::filesystem::path& path) {
  // The API counts in 32 bits, so one call asks for at most 1 GiB. A larger request simply comes
  // back short, which callers must expect from read_some anyway.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handle_of(file), buffer, want, &got, nullptr)) {
    DWORD code = GetLastError();
    // Both codes mean that no more data will come, so they are returned as the end of the file, 0,
    // just as read() does.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    throw error(code, path);
  }
  return got;
}

void write_all(NativeFile file, const void* data, std::size_t size, const std::filesystem::path& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Large data goes out in pieces: 2.5 GiB takes at least three calls, of 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(handle_of(file), p, chunk, &done, nullptr)) throw last_error(path);
    // A call that succeeds without writing anything would otherwise keep this loop running
    // forever.
    if (done == 0) throw IoError::from_errno(EIO, path_to_utf8(path));
    p += done;
    size -= done;
  }
}

void seek_to(NativeFile file, std::uint64_t offset, const std::filesystem::path& path) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN)) throw last_error(path);
}

std::uint64_t file_size(NativeFile file, const std::filesystem::path& path) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(file), &size)) throw last_error(path);
  return static_cast<std::uint64_t>(size.QuadPart);
}

void flush_to_disk(NativeFile file, const std::filesystem::path& path) {
  // Windows flushes only handles opened for writing, so this suits those from create_new_file, not
  // those from open_regular_file.
  if (!FlushFileBuffers(handle_of(file))) throw last_error(path);
}

void close_file(NativeFile file, const std::filesystem::path& path) {
  if (!CloseHandle(handle_of(file))) throw last_error(path);
}

void close_quietly(NativeFile file) noexcept {
  if (file != kNoFile) CloseHandle(handle_of(file));
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool force_fallback) {
  (void)force_fallback;
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error.
  if (!MoveFileExW(api_path(from).c_str(), api_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    // An existing target arrives here as EEXIST. A target on another volume gives EXDEV, because
    // the flags do not allow a copy in place of a move.
    throw last_error(to);
  }
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  // Building the path strings can throw, and an exception leaving a noexcept function would end
  // the program.
  try {
    if (replacement_fails_for_test(to)) return std::error_code(EIO, std::generic_category());
    // A read-only target is never replaced (Windows refuses it; some
    // implementations of MoveFileExW do not, so it is checked here).
    const DWORD attributes = GetFileAttributesW(api_path(to).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing target would
    // look read-only. With it, a missing target goes on to the move.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      return std::error_code(EACCES, std::generic_category());
    }
    if (!MoveFileExW(api_path(from).c_str(), api_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return std::error_code(errno_of(GetLastError()), std::generic_category());
    }
    return {};
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

// Nothing to flush separately: the moves above already pass MOVEFILE_WRITE_THROUGH.
void sync_folder(const std::filesystem::path& folder) noexcept { (void)folder; }

void make_directory(const std::filesystem::path& path) {
  if (!CreateDirectoryW(api_path(path).c_str(), nullptr)) throw last_error(path);
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  try {
    DeleteFileW(api_path(path).c_str());
  } catch (...) {
  }
}

std::string file_name_key(const std::filesystem::path& name) {
  std::wstring upper = name.native();
  // "Rider.jsonl" and "RIDER.JSONL" both give the key "RIDER.JSONL", matching names that Windows
  // treats as one file. The result is for comparing, not for display.
  if (!upper.empty()) CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  return path_to_utf8(std::filesystem::path(upper));
}

// The hint was already given when open_regular_file passed FILE_FLAG_SEQUENTIAL_SCAN.
void advise_sequential(NativeFile file) noexcept { (void)file; }

}  // namespace vantor::common::platform
