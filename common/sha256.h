// Streaming SHA-256 (the system's primitive: see common/platform/crypto.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::common {

class ByteSource;

// Incremental SHA-256. Not copyable; one digest per object.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest as 64 lower-case hexadecimal characters. Call once.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

struct StreamDigest {
  std::string sha256;       // 64 lower-case hexadecimal characters
  std::uint64_t bytes = 0;  // bytes read
};

// Size of the reads the digests use.
inline constexpr std::size_t kDigestChunk = 1048576;

// Reads `source` to its end in 1 MiB chunks (a short read is not the end,
// only an empty one is) and returns its digest and byte count.
StreamDigest digest_stream(ByteSource& source);

// digest_stream over the file at `path`, opened read-only.
// Throws IoError when the file cannot be opened or read.
StreamDigest digest_file(const std::filesystem::path& path);

}  // namespace vantor::common
