// File helpers: exclusive creation, atomic replacement, resolved paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::common {

// A file created exclusively for writing (O_CREAT|O_EXCL): an existing file
// is never opened, let alone overwritten. Closed by close() or the destructor.
class OutputFile {
 public:
  // Throws IoError (code std::errc::file_exists when `path` exists).
  // `mode` is the permission of the new file (before the umask).
  explicit OutputFile(const std::filesystem::path& path, unsigned mode = 0666);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`; throws IoError.
  void write(const void* data, std::size_t size);
  void write(std::string_view data) { write(data.data(), data.size()); }
  // Flushes the file's data to the disk; throws IoError.
  void sync();
  // Closes the file; throws IoError when the close reports a failure.
  void close();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates `path` exclusively and writes `data` into it.
void write_new_file(const std::filesystem::path& path, std::string_view data);

// Replaces (or creates) `path` with `data` in one step: writes a temporary
// file beside it, flushes it to disk and renames it over the target. On any
// failure the old file stays whole and the temporary file is removed.
// `mode` is the permission of the new file (before the umask).
void atomic_replace(const std::filesystem::path& path, std::string_view data, unsigned mode = 0666);

// Reads the whole file; throws IoError.
std::string read_file(const std::filesystem::path& path);

// Absolute path with symbolic links resolved as far as the path exists.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Creates `path` and any missing parents; fails with the file-exists IoError
// when `path` itself already exists.
void create_new_directory(const std::filesystem::path& path);

}  // namespace vantor::common
