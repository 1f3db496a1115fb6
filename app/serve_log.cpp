// The access log and the guard that keeps the account's key out of it.
#include <array>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/serve_internal.hpp"

namespace vardo::app::serve {

namespace {

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text.data();
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// The record is read anew each time: the administrator may log in to another
// account while the server runs. Only error texts and module lines pass here,
// so the read is rare.
std::string Redactor::operator()(std::string text) const {
  std::ifstream in(account_file_, std::ios::binary);
  if (!in) return text;
  std::stringstream raw;
  raw << in.rdbuf();
  try {
    const Json record = loads(raw.str());
    if (record.is_object() && record.contains("access_key")) {
      const Json& key = record["access_key"];
      // Short keys would blank out ordinary words; real keys are long.
      const std::string secret = key.is_string() ? key.get<std::string>() : key.dump();
      if (secret.size() >= 8) replace_all(text, secret, "***");
    }
  } catch (const std::exception&) {
    // An unreadable record holds no key we could leak.
  }
  return text;
}

void AccessLog::write(std::string_view text) {
  std::lock_guard guard(lock_);
  out_ << text << '\n';
  out_.flush();
}

void AccessLog::request(std::string_view method, std::string_view path, unsigned status,
                        std::chrono::milliseconds took) {
  std::ostringstream line;
  line << utc_now() << ' ' << method << ' ' << path << ' ' << status << ' ' << took.count() << "ms";
  write(line.str());
}

void AccessLog::module_line(std::string_view text) { write(utc_now() + " module: " + redact_(std::string(text))); }

void AccessLog::note(std::string_view text) { write(utc_now() + " " + std::string(text)); }

ModuleOutput::int_type ModuleOutput::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  xsputn(&c, 1);
  return ch;
}

std::streamsize ModuleOutput::xsputn(const char* s, std::streamsize n) {
  // The native host writes a whole line under its own lock, so lines of
  // different requests never mix here.
  for (std::streamsize i = 0; i < n; ++i) {
    if (s[i] == '\n') {
      log_.module_line(line_);
      line_.clear();
    } else {
      line_.push_back(s[i]);
    }
  }
  return n;
}

}  // namespace vardo::app::serve
