// Python values and JSON values, each into the other; request objects.
#include "python/py_values.hpp"

#include <unordered_map>

#include "api/errors.hpp"

namespace vardo::python {

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::optional<std::string> utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

py::str text_of(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object made(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

bool truth_of(py::handle value) {
  const int truth = into_python([&] { return PyObject_IsTrue(value.ptr()); });
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

namespace {

constexpr int kMaxDepth = 200;

// A key as json.dumps writes it.
std::string key_of(py::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    if (auto text = utf8_of(key)) return *text;
    throw ConversionError("a dict key is not valid Unicode text");
  }
  if (key.is_none()) return "null";
  if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
  // The plain int and float forms, as json.dumps writes them for subclasses too.
  if (PyLong_Check(key.ptr())) return py::str(made(PyNumber_Long(key.ptr()))).cast<std::string>();
  if (PyFloat_Check(key.ptr())) return py::str(made(PyFloat_Type.tp_repr(key.ptr()))).cast<std::string>();
  throw ConversionError("a dict key of type " + type_name(key) + " has no JSON form");
}

Json to_json_at(py::handle value, int depth) {
  if (depth > kMaxDepth) throw ConversionError("a value nested deeper than 200 levels (or holding itself)");
  PyObject* p = value.ptr();
  if (value.is_none()) return nullptr;
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) {
      if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<std::int64_t>(small);
    }
    if (overflow > 0) {
      unsigned long long big = PyLong_AsUnsignedLongLong(p);
      if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<std::uint64_t>(big);
      PyErr_Clear();
    }
    // Beyond 64 bits: exactly, by its digits (int.__str__ of the value itself,
    // whatever a subclass's own __str__ says).
    return big_integer(py::str(made(PyLong_Type.tp_str(p))).cast<std::string>());
  }
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) {
    if (auto text = utf8_of(value)) return *text;
    throw ConversionError("a str holds characters that are not valid Unicode");
  }
  if (PyDict_CheckExact(p)) {
    Json object = Json::object();
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(p, &at, &key, &item)) object[key_of(key)] = to_json_at(item, depth + 1);
    return object;
  }
  if (PyDict_Check(p)) {
    // A subclass keeps its own order (an OrderedDict after move_to_end, say).
    Json object = Json::object();
    for (py::handle pair : listed(call_method(value, "items"))) {
      auto entry = py::reinterpret_borrow<py::tuple>(pair);
      object[key_of(entry[0])] = to_json_at(entry[1], depth + 1);
    }
    return object;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    Json array = Json::array();
    // Indexing each time: a list may be changed by the conversion's own calls.
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t size = into_python([&] { return PySequence_Size(p); });
      if (size < 0) throw py::error_already_set();
      if (i >= size) break;
      py::object item = made(into_python([&] { return PySequence_GetItem(p, i); }));
      array.push_back(to_json_at(item, depth + 1));
    }
    return array;
  }
  throw ConversionError("a value of type " + type_name(value) + " has no JSON form");
}

}  // namespace

std::string required_text(py::handle value, const char* what) {
  if (PyUnicode_Check(value.ptr())) {
    if (auto text = utf8_of(value)) return *text;
  }
  throw HostTypeError(std::string(what) + " gave a " + type_name(value) + ", not text");
}

std::string as_text(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return utf8_of(value).value_or(std::string());  // a str subclass as it is
  const py::object text = made(into_python([&] { return PyObject_Str(value.ptr()); }));
  return utf8_of(text).value_or(std::string());
}

Json to_json(py::handle value) { return to_json_at(value, 0); }

