// Random identifiers.
#pragma once

#include <string>

namespace vantor::common {

// A random version-4 UUID in its canonical form (8-4-4-4-12, lower-case hex).
std::string random_uuid();
// The same UUID without hyphens (32 lower-case hexadecimal characters).
std::string random_uuid_hex();
// `count` bytes from the system's cryptographic random source; throws Error.
std::string random_bytes(std::size_t count);

}  // namespace vantor::common
