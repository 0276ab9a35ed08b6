/*
 * Builds version-4 UUID text from 16 bytes of the platform's random source; the hyphenated form is
 * cut from the plain one.
 */
#include "common/uuid.h"

#include "common/errors.h"

#include "common/platform/crypto.h"

namespace vantor::common {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  platform::fill_random(out.data(), count);
  return out;
}

std::string random_uuid_hex() {
  std::string b = random_bytes(16);
  // The high nibble becomes the version: 0xAB turns into 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // The top two bits become 10, so this byte's first hex digit is 8, 9, a or b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

std::string random_uuid() {
  std::string h = random_uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace vantor::common
