// What keeps the account's key, and terminal control sequences, out of the
// texts the command prints and the web front sends or logs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vardo::app {

// Removes the account's access key, as the panel's record holds it at that
// moment, in every spelling a peer could echo it in.
class Redactor {
 public:
  explicit Redactor(std::filesystem::path account_file) : account_file_(std::move(account_file)) {}
  std::string operator()(std::string text) const;

 private:
  std::filesystem::path account_file_;
};

// `text` with control characters other than line feed and tab written as
// \xNN: an answer from the network printed on a terminal must not be able to
// drive it (move the cursor, rewrite the title, hide what came before).
std::string printable(std::string_view text);

// The same for a text that must stay on one line (a line of a log): line
// feed and tab are written as \xNN too, so that text from a request cannot
// start a line of its own.
std::string printable_line(std::string_view text);

}  // namespace vardo::app
