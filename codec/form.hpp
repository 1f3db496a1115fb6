// Form encoding (application/x-www-form-urlencoded) as Python's urlencode
// writes it, and its decoding; shared by the native host, the web front and
// the sandbox cloud.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardo {

// The value of a hexadecimal digit (either case), or -1; what %XX and \uXXXX
// escapes are read with (a table: the JSON decoder reads millions of them).
inline constexpr std::array<std::int16_t, 256> kHexValues = [] {
  std::array<std::int16_t, 256> values{};
  values.fill(-1);
  for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<std::int16_t>(d);
  for (int d = 0; d < 6; ++d) {
    values['a' + d] = static_cast<std::int16_t>(10 + d);
    values['A' + d] = static_cast<std::int16_t>(10 + d);
  }
  return values;
}();
inline int hex_value(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Appends `text` quoted as Python's quote_plus does: unreserved characters
// (A-Z a-z 0-9 _ . - ~) as they are, a space as '+', every other byte as %XX.
void append_quote_plus(std::string& out, std::string_view text);

enum class BadEscape {
  Refuse,  // a '%' without two hex digits after it makes the text invalid
  Keep,    // such a '%' stands for itself, as lenient servers read it
};

// '+' is a space and %XX the byte XX; nothing when the text is invalid.
std::optional<std::string> form_unescape(std::string_view text, BadEscape bad);

// The name=value pairs of a form body in their order, decoded; a piece
// without '=' is a name with an empty value, empty pieces are skipped.
// Nothing when a name or value is invalid.
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::optional<FormFields> form_fields(std::string_view body, BadEscape bad);

}  // namespace vardo
