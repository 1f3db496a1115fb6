#include "app/redact.hpp"

#include "codec/json.hpp"
#include "codec/secret.hpp"
#include "host/native/files.hpp"

namespace vardo::app {

// The record is read anew each time: the administrator may log in to another
// account while the server runs. It is read once per text: an error, a
// module line, a printed result or a whole answer of the web front.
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

namespace {

std::string escape_controls(std::string_view text, bool keep_lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = keep_lines && (c == '\n' || c == '\t');
    if ((byte < 0x20 && !kept) || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escape_controls(text, true); }

std::string printable_line(std::string_view text) { return escape_controls(text, false); }

}  // namespace vardo::app
