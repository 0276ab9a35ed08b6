// The window's own words for the file-system failures users meet: a file
// that does not exist, no permission, a full disk, a file that another
// program holds. The libraries report these in their English (system) texts;
// the window shows a Swedish sentence with the path instead, and the
// library's own text only for the rarer rest.
//
// Plain C++; every function may be called from any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace vantor::app {

enum class FileFailure { missing, no_permission, disk_full, in_use };

// A recognised failure and the path it names (UTF-8; empty when the error
// names none).
struct FileFailureInfo {
  FileFailure kind;
  std::string path;
};

// The failure that `error` reports, when it is one of the four: an IoError
// (its path is the one its message ends with, "…: '<path>'"), a
// std::filesystem::filesystem_error (its first path), another
// std::system_error (no path), or a database error of a full disk or a
// refused write (`database` is then the path named). Nothing for anything
// else.
std::optional<FileFailureInfo> file_failure_of(const std::exception_ptr& error,
                                               const std::filesystem::path& database = {});

// The Swedish sentence for `failure`, with its path when it has one.
std::string file_failure_sentence(const FileFailureInfo& failure);

// What the window shows for a failed save of a package into
// `package_folder`: the sentence of a recognised failure, else the error's
// own message.
std::string save_failure_text(const std::exception_ptr& error, const std::filesystem::path& package_folder);

// True when another program holds `path` open so that it cannot be opened
// now (a sharing violation on Windows, where such a failure otherwise reads
// as access denied). Always false on Linux, whose files are never held that
// way.
bool held_by_another_program(const std::filesystem::path& path);

}  // namespace vantor::app
