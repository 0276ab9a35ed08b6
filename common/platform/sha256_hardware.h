// SHA-256 on the processor's SHA instructions (x86-64 SHA extensions), for
// systems whose own primitive is much slower than the hardware: Windows CNG
// hashes at about a quarter of this speed, and a save hashes every capture
// several times. Elsewhere, and on processors without the instructions,
// `sha256_hardware_available()` is false and the system's primitive is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantor::common::platform {

// True when this processor has the SHA, SSSE3 and SSE4.1 instructions and
// this build can use them. Checked once.
bool sha256_hardware_available() noexcept;

// One SHA-256 computation on the SHA instructions; only to be made when
// sha256_hardware_available() is true. Never fails.
class Sha256Hardware {
 public:
  Sha256Hardware() noexcept;
  void update(const void* data, std::size_t size) noexcept;
  // The 32-byte digest; call once.
  std::array<unsigned char, 32> finish() noexcept;

 private:
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace vantor::common::platform
