// Random identifiers and secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vardo::native {

// Fills `out` with `size` bytes from the system's cryptographic source (the
// kernel's getrandom on Linux, BCryptGenRandom on Windows). Throws
// std::system_error when it has none to give.
void random_bytes(unsigned char* out, std::size_t size);

// `bytes` random bytes from random_bytes, as lowercase hex (twice as many
// characters). Throws std::system_error like it.
std::string random_hex(std::size_t bytes);

// Equality that takes the same time wherever the first difference is, so a
// guesser learns nothing from how long a refusal took.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace vardo::native
