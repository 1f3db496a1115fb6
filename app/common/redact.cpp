#include "app/common/redact.hpp"

#include <ostream>

#include "codec/secret.hpp"
#include "codec/utf8.hpp"
#include "hosts/common/files.hpp"

namespace vardo::app {

std::string account_key(const Json& record) {
  if (!record.is_object() || !record.contains("access_key")) return "";
  const Json& key = record["access_key"];
  return key.is_string() ? key.get<std::string>() : python_str(key);
}

// The record is read anew each time: the administrator may log in to another
// account while the server runs. It is read once per text: an error, a
// module line, a printed result or a whole answer of the web front.
std::string Redactor::key() const {
  // Read the way the module reads it: a FIFO or a device in its place must not
  // hang the command, and a record the module cannot read holds no key it
  // could send.
  const auto raw = native::read_text_file(account_file_);
  if (!raw) return "";
  try {
    return account_key(loads(*raw));
  } catch (const std::exception&) {
    return "";  // an unreadable record holds no key we could leak
  }
}

std::string Redactor::operator()(std::string text) const { return mask_secret(std::move(text), key()); }

std::string Redactor::line(std::string_view text) const { return shown(text, key()); }

std::string shown(std::string_view text, std::string_view key) {
  return printable(mask_secret(std::string(text), key));
}

bool hidden_format(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

void escape(std::string& out, char kind, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, i, c);
    if (len == 0) {
      escape(out, 'x', static_cast<unsigned char>(text[i]), 2);  // a stray byte: 0x9B alone is a CSI too
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      escape(out, 'x', c, 2);
    } else if ((c >= 0x80 && c <= 0x9F) || hidden_format(c)) {
      escape(out, 'u', c, 4);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

GuardedOutput::~GuardedOutput() { sync(); }

int GuardedOutput::sync() {
  if (message_.empty()) return 0;
  std::string_view message = message_;
  if (message.back() == '\n') message.remove_suffix(1);  // the line's own end
  out_ << redact_.line(message) << '\n' << std::flush;
  message_.clear();
  return 0;
}

GuardedOutput::int_type GuardedOutput::overflow(int_type ch) {
  if (!traits_type::eq_int_type(ch, traits_type::eof())) message_.push_back(traits_type::to_char_type(ch));
  return traits_type::not_eof(ch);
}

std::streamsize GuardedOutput::xsputn(const char* s, std::streamsize n) {
  message_.append(s, static_cast<std::size_t>(n));
  return n;
}

}  // namespace vardo::app
