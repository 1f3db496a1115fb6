// `panelauth call`: one operation of the module through the native host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "class/panelAuth.hpp"
#include "hosts/common/native.hpp"

namespace vardo::app {

// Usage errors of the command line (exit status 2).
using vardo::UsageError;

// The exit statuses of the command; scripts tell the outcomes apart by them.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;      // an error to the host, or a command that failed
inline constexpr int kExitUsage = 2;       // the command line or a setting cannot be used
inline constexpr int kExitNoAnswer = 3;    // an exchange with the cloud or home site gave no usable answer
inline constexpr int kExitLocalFault = 4;  // the panel folder cannot be used

struct ExitStatusMeaning {
  int status;
  std::string_view meaning;
};
// The table of exit statuses, for --help, the manual page and the README.
std::vector<ExitStatusMeaning> exit_statuses();
// The same as lines of text, for --help.
std::string exit_statuses_help();

// The exit status of a command that failed with an error of this kind: 2 for
// a usage error, 1 for any other.
int exit_status(ErrorKind kind);

struct CallOptions {
  std::string operation;
  std::vector<std::string> args;  // positional arguments and NAME=VALUE pairs
  std::string session_file;       // empty: a fresh session for this call
  std::string cache_file;         // empty: a fresh cache for this call
  // Compact: the module's file form on one line (json.dumps's, ASCII);
  // Pretty: indented, non-ASCII text as UTF-8, for a person at a terminal.
  enum class Form { Compact, Pretty } form = Form::Compact;
};

// A JSON text in the module's file form, indented by two spaces with
// non-ASCII characters as UTF-8. Escapes stay where the character could
// drive a terminal (controls, C1, the bidirectional and line-breaking
// formats) or stands alone (a lone surrogate), so that the text still reads
// back as the same value.
std::string pretty_json(std::string_view compact);

// Turns the command-line words into the operation's arguments. Throws UsageError.
std::vector<Arg> parse_call_arguments(const std::string& operation, const std::vector<std::string>& words);

// Runs the call; prints the result record on `out` in the form asked for.
// Returns the exit status (kExit...); each status but 0 is told on `err` in
// one line. The result is printed whenever the module gives one, also when
// an exchange gave no usable answer (status 3).
int run_call(const native::Settings& settings, const CallOptions& options, std::ostream& out, std::ostream& err);

// The operations and what they take, for --help.
std::string operations_help();
// One operation's usage, summary and request parameters, for
// `call OPERATION --help`; empty for an operation the command does not offer.
std::string operation_help(const std::string& operation);
// The operations the command offers, for completion.
std::vector<std::string> command_line_operations();
// The candidate nearest to a mistyped `word`, or empty when none is near.
std::string closest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace vardo::app
