#include "app/redact.hpp"

#include "host/json.hpp"
#include "host/native/files.hpp"
#include "host/secret.hpp"

namespace vardo::app {

// The record is read anew each time: the administrator may log in to another
// account while the server runs. Only error texts, module lines and printed
// results pass here, so the read is rare.
std::string Redactor::operator()(std::string text) const {
  // Read the way the module reads it: a FIFO or a device in its place must not
  // hang the command, and a record the module cannot read holds no key it
  // could send.
  const auto raw = native::read_text_file(account_file_);
  if (!raw) return text;
  try {
    const Json record = loads(*raw);
    if (record.is_object() && record.contains("access_key")) {
      // Short keys would blank out ordinary words; real keys are long.
      const std::string secret = python_str(record["access_key"]);
      if (secret.size() >= 8) return mask_secret(std::move(text), secret);
    }
  } catch (const std::exception&) {
    // An unreadable record holds no key we could leak.
  }
  return text;
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vardo::app
