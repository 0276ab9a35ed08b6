// Streaming zstd over files: one-frame compression into a new file, and a
// decompressing reader that any line or digest consumer can read from.
//
// Neither side holds a whole file in memory: both stream in chunks of about
// 1 MiB, so memory use does not grow with the size of the data.
#pragma once

#include "common/byte_source.h"
#include "common/errors.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantor::capture {

// Compression level of every compressed capture.
inline constexpr int kZstdLevel = 6;

// The zstd library's failure. The message is exactly the library's own text
// for the failure (ZSTD_getErrorName), for example "Restored data doesn't
// match checksum"; `code()` is the library's ZSTD_ErrorCode value.
class ZstdError : public common::Error {
 public:
  ZstdError(const std::string& message, int code) : common::Error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The version text of the zstd library in use (ZSTD_versionString), e.g. "1.5.4".
std::string zstd_version();

// Compresses everything `source` yields into a file created exclusively at
// `destination` (it must not exist; it is never overwritten): exactly one zstd
// frame at kZstdLevel with the content checksum on. The frame header does not
// declare the content size, so `source` may be of any length, including 0.
//
// `workers` is the number of zstd worker threads: 0 compresses on the calling
// thread; N > 0 lets the library compress on N threads of its own while the
// caller reads and writes (still one frame with its checksum). A count the
// library cannot honour is lowered to what it supports.
//
// Returns the number of compressed bytes written. The destination is closed
// before returning. Throws IoError when the destination exists (code
// std::errc::file_exists; the existing file is left as it was) or a read or
// write fails, ZstdError when the library fails. On any failure after the
// destination was created, the partial destination is removed, so a file at
// `destination` is either absent or a complete frame.
std::uint64_t compress_to_new_file(common::ByteSource& source,
                                   const std::filesystem::path& destination, int workers = 0);

// Reads the decompressed bytes of a ".zst" file: one or more zstd frames, each
// checked against its content checksum when it has one.
//
// read() follows ByteSource: it returns 0 only at the end of the data.
// Damaged input throws ZstdError with the library's text: a checksum mismatch
// ("Restored data doesn't match checksum"), corrupt or foreign data. A file
// that ends inside a frame, or holds no frame at all, throws ZstdError with
// the library's text for input of the wrong size ("Src size is incorrect"),
// the text its one-shot decompressor reports for a truncated frame. Read
// failures of the file throw IoError. Frames that need more than 128 MiB of
// window are refused by the library ("Frame requires too much memory for
// decoding"), which bounds memory use.
//
// Not thread-safe: one reader per thread. Not copyable.
class ZstdSource : public common::ByteSource {
 public:
  // Opens `path` read-only; throws IoError when it cannot be opened.
  explicit ZstdSource(const std::filesystem::path& path);
  ~ZstdSource() override;
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  std::size_t read(char* buffer, std::size_t size) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor::capture
