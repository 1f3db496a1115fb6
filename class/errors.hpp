// The module's own error types: what reaches the host when an operation fails
// with an error instead of a result. Messages are clear and never hold a
// secret (no access key, no posted body).
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace vardo
