// Python values and the module's JSON values, each into the other, the
// request parameters read from a host's request object, and the interpreter's
// objects the module keeps from import on.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/request.hpp"
#include "codec/json.hpp"
#include "python/py_calls.hpp"

namespace vardo::python {

namespace py = pybind11;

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

// ---- Text between the two ----

// The name of a value's type, for messages.
std::string type_name(py::handle value);
// A str as UTF-8, or nothing for a str holding lone surrogates.
std::optional<std::string> utf8_of(py::handle text);
// Text for the host: bytes that are not UTF-8 survive as surrogate escapes
// rather than failing the call.
py::str text_of(std::string_view text);
// A new reference from the C API; null stands for the Python error set.
py::object made(PyObject* object);
// The truth of a host value; a __bool__ that raises is the host's error.
bool truth_of(py::handle value);
// A host answer that must be text; HostTypeError otherwise.
std::string required_text(py::handle value, const char* what);
// A host answer used only as text: str() of whatever came.
std::string as_text(py::handle value);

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
