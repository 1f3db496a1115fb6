#include "app/common/terminal_qr.hpp"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace vardo::app {

namespace {

constexpr std::string_view kBoth = "\u2588";   // full block
constexpr std::string_view kUpper = "\u2580";  // upper half block
constexpr std::string_view kLower = "\u2584";  // lower half block

}  // namespace

QrModules qr_modules(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes)
    throw std::invalid_argument("the text of a QR code must hold 1 to " + std::to_string(max_bytes) + " bytes");
  if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("the text of a QR code holds a NUL");
  const std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw std::invalid_argument("the text cannot be encoded as a QR code");
  QrModules m;
  m.size = code->width;
  m.dark.resize(static_cast<std::size_t>(m.size) * static_cast<std::size_t>(m.size));
  // Bit 0 of each byte is the module's colour; the other bits are libqrencode's bookkeeping.
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1U) != 0;
  return m;
}

std::string terminal_qr(std::string_view text, const QrStyle& style) { return terminal_qr(qr_modules(text), style); }

std::string terminal_qr(const QrModules& m, const QrStyle& style) {
  const int quiet = style.quiet < 0 ? 0 : style.quiet;
  const int side = m.size + 2 * quiet;
  // Outside the code (the quiet zone) is light; below the last row, when the
  // row count is odd, is the terminal's own background.
  const auto light = [&](int x, int y) {
    if (y >= side) return false;
    const int cx = x - quiet;
    const int cy = y - quiet;
    if (cx < 0 || cy < 0 || cx >= m.size || cy >= m.size) return true;
    return !m.at(cx, cy);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (style.ansi) out += "\x1b[97;40m";
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y);
      const bool bottom = light(x, y + 1);
      out += top && bottom ? kBoth : top ? kUpper : bottom ? kLower : " ";
    }
    if (style.ansi) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace vardo::app
