/*
 * Computes SHA-256 digests with the x86 SHA instructions, chosen at run time by a CPU check.
 * Callers ask sha256_hardware_available() first, then feed a Sha256Hardware object through
 * update() and end with finish(). update() passes whole 64-byte blocks to compress(), which
 * advances state_, and keeps a remainder of under 64 bytes in pending_ for the next call. finish()
 * sends the padding through update() too, so state_ then covers more than the message and the
 * object yields one digest.
 */
#include "common/platform/sha256_hardware.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vantor::common::platform {
namespace {

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef VANTOR_SHA256_X86
// Aligned to 16 because compress() reads it with _mm_load_si128, which faults on unaligned
// addresses.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Hashes `count` 64-byte blocks into `state` (a..h). The instructions keep
// the state as the pairs ABEF and CDGH; each group of four rounds takes one
// vector of message words, the later ones made from the four before.
__attribute__((target("sha,sse4.1,ssse3"))) void compress(std::uint32_t* state, const unsigned char* data,
                                                           std::size_t count) {
  // Message words are big-endian: bytes 61 62 63 80 must become the word 0x61626380.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Variable names list lanes from high to low, so the word loaded from state[0] is the last
  // letter of dcba.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i words[4];
    // Unrolled, so that the words stay in registers.
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      // A ring of the last 16 words: from group 4 on, the slot still holds the vector from four
      // groups ago, W[t-16] onwards, until it is overwritten.
      __m128i& w = words[group % 4];
      if (group < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byte_swap);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        const __m128i& w1 = words[(group + 3) % 4];  // group - 1
        const __m128i& w2 = words[(group + 2) % 4];  // group - 2
        const __m128i& w3 = words[(group + 1) % 4];  // group - 3
        __m128i next = _mm_sha256msg1_epu32(w, w3);
        // For group 4, w2 holds W8..W11 and w1 W12..W15; shifting the pair by one word gives
        // W9..W12, the W[t-7] terms.
        next = _mm_add_epi32(next, _mm_alignr_epi8(w1, w2, 4));
        w = _mm_sha256msg2_epu32(next, w1);
      }
      __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
      // Two rounds per instruction. The result is the new ABEF, while the old ABEF becomes the new
      // CDGH, so the variables swap roles and are back in place after the second call.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // The instruction reads only the low two lanes, so the sums for rounds three and four move
      // down.
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool detect() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Fails when the CPU lacks the leaf, which counts as no support.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#else
// Leaves the state untouched, so digests mean something only where sha256_hardware_available() is
// true.
void compress(std::uint32_t*, const unsigned char*, std::size_t) {}
bool detect() noexcept { return false; }
#endif

}  // namespace

bool sha256_hardware_available() noexcept {
  // Detection runs once, on the first call; later calls reuse the answer.
  static const bool available = detect();
  return available;
}

Sha256Hardware::Sha256Hardware() noexcept : state_(kInitial) {}

void Sha256Hardware::update(const void* data, std::size_t size) noexcept {
  auto* p = static_cast<const unsigned char*>(data);
  total_ += size;
  if (pending_size_ > 0) {
    // With 60 bytes pending and 100 new ones, 4 complete the block, 64 are hashed straight from
    // the input and 32 are kept.
    const std::size_t take = std::min(size, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    size -= take;
    if (pending_size_ < pending_.size()) return;
    compress(state_.data(), pending_.data(), 1);
    pending_size_ = 0;
  }
  if (size >= 64) {
    compress(state_.data(), p, size / 64);
    p += size - size % 64;
    size %= 64;
  }
  if (size > 0) {
    std::memcpy(pending_.data(), p, size);
    pending_size_ = size;
  }
}

std::array<unsigned char, 32> Sha256Hardware::finish() noexcept {
  // 0x80, zeros up to 56 bytes of the last block, then the bit count.
  const std::uint64_t bits = total_ * 8;
  unsigned char tail[72] = {0x80};
  // 10 pending bytes give pad 46, and 10 + 46 + 8 = 64; 56 leave no room for the count, so pad is
  // 64 and the tail fills all 72 bytes, ending a second block.
  const std::size_t pad = (pending_size_ < 56 ? 56 : 120) - pending_size_;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  const std::uint64_t total = total_;
  update(tail, pad + 8);
  total_ = total;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  }
  return out;
}

}  // namespace vantor::common::platform
