// Keeping the account's access key out of texts that leave the process
// (error messages, logs, printed results, browser answers).
#pragma once

#include <string>
#include <string_view>

namespace vardo {

// `text` with every spelling of `secret` that a peer could echo replaced by
// "***". Each character of the key may appear as it stands, percent-encoded
// (either case, once or twice; '+' for a space), as an HTML character
// reference ("&quot;", "&#34;", "&#x22;") or as a JSON escape ("\/",
// "\u00e9", surrogate pairs), in any mixture. This is the one list of
// spellings for every front. An empty secret changes nothing.
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace vardo
