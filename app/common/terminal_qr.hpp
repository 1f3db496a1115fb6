// QR codes: the encoder, and the code drawn in a terminal with Unicode half
// blocks, for the payment code of `panelauth demo`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vardo::app {

// The module matrix of a QR code, without its quiet zone.
struct QrModules {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row-major, size * size

  bool at(int x, int y) const {
    return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)];
  }
};

// Past this a code needs more columns than a terminal usually has.
inline constexpr std::size_t kMaxTerminalQrText = 512;

// Encodes `text` as bytes with error correction level M and the smallest
// version that holds it: the one QR encoder of the command (the terminal's
// half blocks, serve's SVG). Throws std::invalid_argument for an empty text,
// one holding NUL, or one longer than `max_bytes`.
QrModules qr_modules(std::string_view text, std::size_t max_bytes = kMaxTerminalQrText);

struct QrStyle {
  int quiet = 4;      // light modules around the code; 4 is the standard's minimum
  bool ansi = false;  // wrap each line in explicit colours (light on black)
};

// The code as lines of text, two module rows per line, one module per column.
// The glyphs draw the LIGHT modules (full block: both light, upper half
// block: only the upper one, lower half block: only the lower one, space:
// both dark), so the code reads right where the text is light on a dark
// background, the usual terminal; `ansi` forces exactly those colours so it
// reads right on any theme. Every line ends with '\n'.
std::string terminal_qr(std::string_view text, const QrStyle& style = {});
std::string terminal_qr(const QrModules& modules, const QrStyle& style = {});

}  // namespace vardo::app
