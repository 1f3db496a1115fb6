// Errors between the host's Python code and the C++ core: a Python exception
// a host callback raised travels through the core and comes back to the host
// as the very same object; the core's own errors reach the host as the
// Python exception type their kind (classify) calls for.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/errors.hpp"
#include "api/public.hpp"
#include "api/session.hpp"
#include "python/py_values.hpp"

namespace vardo::python {

// ---- Errors that cross the C++ core ----

// A Python exception raised by a host callback, carried through the core so
// that the host gets the very same exception object back (type, message and
// traceback) when the core lets it through.
class PythonException {
 public:
  explicit PythonException(py::object value) : value_(std::move(value)) {}
  const py::object& value() const { return value_; }

 private:
  py::object value_;
};

// `public.httpPost` failed; the core sees an HttpError, as from any host.
class PythonHttpError : public HttpError, public PythonException {
 public:
  PythonHttpError(const std::string& what, py::object value) : HttpError(what), PythonException(std::move(value)) {}
};

// `del session[key]` raised KeyError.
class PythonSessionKeyError : public SessionKeyError, public PythonException {
 public:
  PythonSessionKeyError(const std::string& what, py::object value)
      : SessionKeyError(what), PythonException(std::move(value)) {}
};

// `raise public.PanelError(msg)`: the host's own exception type.
class PythonPanelError : public PanelError, public PythonException {
 public:
  PythonPanelError(const std::string& what, py::object value) : PanelError(what), PythonException(std::move(value)) {}
};

// Any other exception of a host callback.
class PythonCallError : public std::runtime_error, public PythonException {
 public:
  PythonCallError(const std::string& what, py::object value)
      : std::runtime_error(what), PythonException(std::move(value)) {}
};

// What the module bound at import, read from its attributes at call time as
// the host's globals would be. `session` and `cache` may be unbound (None).
struct Bindings {
  py::object public_;
  py::object plugin_class;
  py::object session;
  py::object cache;
};

// State shared by the adapters of one operation call.
class CallContext {
 public:
  // Runs a host callback; a Python exception becomes a PythonCallError (or
  // what `wrap` makes of it). KeyboardInterrupt and the other exceptions
  // outside Exception are remembered, so the host gets them once the call
  // has unwound, whatever the core caught on the way.
  template <class F>
  py::object guarded(const char* what, F&& f);

  // Raises the remembered interrupt, if any (call after the operation).
  void raise_pending_interrupt();

  // The account's access key never leaves the module in a text: texts that
  // go out (printed lines, error descriptions, error messages) pass here.
  void remember_secret(const std::string& secret);
  std::string scrub(std::string text) const;

  // The Python exception object that stands for the C++ exception `error`
  // (the carried object itself for a PythonException).
  py::object exception_object(const std::exception_ptr& error);
  [[noreturn]] void raise_to_host(const std::exception_ptr& error);

  const Bindings& bindings() const { return bindings_; }
  explicit CallContext(Bindings bindings) : bindings_(std::move(bindings)) {}

 private:
  [[noreturn]] void rethrow_python(py::error_already_set& e, const char* what);

  Bindings bindings_;
  py::object interrupt_;
  std::vector<std::string> secrets_;
};

template <class F>
py::object CallContext::guarded(const char* what, F&& f) {
  if (interrupt_) throw PythonCallError(std::string(what) + ": interrupted", interrupt_);
  try {
    return f();
  } catch (py::error_already_set& e) {
    rethrow_python(e, what);
  }
}

}  // namespace vardo::python
