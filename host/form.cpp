/*
 * Decodes in one left-to-right pass, where hex_value gives -1 for a non-digit so that a broken
 * escape is noticed.
 */
#include "host/form.hpp"

namespace vardo {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> form_unescape(std::string_view text, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c == '%') {
      // Both digits must lie inside the text: for a final "%4", i + 2 equals the size, so both
      // stay -1.
      const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (bad == BadEscape::Refuse) return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vardo
