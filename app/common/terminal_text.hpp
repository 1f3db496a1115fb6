// How the command's text meets a terminal: the columns a UTF-8 text takes
// (for tables that line up with Chinese in them) and whether standard output
// wants colour. Shared by demo and doctor, on Linux and Windows.
#pragma once

#include <cstddef>
#include <string_view>

#include "codec/utf8.hpp"

namespace vardo::app {

// Columns of one code point: East Asian wide characters and emoji take two,
// combining marks none.
std::size_t codepoint_width(char32_t c);

// Calls `f(codepoint, bytes)` for each UTF-8 sequence; a stray byte counts as one.
template <typename F>
void each_codepoint(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t len = decode_utf8(s, i, c);
    if (len == 0) {
      len = 1;
      c = static_cast<unsigned char>(s[i]);
    }
    f(c, s.substr(i, len));
    i += len;
  }
}

// Columns that `text` (UTF-8) takes in a terminal.
std::size_t display_width(std::string_view text);

// Standard output is a terminal, NO_COLOR is unset or empty and TERM is not
// "dumb" (on Windows: the console also takes escape sequences).
bool stdout_wants_colour();

}  // namespace vardo::app
