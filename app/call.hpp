// `panelauth call`: one operation of the module through the native host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "class/panelAuth.hpp"
#include "host/native/native.hpp"

namespace vardo::app {

// Usage errors of the command line (exit status 2).
using vardo::UsageError;

// The exit status of a command that failed with an error of this kind: 2 for
// a usage error, 1 for any other.
int exit_status(ErrorKind kind);

struct CallOptions {
  std::string operation;
  std::vector<std::string> args;  // positional arguments and NAME=VALUE pairs
  std::string session_file;       // empty: a fresh session for this call
  std::string cache_file;         // empty: a fresh cache for this call
};

// Turns the command-line words into the operation's arguments. Throws UsageError.
std::vector<Arg> parse_call_arguments(const std::string& operation, const std::vector<std::string>& words);

// Runs the call; prints the result record as one JSON line on `out`.
// Returns the exit status: 0 done, 1 an error to the host (reported on `err`).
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
