// The system's cryptographic primitives behind Sha256 and random_bytes.
//
// Linux: OpenSSL libcrypto (EVP, RAND_bytes, PKCS5_PBKDF2_HMAC).
// Windows: CNG (bcrypt.dll): BCryptHash* with SHA-256, BCryptGenRandom with
// the system-preferred generator and BCryptDeriveKeyPBKDF2; nothing to ship
// beside the program.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vantor::common::platform {

// One SHA-256 computation. Not copyable; one thread at a time.
class Sha256State {
 public:
  // Throws Error("SHA-256 is not available") when the system cannot hash.
  Sha256State();
  ~Sha256State();
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;

  // Throws Error("SHA-256 update failed").
  void update(const void* data, std::size_t size);
  // The 32-byte digest; call once. Throws Error("SHA-256 final failed").
  std::array<unsigned char, 32> finish();

 private:
  void* state_ = nullptr;
};

// Fills `buffer` from the system's cryptographic random source; throws
// Error("No random bytes available").
void fill_random(void* buffer, std::size_t size);

// PBKDF2 with HMAC-SHA-256: fills `out` (`out_size` bytes) from `password`
// and `salt` over `iterations` (>= 1) rounds. Throws Error("password hashing
// failed").
void pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations, void* out,
                   std::size_t out_size);

// True when the `size` bytes at `a` and `b` are equal, in a time that does
// not depend on where they differ (secrets compared). Never fails.
bool equal_in_constant_time(const void* a, const void* b, std::size_t size) noexcept;

// Overwrites `size` bytes with zeros in a way the compiler cannot leave out
// (secrets in memory). Never fails.
void secure_wipe(void* data, std::size_t size) noexcept;

}  // namespace vantor::common::platform
