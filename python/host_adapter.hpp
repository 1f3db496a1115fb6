// The host services of the Python panel, seen through the C++ interfaces of
// host/: every call goes to the Python objects that the module bound at import
// (`public`, `Plugin`, `session`, `cache`) or to the interpreter's own os,
// time and print. The GIL is held throughout: the core calls back into Python
// at nearly every step, so releasing it would only add churn.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "class/errors.hpp"
#include "codec/json.hpp"
#include "host/host.hpp"
#include "host/request.hpp"

namespace vardo::python {

namespace py = pybind11;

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

// A host service answered with a value of the wrong kind (a path that is not
// text, say); reaches the host as TypeError.
class HostTypeError : public ModuleError {
 public:
  using ModuleError::ModuleError;
};

// ---- Values ----

// Python value -> JSON: None, bool, int (any size, exact), float, str, dict
// (insertion order; keys as json.dumps writes them), list and tuple. Throws
// ConversionError for anything else, a str that is not valid Unicode or
// nesting deeper than 200.
Json to_json(py::handle value);
// JSON -> Python value: dict keeps member order; integers stay exact.
py::object to_python(const Json& value);
// JSON text -> Python value, built straight from the parsed text, as
// json.loads would give it. `capacity` as for vardo::loads. Throws
// JsonDecodeError.
py::object loads_to_python(std::string_view text, std::size_t capacity);
// Request parameters from the `get` object: None is "no parameters"; a
// mapping gives its items with text keys, then its instance attributes
// (`vars(get)`) when it has them; any other object its instance attributes.
// Each value as str(value). Throws ArgumentError for an object that is
// neither a mapping nor has instance attributes.
Get to_get(py::handle get);

// ---- One call's context ----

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
  py::object exception_object(std::exception_ptr error);
  [[noreturn]] void raise_to_host(std::exception_ptr error);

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

// ---- The adapters ----

class PyPublic : public Public {
 public:
  explicit PyPublic(CallContext& context) : c_(context), public_(context.bindings().public_) {}
  std::string httpPost(const std::string& url, const Json& data) override;
  Json returnMsg(bool status, const std::string& msg) override;
  std::optional<std::string> readFile(const std::string& path) override;
  void writeFile(const std::string& path, const std::string& text) override;
  std::string get_panel_path() override;
  std::string GetConfigValue(const std::string& key) override;
  std::string format_date(const Json& times) override;
  std::string get_error_info() override;
  std::string version() override;
  [[noreturn]] void raise_PanelError(const std::string& msg) override;

 private:
  CallContext& c_;
  py::object public_;
};

class PyOs : public Os {
 public:
  explicit PyOs(CallContext& context) : c_(context) {}
  bool exists(const std::string& path) override;
  double now() override;
  void print(std::string_view line) override;

 private:
  CallContext& c_;
};

class PySession : public Session {
 public:
  PySession(CallContext& context, py::object session) : c_(context), session_(std::move(session)) {}
  bool contains(const std::string& key) override;
  std::optional<Json> get(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;
  void remove(const std::string& key) override;

 private:
  CallContext& c_;
  py::object session_;
};

class PyCache : public Cache {
 public:
  PyCache(CallContext& context, py::object cache) : c_(context), cache_(std::move(cache)) {}
  Json get(const std::string& key) override;
  void remove(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;

 private:
  CallContext& c_;
  py::object cache_;
};

class PyPlugin : public Plugin {
 public:
  PyPlugin(CallContext& context, py::object plugin_class) : c_(context), class_(std::move(plugin_class)) {}
  Json get_plugin_list(bool construct_arg, bool arg) override;

 private:
  CallContext& c_;
  py::object class_;
};

// The services of one call, built on a context; `host()` is what the core runs on.
class PyHost {
 public:
  PyHost(CallContext& context, std::string cloud_api_root);
  Host& host() { return host_; }

 private:
  PyPublic public_;
  PyOs os_;
  std::optional<PySession> session_;
  std::optional<PyCache> cache_;
  PyPlugin plugin_;
  Host host_;
};

// Module-wide objects made once at import and kept for the process: the
// platform facilities and the module's own exception type.
struct Platform {
  py::object path_exists;   // os.path.exists
  py::object time;          // time.time
  py::object print;         // builtins.print
  py::object environ;       // os.environ
  py::object mapping;       // collections.abc.Mapping
  py::object module_error;  // panelAuth.ModuleError
};
// Set once by the module's initialisation; never freed, so no Python object
// outlives the interpreter in a C++ destructor.
Platform& platform();
void init_platform(py::object module_error);

}  // namespace vardo::python