namespace {

// Object keys repeat across the records of a list (a catalogue has thousands
// of records with the same few keys): each distinct key becomes one str, as
// json.loads does, which spares most of the conversion's allocations.
class ToPython {
 public:
  py::object convert(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null: return py::none();
      case Json::value_t::boolean: return py::bool_(value.get<bool>());
      case Json::value_t::number_integer: return made(PyLong_FromLongLong(value.get<std::int64_t>()));
      case Json::value_t::number_unsigned: return made(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
      case Json::value_t::number_float: return made(PyFloat_FromDouble(value.get<double>()));
      case Json::value_t::string: return text_of(value.get_ref<const std::string&>());
      case Json::value_t::object: {
        py::object object = made(PyDict_New());
        for (auto it = value.begin(); it != value.end(); ++it) {
          py::object item = convert(it.value());
          if (PyDict_SetItem(object.ptr(), key(it.key()).ptr(), item.ptr()) != 0) throw py::error_already_set();
        }
        return object;
      }
      case Json::value_t::array: {
        py::object array = made(PyList_New(static_cast<Py_ssize_t>(value.size())));
        Py_ssize_t i = 0;
        for (const Json& item : value) PyList_SET_ITEM(array.ptr(), i++, convert(item).release().ptr());
        return array;
      }
      case Json::value_t::binary: {
        if (is_big_integer(value)) {
          const std::string digits(big_integer_digits(value));
          return made(PyLong_FromString(digits.c_str(), nullptr, 10));
        }
        const auto& bytes = value.get_binary();
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      case Json::value_t::discarded: break;
    }
    return py::none();
  }

 private:
  // The views point into the value being converted, which outlives this.
  const py::object& key(const std::string& text) {
    auto [at, fresh] = keys_.try_emplace(text);
    if (fresh) at->second = text_of(text);
    return at->second;
  }

  std::unordered_map<std::string_view, py::object> keys_;
};

}  // namespace

py::object to_python(const Json& value) { return ToPython().convert(value); }

Get to_get(py::handle get) {
  if (get.is_none()) return Get::none();
  // Web layers hand over plain objects or dicts with attribute access (whose
  // parameters are the items and whose __dict__ is empty); both are read.
  const int mapping = PyDict_Check(get.ptr())
                          ? 1
                          : into_python([&] { return PyObject_IsInstance(get.ptr(), platform().mapping.ptr()); });
  if (mapping < 0) throw py::error_already_set();
  PyObject* found = into_python([&] { return PyObject_GetAttrString(get.ptr(), "__dict__"); });
  if (found == nullptr) PyErr_Clear();
  const auto attributes = py::reinterpret_steal<py::object>(found);
  const bool has_attributes = attributes && PyDict_Check(attributes.ptr());
  if (mapping == 0 && !has_attributes)
    throw ArgumentError("request parameters must be a mapping or an object with attributes, not a " + type_name(get));
  Get result = Get::empty();
  auto add = [&](py::handle name, py::handle value) {
    if (!PyUnicode_Check(name.ptr())) return;  // not a parameter name
    if (auto key = utf8_of(name)) result.set(*key, as_text(value));
  };
  if (mapping == 1) {
    for (py::handle pair : listed(call_method(get, "items"))) {
      py::tuple entry(py::reinterpret_borrow<py::object>(pair));
      if (entry.size() != 2) throw ArgumentError("the items of request parameters must be pairs");
      py::object name = entry[0];
      py::object value = entry[1];
      add(name, value);
    }
  }
  // After the items: attribute access finds an instance attribute first.
  if (has_attributes)
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(attributes)) add(name, value);
  return result;
}

// ---- Platform ----

namespace {
Platform* g_platform = nullptr;
}

Platform& platform() { return *g_platform; }

void init_platform(py::object module_error) {
  if (g_platform != nullptr) return;
  auto* p = new Platform;  // deliberately never freed: see the header
  p->path_exists = py::module_::import("os.path").attr("exists");
  p->time = py::module_::import("time").attr("time");
  p->print = py::module_::import("builtins").attr("print");
  p->environ = py::module_::import("os").attr("environ");
  p->mapping = py::module_::import("collections.abc").attr("Mapping");
  p->module_error = std::move(module_error);
  g_platform = p;
}

}  // namespace vardo::python
