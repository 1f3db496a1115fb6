#include "codec/form.hpp"

#include <array>
#include <cstring>

namespace vardo {

namespace {

constexpr bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

// unreserved() for every byte, looked up instead of tested: the encoder asks
// it of every byte of every request body.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = unreserved(static_cast<unsigned char>(c));
  return table;
}();

}  // namespace

void append_quote_plus(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Room for the worst case up front, then runs of plain characters copied
  // whole: most of a form (identifiers, keys) needs no escape.
  const std::size_t start = out.size();
  out.resize(start + 3 * text.size());
  char* to = out.data() + start;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && kUnreserved[static_cast<unsigned char>(text[run])]) ++run;
    if (run != i) {
      std::memcpy(to, text.data() + i, run - i);
      to += run - i;
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c == ' ') {
      *to++ = '+';
    } else {
      *to++ = '%';
      *to++ = kHex[c >> 4];
      *to++ = kHex[c & 0xF];
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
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
