// JSON text straight into Python objects: the fast parser's document walked
// by a builder of Python values, without the module's own values between.
#include "codec/json_decode.hpp"
#include "python/py_values.hpp"

#include <unordered_map>

namespace vardo::python {

namespace {

py::object made_value(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// Keys repeat across the records of a list (a catalogue has thousands of
// records with the same few keys): each distinct key becomes one str, as
// json.loads does.
class PythonBuilder {
 public:
  using Value = py::object;
  py::object null() { return py::none(); }
  py::object boolean(bool v) { return py::bool_(v); }
  py::object int64(std::int64_t v) { return made_value(PyLong_FromLongLong(v)); }
  py::object uint64(std::uint64_t v) { return made_value(PyLong_FromUnsignedLongLong(v)); }
  py::object real(double v) { return made_value(PyFloat_FromDouble(v)); }
  py::object string(std::string_view v) {
    return made_value(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
  }
  py::object array(std::size_t /*size_hint*/) { return made_value(PyList_New(0)); }
  void push(py::object& array, py::object&& item) {
    if (PyList_Append(array.ptr(), item.ptr()) != 0) throw py::error_already_set();
  }
  py::object object(std::size_t /*size_hint*/) { return made_value(PyDict_New()); }
  // A repeated key keeps its first place and takes the last value: a dict's own rule.
  void member(py::object& object, std::string_view key, py::object&& item) {
    if (PyDict_SetItem(object.ptr(), intern(key).ptr(), item.ptr()) != 0) throw py::error_already_set();
  }
  void end_object(py::object& /*object*/) {}

 private:
  // The views point into the parser's buffers, which outlive one decoding.
  const py::object& intern(std::string_view key) {
    auto [at, fresh] = keys_.try_emplace(key);
    if (fresh) at->second = string(key);
    return at->second;
  }

  std::unordered_map<std::string_view, py::object> keys_;
};

}  // namespace

py::object loads_to_python(std::string_view text, std::size_t capacity) {
  PythonBuilder builder;
  // The exact decoder's rare cases (integers beyond 64 bits) go through the
  // module's values.
  return json_detail::decode_with(text, capacity, builder, [](Json&& value) { return to_python(value); });
}

}  // namespace vardo::python
