// Keeping the account's access key out of texts that leave the process
// (error messages, logs, printed results, browser answers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vardo {

// The shortest key that is masked, the same on every front. Every key is:
// masking a few ordinary words where a broken record holds a short key is
// harmless, showing a key is not.
inline constexpr std::size_t kShortestMaskedKey = 1;

// `text` with every spelling of `secret` that a peer could echo replaced by
// "***". Each character of the key may appear as it stands, percent-encoded
// ('+' for a space), as an HTML character reference ("&quot;", "&#34;",
// "&#039;", "&#x22;"), as a JSON or Python escape ("\/", "\'", "\u00e9",
// surrogate pairs, "\U0001f511", "\xe9", the UTF-8 bytes as "\xe4\xb8\xad"),
// or as a C octal escape ("\344"), in any mixture; and the characters of
// such an escape may be escaped in turn, up to three encodings deep (a JSON
// text inside a JSON string: "\\u0061", "\\\""; percent-encoded twice:
// "%252F"). This is the one matcher for every front: mask first, then cut or
// escape what is shown.
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace vardo
