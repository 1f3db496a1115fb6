/*
 * Measures text in terminal columns and decides whether standard output gets colour. display_width
 * walks the text with each_codepoint and sums codepoint_width. stdout_wants_colour asks the
 * environment first and the terminal last, so on Windows the console mode is touched only when
 * nothing else has ruled colour out.
 */
#include "app/common/terminal_text.hpp"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vardo::app {

std::size_t codepoint_width(char32_t c) {
  // The joiner, combining marks and variation selectors add no column: "e" followed by U+0301
  // measures 1 + 0 = 1.
  if (c == 0x200D || (c >= 0x300 && c <= 0x36F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
                    (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  each_codepoint(text, [&](char32_t c, std::string_view) { width += codepoint_width(c); });
  return width;
}

namespace {

bool stdout_is_terminal() {
#ifdef _WIN32
  if (::_isatty(::_fileno(stdout)) == 0) return false;
  // Colour is escape sequences: only a console that takes them.
  HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || ::GetConsoleMode(console, &mode) == 0) return false;
  // A console already in this mode is accepted as it is; otherwise the mode is switched on, and a
  // refusal means no colour.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return ::isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace

bool stdout_wants_colour() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (no_color == nullptr || *no_color == '\0') && !(term != nullptr && std::string_view(term) == "dumb") &&
         stdout_is_terminal();
}

}  // namespace vardo::app
