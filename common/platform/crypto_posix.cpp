/*
 * Runs the crypto interface on OpenSSL. Sha256State keeps one digest context behind its opaque
 * pointer from constructor to destructor; update feeds it until finish takes the digest, while the
 * other functions keep nothing between calls. RAND_bytes and PBKDF2 take lengths as int, so a
 * large random request is split into chunks and an oversized key derivation is refused.
 */
#include "common/platform/crypto.h"

#include "common/errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace vantor::common::platform {
namespace {

EVP_MD_CTX* ctx_of(void* state) { return static_cast<EVP_MD_CTX*>(state); }

}  // namespace

Sha256State::Sha256State() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The destructor does not run when a constructor throws, so the context is freed here;
  // EVP_MD_CTX_free accepts null.
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw Error("SHA-256 is not available");
  }
  state_ = ctx;
}

Sha256State::~Sha256State() { EVP_MD_CTX_free(ctx_of(state_)); }

void Sha256State::update(const void* data, std::size_t size) {
  if (size && EVP_DigestUpdate(ctx_of(state_), data, size) != 1) throw Error("SHA-256 update failed");
}

std::array<unsigned char, 32> Sha256State::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_of(state_), out.data(), &len) != 1 || len != out.size()) {
    throw Error("SHA-256 final failed");
  }
  return out;
}

void fill_random(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // A request of INT_MAX + 5 bytes takes two rounds, INT_MAX and then 5.
    int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(p, chunk) != 1) throw Error("No random bytes available");
    p += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

void pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations, void* out,
                   std::size_t out_size) {
  // The range checks are evaluated first, so none of the casts to int below can turn a size
  // negative.
  if (iterations < 1 || iterations > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX ||
      out_size > INT_MAX ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out_size),
                        static_cast<unsigned char*>(out)) != 1) {
    throw Error("password hashing failed");
  }
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) noexcept {
  return CRYPTO_memcmp(a, b, size) == 0;
}

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace vantor::common::platform
