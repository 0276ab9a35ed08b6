#include "common/sha256.h"

#include "common/byte_source.h"
#include "common/errors.h"

#include <openssl/evp.h>

#include <vector>

namespace vantor::common {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size && EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw Error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) throw Error("SHA-256 final failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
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
