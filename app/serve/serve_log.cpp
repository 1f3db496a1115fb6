// The access log.
#include <array>
#include <ctime>
#include <sstream>

#include "app/serve/serve_log.hpp"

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
  if (!traits_type::eq_int_type(ch, traits_type::eof())) line_.push_back(traits_type::to_char_type(ch));
  return traits_type::not_eof(ch);
}

std::streamsize ModuleOutput::xsputn(const char* s, std::streamsize n) {
  line_.append(s, static_cast<std::size_t>(n));
  return n;
}

// The native host writes a whole line and flushes under its own lock, so
// messages of different requests never mix here, and a line feed before the
// flush is the message's own end; one inside it (a certificate's name, an
// answer quoted) is content, escaped by the log.
int ModuleOutput::sync() {
  if (line_.empty()) return 0;
  if (line_.back() == '\n') line_.pop_back();
  log_.module_line(line_);
  line_.clear();
  return 0;
}

}  // namespace vardo::app::serve
