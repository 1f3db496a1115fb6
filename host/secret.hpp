// Keeping the account's access key out of texts that leave the process
// (error messages, logs, printed results, browser answers).
#pragma once

#include <string>
#include <string_view>

namespace vardo {

// `text` with every spelling of `secret` that a peer could echo replaced by
// "***": as it stands, form-encoded (quote_plus, and %20 for a space), and
// as it stands inside a JSON string. An empty secret changes nothing.
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace vardo
