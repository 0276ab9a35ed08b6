/*
 * Hashes bytes from memory, a ByteSource or a file and returns the digest as hexadecimal text.
 * Each route feeds one Sha256, which forwards to the platform state inside Impl, and ends with a
 * single hex_digest call.
 */
#include "common/sha256.h"

#include "common/byte_source.h"
#include "common/errors.h"

#include "common/platform/crypto.h"

#include <vector>

namespace vantor::common {

struct Sha256::Impl {
  platform::Sha256State state;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr can delete Impl only where its type is complete.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { impl_->state.update(data, size); }

std::string Sha256::hex_digest() {
  const auto md = impl_->state.finish();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(md.size() * 2);
  for (unsigned char c : md) {
    out += hex[c >> 4];
    // The high half of the byte comes first, so 0xBA gives "ba".
    out += hex[c & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

StreamDigest digest_stream(ByteSource& source) {
  Sha256 h;
  std::vector<char> buffer(kDigestChunk);
  StreamDigest result;
  for (;;) {
    std::size_t n = source.read(buffer.data(), buffer.size());
    if (n == 0) break;
    h.update(buffer.data(), n);
    result.bytes += n;
  }
  result.sha256 = h.hex_digest();
  return result;
}

StreamDigest digest_file(const std::filesystem::path& path) {
  FileSource source(path);
  return digest_stream(source);
}

}  // namespace vantor::common
