// The module's own error types: what reaches the host when an operation fails
// with an error instead of a result. Messages are clear and never hold a
// secret (no access key, no posted body). classify() sorts any exception a
// call can end with into one kind, which each front turns into its own form
// (an HTTP status, an exit status, a Python exception type).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vardo {

class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request parameter that the operation reads without a default is missing.
class MissingParameter : public ModuleError {
 public:
  explicit MissingParameter(const std::string& name) : ModuleError("missing request parameter '" + name + "'") {}
};

// A parameter's text is not the number the operation needs.
class ConversionError : public ModuleError {
 public:
  using ModuleError::ModuleError;
};

// A cloud answer lacks what the operation reads (a key, a list, an object).
class AnswerError : public ModuleError {
 public:
  using ModuleError::ModuleError;
};

// The host bound no `session` or `cache` for this call.
class UnboundError : public ModuleError {
 public:
  using ModuleError::ModuleError;
};

// An operation called with the wrong arguments, or one that does not exist.
class ArgumentError : public ModuleError {
 public:
  using ModuleError::ModuleError;
};

// A host service answered with a value of the wrong kind (a path that is not
// text, say).
class HostTypeError : public ModuleError {
 public:
  using ModuleError::ModuleError;
};

// A command line the program cannot use: a word, flag or setting outside what
// it takes. Not a ModuleError: the operation never ran.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What went wrong, whatever type carried it. The host's types (PanelError,
// HttpError, SessionKeyError, StoreUnavailable) and the library errors a
// call can meet are sorted here too, so no front keeps a list of its own.
enum class ErrorKind {
  MissingParameter,  // MissingParameter
  Conversion,        // ConversionError
  Argument,          // ArgumentError
  HostType,          // HostTypeError
  Answer,            // AnswerError
  Unbound,           // UnboundError
  Module,            // any other ModuleError
  Panel,             // PanelError, the host's own
  Http,              // HttpError: a failed exchange
  SessionKey,        // SessionKeyError: an absent session key removed
  Unavailable,       // StoreUnavailable: the shared session or cache store
  Usage,             // UsageError
  Decode,            // JsonDecodeError
  JsonParse,         // the JSON library's errors, by its own kinds
  JsonType,
  JsonOutOfRange,
  JsonIterator,
  JsonOther,
  System,       // std::system_error: an operating-system call failed
  OutOfMemory,  // std::bad_alloc
  Other,        // any other std::exception
  Unknown,      // not a std::exception
};

// Called first in each catch-all of the module that turns a failure into a
// result (null, false, a status message): rethrows what no operation may turn
// into one. A thread being ended (pthread_exit or cancellation, as the Python
// interpreter ends daemon threads at exit) unwinds with an exception that is
// not C++'s own (abi::__forced_unwind), which must never be stopped; it is
// known by std::current_exception() holding nothing, because catching it by
// reference binds a null reference, which the sanitizers rightly refuse. The
// shared session store out of use is the front's to answer (503), never an
// empty store; and memory that ran out is not an absent answer either.
void rethrow_host_failures();

// The kind of `error` (which must not be null).
ErrorKind classify(const std::exception_ptr& error);

// The kind's name, as the host's error reports and the tests show it.
std::string_view to_text(ErrorKind kind);

}  // namespace vardo
