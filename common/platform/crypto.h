// The system's cryptographic primitives behind Sha256 and random_bytes.
//
// Linux: OpenSSL libcrypto (EVP, RAND_bytes).
// Windows: CNG (bcrypt.dll): BCryptHash* with SHA-256 and BCryptGenRandom
// with the system-preferred generator; nothing to ship beside the program.
#pragma once

#include <array>
#include <cstddef>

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

// Overwrites `size` bytes with zeros in a way the compiler cannot leave out
// (secrets in memory). Never fails.
void secure_wipe(void* data, std::size_t size) noexcept;

}  // namespace vantor::common::platform
