// ASCII case, as protocols compare names (URL schemes, host names, header
// names): whatever the C library's locale says.
#pragma once

#include <string>
#include <string_view>

namespace vardo {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace vardo
