// The operating system's file calls under common/files: open, exclusive
// create, read, write, flush to disk, renames that do or never replace, and
// folder creation.
//
// Linux: open(2) with O_CREAT|O_EXCL, fsync, renameat2(RENAME_NOREPLACE)
// (falling back to link+unlink where the file system lacks it), rename(2).
// Windows: CreateFileW (CREATE_NEW), FlushFileBuffers, MoveFileExW with
// MOVEFILE_WRITE_THROUGH (and MOVEFILE_REPLACE_EXISTING only for a replace).
// Paths reach the Windows API as UTF-16 (path::native()), never through the
// narrow code page.
//
// Failures throw IoError with a POSIX error code in the generic category on
// both systems (Windows errors are mapped: exists -> EEXIST, not found ->
// ENOENT, access denied, sharing or lock violation -> EACCES, disk full ->
// ENOSPC, name too long -> ENAMETOOLONG, anything else -> EIO) and the
// message "[Errno N] <text>: '<path>'" with the path in UTF-8.
//
// Every function may be called from any thread; a handle is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace vantor::common::platform {

// An open file: a descriptor on Linux, a HANDLE on Windows.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// The path as UTF-8 text (for messages and stored texts), on both systems:
// common::path_text under the file layer's name.
std::string path_to_utf8(const std::filesystem::path& path);
// The path named by UTF-8 text.
std::filesystem::path utf8_to_path(const std::string& text);

// The text under which the file system compares the file name `name`, as
// UTF-8: two names with the same key are one file in a folder. Linux: the
// name itself. Windows, whose names ignore case: the name in upper case.
std::string file_name_key(const std::filesystem::path& name);

// Opens an existing regular file for reading only, never waiting on what is
// there: a folder fails with EISDIR, anything else that is not a regular file
// (a FIFO, a device, a socket) with the invalid-argument IoError
// "Not a regular file: '<path>'".
NativeFile open_regular_file(const std::filesystem::path& path);

// Creates `path` for writing; fails with EEXIST when anything exists there
// (a dangling link included), never opening or truncating it. `mode` is the
// permission of the new file before the umask (Linux); Windows has no such
// bits: the file gets the folder's inherited access rules.
NativeFile create_new_file(const std::filesystem::path& path, unsigned mode);

// Reads up to `size` bytes; returns how many, 0 only at the end.
std::size_t read_some(NativeFile file, char* buffer, std::size_t size, const std::filesystem::path& path);
// Writes all of `data`.
void write_all(NativeFile file, const void* data, std::size_t size, const std::filesystem::path& path);
void seek_to(NativeFile file, std::uint64_t offset, const std::filesystem::path& path);
std::uint64_t file_size(NativeFile file, const std::filesystem::path& path);
// Flushes the file's data and size to the disk.
void flush_to_disk(NativeFile file, const std::filesystem::path& path);
// Closes the file; throws when the close reports a failure (the file is
// closed anyway). close_quietly never fails.
void close_file(NativeFile file, const std::filesystem::path& path);
void close_quietly(NativeFile file) noexcept;

// Renames `from` to `to` in one step without ever replacing what is at `to`
// (EEXIST then); `to` is in the same folder or at least the same volume.
// Linux: renameat2(RENAME_NOREPLACE); where the file system lacks it (EINVAL,
// as on NFS and some FUSE mounts), or when `force_fallback` is set (tests),
// a hard link to `to` and then the unlink of `from`, which never replaces
// either. Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING, which
// needs no fallback (`force_fallback` is ignored).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool force_fallback = false);

// Renames `from` over `to` in one step, replacing an existing `to` file.
// Returns the error instead of throwing (callers retry or clean up).
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Makes a finished rename in `folder` durable (Linux: fsync of the folder;
// Windows: the renames above are already written through). Never fails.
void sync_folder(const std::filesystem::path& folder) noexcept;

// Creates one folder; EEXIST when anything exists at `path`.
void make_directory(const std::filesystem::path& path);

// Removes a file; never fails (a missing file is fine).
void remove_quietly(const std::filesystem::path& path) noexcept;

// Hints that `file` will be read from start to end (Linux: posix_fadvise;
// Windows: nothing, the open already asked for sequential reading).
void advise_sequential(NativeFile file) noexcept;

namespace testing {

// Failure injection for tests: while set, replace_file fails with EIO (and
// replaces nothing) when the target's file name is `file_name`; "" turns it
// off. Thread-safe.
void fail_replacements_onto(std::string file_name);

}  // namespace testing

}  // namespace vantor::common::platform
