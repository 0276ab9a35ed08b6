/*
 * Runs the crypto interface on CNG, except that SHA-256 goes to Sha256Hardware where the processor
 * supports it. The Sha256State constructor makes that choice once and records it in a HashState,
 * and update, finish and the destructor follow whichever member is set. Plain hashing and PBKDF2
 * use two separate process-wide providers, each opened on first use. CNG takes lengths as ULONG,
 * so hashing and random bytes proceed in chunks, while PBKDF2 refuses longer input.
 */
#include "common/platform/crypto.h"

#include "common/errors.h"
#include "common/platform/sha256_hardware.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <memory>

namespace vantor::common::platform {
namespace {

// NTSTATUS is signed: zero and positive values are success or information, negative ones are
// warnings and errors.
bool ok(NTSTATUS status) { return status >= 0; }

// The SHA-256 provider, opened once for the process (a provider handle may
// be shared by threads; each hash object is used by one).
BCRYPT_ALG_HANDLE sha256_provider() {
  // The language runs this initializer once even when threads arrive together. A failed open is
  // kept as null, so later calls return null as well and are not retried.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return provider;
}

// HMAC-SHA-256 for PBKDF2, opened once like the plain provider.
BCRYPT_ALG_HANDLE hmac_sha256_provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    // BCryptDeriveKeyPBKDF2 needs a provider opened for HMAC. The flag is fixed at opening, which
    // is why the plain provider cannot serve here.
    if (!ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      return BCRYPT_ALG_HANDLE{};
    }
    return h;
  }();
  return provider;
}

// A hash on the processor's SHA instructions when it has them (CNG's own
// SHA-256 runs at about a quarter of their speed), else a CNG hash object.
struct HashState {
  // After construction exactly one of the two members is set; a null `hardware` means `cng` holds
  // the hash.
  std::unique_ptr<Sha256Hardware> hardware;
  BCRYPT_HASH_HANDLE cng = nullptr;
};

HashState& hash_of(void* state) { return *static_cast<HashState*>(state); }

}  // namespace

Sha256State::Sha256State() {
  // Held by a unique_ptr until the end, so a throw below frees the HashState.
  auto state = std::make_unique<HashState>();
  if (sha256_hardware_available()) {
    state->hardware = std::make_unique<Sha256Hardware>();
  } else {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    // With no buffer given, CNG keeps the hash object's memory itself.
    if (!provider || !ok(BCryptCreateHash(provider, &state->cng, nullptr, 0, nullptr, 0, 0))) {
      throw Error("SHA-256 is not available");
    }
  }
  // From here the destructor owns the HashState through the untyped pointer.
  state_ = state.release();
}

Sha256State::~Sha256State() {
  if (!state_) return;
  // The CNG object goes first, because its handle is stored in the HashState deleted next. On the
  // hardware path the handle is null and there is nothing to destroy.
  if (hash_of(state_).cng) BCryptDestroyHash(hash_of(state_).cng);
  delete static_cast<HashState*>(state_);
}

void Sha256State::update(const void* data, std::size_t size) {
  HashState& state = hash_of(state_);
  if (state.hardware) {
    state.hardware->update(data, size);
    return;
  }
  // BCryptHashData takes a non-const pointer although it only reads the input, hence the cast.
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    // At most 1 GiB per call keeps the length within a ULONG: 2.5 GiB is hashed as 1, 1 and 0.5
    // GiB, with the same digest as one call would give.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!ok(BCryptHashData(state.cng, p, chunk, 0))) throw Error("SHA-256 update failed");
    p += chunk;
    size -= chunk;
  }
}

std::array<unsigned char, 32> Sha256State::finish() {
  HashState& state = hash_of(state_);
  if (state.hardware) return state.hardware->finish();
  std::array<unsigned char, 32> out{};
  if (!ok(BCryptFinishHash(state.cng, out.data(), static_cast<ULONG>(out.size()), 0))) {
    throw Error("SHA-256 final failed");
  }
  return out;
}

void fill_random(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!ok(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw Error("No random bytes available");
    }
    p += chunk;
    size -= chunk;
  }
}

void pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations, void* out,
                   std::size_t out_size) {
  BCRYPT_ALG_HANDLE provider = hmac_sha256_provider();
  // A provider that failed to open is reported like any other failure. The sizes are compared
  // before the casts to ULONG, which would otherwise silently cut them to their low 32 bits.
  if (!provider || iterations < 1 || password.size() > 0xffffffffu || salt.size() > 0xffffffffu ||
      out_size > 0xffffffffu ||
      !ok(BCryptDeriveKeyPBKDF2(provider, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
                                static_cast<ULONG>(password.size()),
                                reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())),
                                static_cast<ULONG>(salt.size()), iterations, static_cast<PUCHAR>(out),
                                static_cast<ULONG>(out_size), 0))) {
    throw Error("password hashing failed");
  }
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) noexcept {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char difference = 0;
  // Differences are collected with OR and the loop never stops early: 0x41 against 0x43 leaves
  // 0x02 set whatever follows. The volatile reads keep the compiler from shortening the loop.
  for (std::size_t i = 0; i < size; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
  return difference == 0;
}

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size > 0) SecureZeroMemory(data, size);
}

}  // namespace vantor::common::platform
