/*
 * Handles the text side of form requests: form_fields does the decoding for parse_form, lookups
 * scan the fields in order, and numbers are parsed strictly, with failure returned as nothing and
 * not thrown.
 */
#include "sandbox/form.hpp"

#include <charconv>

#include "codec/form.hpp"

namespace vardo::sandbox {

Fields parse_form(std::string_view body) { return *form_fields(body, BadEscape::Keep); }

std::optional<std::string> field_of(const Fields& fields, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : fields) {
    if (k == name) found = v;
  }
  return found;
}

std::string url_encode(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: 0x2F gives 2 and F, so a slash becomes %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vardo::sandbox

namespace vardo::sandbox {

std::optional<long long> to_int(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes no plus, so it is removed above; without this test "+-5" would pass as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  long long value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Trailing text as in "12x" and values beyond long long are refused.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace vardo::sandbox
