// The one guard for text that came from a peer (the cloud's and the home
// site's answers, certificate fields, library error texts) on its way to a
// terminal or a log: the account's key masked, then everything that could
// drive a terminal made visible. `call`, `doctor`, `demo` and `serve`'s log
// all show peer text through it.
#pragma once

#include <filesystem>
#include <streambuf>
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace vardo::app {

// The key as the module sends it: the record's access_key as text (str() of
// a value that is not one), or nothing.
std::string account_key(const Json& record);

// Removes the account's access key, as the panel's record holds it at that
// moment, in every spelling a peer could echo it in.
class Redactor {
 public:
  explicit Redactor(std::filesystem::path account_file) : account_file_(std::move(account_file)) {}
  // The key masked: for a JSON text or a page, whose own escapes keep
  // control characters out of sight.
  std::string operator()(std::string text) const;
  // A text for a terminal or a line of a log: shown(text, key).
  std::string line(std::string_view text) const;
  // The record's key now; empty when there is none.
  std::string key() const;

 private:
  std::filesystem::path account_file_;
};

// `text` with `key` masked, then printable: a peer's text for one line.
std::string shown(std::string_view text, std::string_view key);

// `text` with every character that could drive a terminal or start a line
// written as an escape: C0 controls (line feed and tab included) and DEL as
// \xNN, C1 controls as \u0080..\u009f, bytes that are not UTF-8 as \xNN, and
// the bidirectional marks, embeddings, overrides and isolates and the line
// and paragraph separators as \uXXXX, so that a text cannot move the cursor,
// set the title, reorder what is shown or forge a line of its own.
std::string printable(std::string_view text);

// Characters that reorder or break what a terminal shows without being
// controls: the bidirectional marks, embeddings, overrides and isolates, and
// the line and paragraph separators.
bool hidden_format(char32_t c);

// A stream for the module's own output (a failed request quoting the
// server or a certificate) on its way to a terminal: each message, what is
// written up to a flush (the host writes one line and flushes), reaches
// `out` as one line through the guard, so that a line feed inside it cannot
// start a line of its own.
class GuardedOutput : public std::streambuf {
 public:
  GuardedOutput(std::ostream& out, const Redactor& redact) : out_(out), redact_(redact) {}
  GuardedOutput(const GuardedOutput&) = delete;
  GuardedOutput& operator=(const GuardedOutput&) = delete;
  ~GuardedOutput() override;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::ostream& out_;
  const Redactor& redact_;
  std::string message_;
};

}  // namespace vardo::app
