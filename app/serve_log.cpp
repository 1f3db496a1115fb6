// The access log.
#include <array>
#include <ctime>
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

}  // namespace

// Every line passes here, through the guard that every front shows peer
// text through: what a request or an answer put into it (a method with ESC or
// CR, a module line quoting an answer, the key it echoed) is masked and made
// printable, and cannot break the line.
void AccessLog::write(std::string_view text) {
  const std::string line = redact_.line(text);
  std::lock_guard guard(lock_);
  out_ << line << '\n';
  out_.flush();
}

void AccessLog::request(std::string_view method, std::string_view path, unsigned status,
                        std::chrono::milliseconds took) {
  std::ostringstream line;
  line << utc_now() << ' ' << method << ' ' << path << ' ' << status << ' ' << took.count() << "ms";
  write(line.str());
}

void AccessLog::module_line(std::string_view text) { write(utc_now() + " module: " + std::string(text)); }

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
