// Form encoding (application/x-www-form-urlencoded) as Python's urlencode
// writes it, and its decoding; shared by the native host, the web front and
// the sandbox cloud.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardo {

// The value of a hexadecimal digit (either case), or -1; what %XX escapes
// are read with.
int hex_value(char c);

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
