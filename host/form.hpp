// Decoding of form-encoded text (application/x-www-form-urlencoded), shared
// by the web front and the sandbox cloud.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vardo {

enum class BadEscape {
  Refuse,  // a '%' without two hex digits after it makes the text invalid
  Keep,    // such a '%' stands for itself, as lenient servers read it
};

// '+' is a space and %XX the byte XX; nothing when the text is invalid.
std::optional<std::string> form_unescape(std::string_view text, BadEscape bad);

}  // namespace vardo
