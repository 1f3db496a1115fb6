// The access log of the web front and the module's output routed into it.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "app/common/redact.hpp"

namespace vardo::app::serve {

using app::Redactor;

// One line per request: time, method, path, status, duration. Only what the
// server itself chose to pass is written; callers never pass query strings,
// form values, cookies or tokens.
class AccessLog {
 public:
  AccessLog(std::ostream& out, const Redactor& redact) : out_(out), redact_(redact) {}
  void request(std::string_view method, std::string_view path, unsigned status, std::chrono::milliseconds took);
  // A line of the module's own output (the transport's error text).
  void module_line(std::string_view text);
  void note(std::string_view text);

 private:
  void write(std::string_view text);
  std::ostream& out_;
  const Redactor& redact_;
  std::mutex lock_;
};

// The stream the native host writes the module's output to: each message
// (one line, flushed) becomes a module line of the access log, a line feed
// inside it escaped.
class ModuleOutput : public std::streambuf {
 public:
  explicit ModuleOutput(AccessLog& log) : log_(log) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  AccessLog& log_;
  std::string line_;
};

}  // namespace vardo::app::serve
