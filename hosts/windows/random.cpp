// The system's cryptographic source on Windows.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <limits>
#include <system_error>

#include "hosts/common/random.hpp"

namespace vardo::native {

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
    out += chunk;
    size -= chunk;
  }
}

}  // namespace vardo::native
