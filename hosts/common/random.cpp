#include "hosts/common/random.hpp"

#include <string_view>
#include <vector>

namespace vardo::native {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw.data(), raw.size());
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
  // The length of our secrets is fixed and public; only the content is not.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keeps the compiler from ending the loop early on a difference.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace vardo::native
