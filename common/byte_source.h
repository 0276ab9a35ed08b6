// Sources of bytes read in chunks: files (read-only), and decoders layered on
// them. read() returns 0 only at the end; fewer bytes than asked is not the end.
#pragma once

#include "common/platform/file_ops.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vantor::common {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buffer`; returns how many, 0 at the end.
  // Throws IoError (or the decoder's error) on failure.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// A file opened read-only. The file is never written.
class FileSource : public ByteSource {
 public:
  // Throws IoError when the file cannot be opened, or is not a regular file
  // (a directory, a FIFO, a device, a socket): such a file is refused before
  // anything can block on it.
  explicit FileSource(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(char* buffer, std::size_t size) override;
  // Moves the read position to `offset` bytes from the start.
  void seek(std::uint64_t offset);
  std::uint64_t size() const;

 private:
  std::filesystem::path path_;
  platform::NativeFile file_ = platform::kNoFile;
};

}  // namespace vantor::common
