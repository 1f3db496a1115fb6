/*
 * Fills the buffer from the kernel's random source, or throws.
 */
#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "hosts/common/random.hpp"

namespace vardo::native {

void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // A call may give fewer bytes than asked, so the next continues after them.
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace vardo::native
