// Random identifiers and secrets.
#pragma once

#include <cstddef>
#include <string>

namespace vardo::native {

// `bytes` random bytes from the kernel's cryptographic source, as lowercase
// hex (twice as many characters). Throws std::system_error when the kernel
// has none to give.
std::string random_hex(std::size_t bytes);

}  // namespace vardo::native
