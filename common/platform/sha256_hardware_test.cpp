// The SHA instructions' digest against known digests and against the
// system's own primitive (OpenSSL on Linux, CNG on Windows), over every
// length around the block edges and fed in uneven pieces.
#include "common/platform/sha256_hardware.h"

#include "common/platform/crypto.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>
#endif

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace vantor::common::platform {
namespace {

std::string hex(const std::array<unsigned char, 32>& digest) {
  std::string out;
  char two[3];
  // The unsigned type matters: a negative char would be widened with its sign and print more than
  // two digits.
  for (unsigned char c : digest) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// The system's primitive, never the SHA instructions.
std::string system_digest(const std::string& data) {
#ifdef _WIN32
  std::array<unsigned char, 32> out{};
  BCRYPT_ALG_HANDLE provider = nullptr;
  // A status of zero or more is success. EXPECT is used because ASSERT would need a function
  // returning void.
  EXPECT_GE(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
  EXPECT_GE(BCryptHash(provider, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                       static_cast<ULONG>(data.size()), out.data(), static_cast<ULONG>(out.size())),
            0);
  BCryptCloseAlgorithmProvider(provider, 0);
  return hex(out);
#else
  Sha256State state;
  state.update(data.data(), data.size());
  return hex(state.finish());
#endif
}

// Feeds `data` in pieces of the given sizes, cycling through them.
std::string hardware_digest(const std::string& data, const std::vector<std::size_t>& pieces) {
  Sha256Hardware hash;
  std::size_t at = 0;
  // Empty data skips the loop, so finish runs without any update. The list must not be empty, and
  // needs a size above zero whenever there is data, or the loop would not advance.
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    hash.update(data.data() + at, n);
    at += n;
  }
  return hex(hash.finish());
}

class Sha256HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no SHA instruction is executed on
    // a processor without them.
    if (!sha256_hardware_available()) GTEST_SKIP() << "this processor has no SHA instructions";
  }
};

TEST_F(Sha256HardwareTest, KnownDigests) {
  // The third message is 56 bytes long, the shortest whose padding needs a second block.
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // One more than the length puts everything into a single update.
    EXPECT_EQ(hardware_digest(c.data, {c.data.size() + 1}), c.digest) << c.data.size() << " bytes";
    // The first piece leaves 1 byte pending and 63 more fill the block exactly. The 64 then go
    // straight through, 65 leave 1 byte over, and 4096 complete that block, hash 63 more and again
    // leave 1.
    EXPECT_EQ(hardware_digest(c.data, {1, 63, 64, 65, 4096}), c.digest) << c.data.size() << " bytes in pieces";
  }
}

TEST_F(Sha256HardwareTest, EveryLengthAroundTheBlockEdgesMatchesTheSystemDigest) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 random(20261215);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(random());
  for (std::size_t size = 0; size <= data.size(); ++size) {
    const std::string part = data.substr(0, size);
    const std::string expected = system_digest(part);
    EXPECT_EQ(hardware_digest(part, {part.size() + 1}), expected) << size << " bytes at once";
    // These sizes add up to 256, so each cycle starts on a block edge, having passed through 7,
    // 62, 63, 63 and 0 pending bytes.
    EXPECT_EQ(hardware_digest(part, {7, 55, 1, 64, 129}), expected) << size << " bytes in pieces";
  }
  // Many blocks in one call, with a pending tail before and after.
  std::string big(1 << 20, '\0');
  for (char& c : big) c = static_cast<char>(random());
  // The second piece, 524293 bytes, first fills the block begun by the 3 bytes, then hashes 8191
  // blocks in one compress call and leaves 8 bytes pending.
  EXPECT_EQ(hardware_digest(big, {3, (1 << 19) + 5}), system_digest(big));
}

}  // namespace
}  // namespace vantor::common::platform
