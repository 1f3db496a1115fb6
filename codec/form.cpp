/*
 * Quotes bytes as form text and reads form text back into name and value pairs. form_fields cuts
 * the raw body first and only then has form_unescape decode each half, so an escaped %26 or %3D
 * stays data and does not act as a separator.
 */
#include "codec/form.hpp"

namespace vardo {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

}  // namespace

void append_quote_plus(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that c >> 4 stays a valid index from 0 to 15: byte 0xE9 gives %E9.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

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
      // Both digits must lie inside the text, so a trailing "%4" is a bad escape; "%41" gives 4 *
      // 16 + 1 = 65, an 'A'.
      const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (bad == BadEscape::Refuse) return std::nullopt;
    }
    // A kept '%' goes out alone and the bytes after it are read afresh: "%+1" becomes "% 1".
    out.push_back(c);
  }
  return out;
}

std::optional<FormFields> form_fields(std::string_view body, BadEscape bad) {
  FormFields fields;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' divides, so "a=b=c" gives a the value "b=c".
    const auto eq = piece.find('=');
    auto name = form_unescape(piece.substr(0, eq), bad);
    auto value = form_unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), bad);
    if (!name || !value) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

}  // namespace vardo
