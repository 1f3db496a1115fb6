#include "python/host_adapter.hpp"

#include <new>
#include <string_view>
#include <unordered_map>

#include "codec/secret.hpp"

namespace vardo::python {

namespace {

constexpr int kMaxDepth = 200;

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// A str as UTF-8, or nothing for a str holding lone surrogates.
std::optional<std::string> utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Text for the host: bytes that are not UTF-8 survive as surrogate escapes
// rather than failing the call.
py::str text_of(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object made(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// The truth of a host value; a __bool__ that raises is the host's error.
bool truth_of(py::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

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
    for (py::handle pair : value.attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(pair);
      object[key_of(entry[0])] = to_json_at(entry[1], depth + 1);
    }
    return object;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    Json array = Json::array();
    py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    // Indexing each time: a list may be changed by the conversion's own calls.
    for (std::size_t i = 0; i < items.size(); ++i) {
      py::object item = items[i];
      array.push_back(to_json_at(item, depth + 1));
    }
    return array;
  }
  throw ConversionError("a value of type " + type_name(value) + " has no JSON form");
}

// A host answer that must be text.
std::string required_text(py::handle value, const char* what) {
  if (PyUnicode_Check(value.ptr())) {
    if (auto text = utf8_of(value)) return *text;
  }
  throw HostTypeError(std::string(what) + " gave a " + type_name(value) + ", not text");
}

// A host answer used only as text: str() of whatever came.
std::string as_text(py::handle value) {
  py::str text = py::str(value);
  return utf8_of(text).value_or(std::string());
}

}  // namespace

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
  const int mapping = PyDict_Check(get.ptr()) ? 1 : PyObject_IsInstance(get.ptr(), platform().mapping.ptr());
  if (mapping < 0) throw py::error_already_set();
  py::object attributes = py::getattr(get, "__dict__", py::none());
  const bool has_attributes = PyDict_Check(attributes.ptr());
  if (mapping == 0 && !has_attributes)
    throw ArgumentError("request parameters must be a mapping or an object with attributes, not a " + type_name(get));
  Get result = Get::empty();
  auto add = [&](py::handle name, py::handle value) {
    if (!PyUnicode_Check(name.ptr())) return;  // not a parameter name
    if (auto key = utf8_of(name)) result.set(*key, as_text(value));
  };
  if (mapping == 1) {
    for (py::handle pair : get.attr("items")()) {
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

// ---- CallContext ----

void CallContext::rethrow_python(py::error_already_set& e, const char* what) {
  py::object value = e.value();
  // The traceback travels apart from a fetched exception; joined again, the
  // host sees where its callback failed when the exception comes back.
  if (e.trace() && PyException_SetTraceback(value.ptr(), e.trace().ptr()) != 0) PyErr_Clear();
  const int ordinary = PyObject_IsInstance(value.ptr(), PyExc_Exception);
  if (ordinary < 0) PyErr_Clear();  // undecided: it reaches the host like an interrupt
  if (ordinary != 1) interrupt_ = value;
  throw PythonCallError(std::string(what) + ": " + e.what(), value);
}

void CallContext::raise_pending_interrupt() {
  if (!interrupt_) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt_.ptr())), interrupt_.ptr());
  throw py::error_already_set();
}

void CallContext::remember_secret(const std::string& secret) {
  if (secret.empty()) return;
  for (const auto& known : secrets_)
    if (known == secret) return;
  secrets_.push_back(secret);
}

std::string CallContext::scrub(std::string text) const {
  for (const auto& secret : secrets_) text = mask_secret(std::move(text), secret);
  return text;
}

py::object CallContext::exception_object(std::exception_ptr error) {
  auto make = [&](PyObject* type, const std::string& msg) {
    return py::reinterpret_borrow<py::object>(type)(text_of(scrub(msg)));
  };
  try {
    std::rethrow_exception(error);
  } catch (const PythonException& e) {
    return e.value();
  } catch (py::error_already_set& e) {
    if (e.trace() && PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) != 0) PyErr_Clear();
    return e.value();
  } catch (const PanelError& e) {
    // Raised by the core itself: still the host's own type when it has one.
    py::object panel_error = py::getattr(bindings_.public_, "PanelError", py::none());
    if (PyType_Check(panel_error.ptr())) return panel_error(text_of(scrub(e.what())));
    return make(platform().module_error.ptr(), e.what());
  } catch (const SessionKeyError& e) {
    return make(PyExc_KeyError, e.what());
  } catch (const MissingParameter& e) {
    return make(PyExc_AttributeError, e.what());
  } catch (const ConversionError& e) {
    return make(PyExc_ValueError, e.what());
  } catch (const ArgumentError& e) {
    return make(PyExc_TypeError, e.what());
  } catch (const HostTypeError& e) {
    return make(PyExc_TypeError, e.what());
  } catch (const ModuleError& e) {
    return make(platform().module_error.ptr(), e.what());
  } catch (const JsonDecodeError& e) {
    return make(PyExc_ValueError, e.what());  // json.JSONDecodeError is a ValueError too
  } catch (const Json::out_of_range& e) {
    return make(PyExc_KeyError, e.what());
  } catch (const Json::type_error& e) {
    return make(PyExc_TypeError, e.what());
  } catch (const std::bad_alloc&) {
    return make(PyExc_MemoryError, "out of memory");
  } catch (const std::exception& e) {
    return make(platform().module_error.ptr(), e.what());
  } catch (...) {
    return make(platform().module_error.ptr(), "unknown error");
  }
}

void CallContext::raise_to_host(std::exception_ptr error) {
  raise_pending_interrupt();
  py::object value = exception_object(error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
  throw py::error_already_set();
}

// ---- public ----

std::string PyPublic::httpPost(const std::string& url, const Json& data) {
  if (data.is_object()) {
    auto key = data.find("access_key");
    if (key != data.end() && key->is_string()) c_.remember_secret(key->get<std::string>());
  }
  py::object body;
  try {
    body = c_.guarded("public.httpPost", [&] { return public_.attr("httpPost")(text_of(url), to_python(data)); });
  } catch (PythonCallError& e) {
    throw PythonHttpError(c_.scrub(e.what()), e.value());
  }
  if (PyUnicode_Check(body.ptr())) {
    if (auto text = utf8_of(body)) return *text;
  }
  if (PyBytes_Check(body.ptr())) return body.cast<std::string>();
  throw HttpError("public.httpPost gave a " + type_name(body) + ", not the answer text");
}

Json PyPublic::returnMsg(bool status, const std::string& msg) {
  return to_json(c_.guarded("public.returnMsg", [&] { return public_.attr("returnMsg")(status, text_of(msg)); }));
}

std::optional<std::string> PyPublic::readFile(const std::string& path) {
  py::object text = c_.guarded("public.readFile", [&] { return public_.attr("readFile")(text_of(path)); });
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The one copy of a file's text, with room for the JSON decoder's padding
  // so that it is decoded where it lies.
  std::string copy;
  copy.reserve(static_cast<std::size_t>(size) + kJsonPadding);
  copy.assign(data, static_cast<std::size_t>(size));
  return copy;
}

void PyPublic::writeFile(const std::string& path, const std::string& text) {
  c_.guarded("public.writeFile", [&] { return public_.attr("writeFile")(text_of(path), text_of(text)); });
}

std::string PyPublic::get_panel_path() {
  return required_text(c_.guarded("public.get_panel_path", [&] { return public_.attr("get_panel_path")(); }),
                       "public.get_panel_path()");
}

std::string PyPublic::GetConfigValue(const std::string& key) {
  return required_text(
      c_.guarded("public.GetConfigValue", [&] { return public_.attr("GetConfigValue")(text_of(key)); }),
      "public.GetConfigValue()");
}

std::string PyPublic::format_date(const Json& times) {
  using namespace pybind11::literals;
  return required_text(
      c_.guarded("public.format_date", [&] { return public_.attr("format_date")("times"_a = to_python(times)); }),
      "public.format_date()");
}

std::string PyPublic::get_error_info() {
  auto ask = [&] {
    py::object info = c_.guarded("public.get_error_info", [&] { return public_.attr("get_error_info")(); });
    return c_.scrub(as_text(info));
  };
  // The host describes "the error being handled": make the C++ exception in
  // flight the one Python sees as handled while it asks.
  std::exception_ptr current = std::current_exception();
  if (!current) return ask();
  py::object handled = c_.exception_object(current);
  PyObject* saved_type = nullptr;
  PyObject* saved_value = nullptr;
  PyObject* saved_trace = nullptr;
  PyErr_GetExcInfo(&saved_type, &saved_value, &saved_trace);
  PyObject* trace = PyException_GetTraceback(handled.ptr());  // new reference or null
  PyErr_SetExcInfo(py::type::handle_of(handled).inc_ref().ptr(), handled.inc_ref().ptr(), trace);
  struct Restore {
    PyObject *saved_t, *saved_v, *saved_tb;
    ~Restore() { PyErr_SetExcInfo(saved_t, saved_v, saved_tb); }  // takes the saved references back
  } restore{saved_type, saved_value, saved_trace};
  return ask();
}

std::string PyPublic::version() {
  return as_text(c_.guarded("public.version", [&] { return public_.attr("version")(); }));
}

void PyPublic::raise_PanelError(const std::string& msg) {
  const std::string text = c_.scrub(msg);
  py::object error = c_.guarded("public.PanelError", [&] { return public_.attr("PanelError")(text_of(text)); });
  throw PythonPanelError(text, error);
}

// ---- the platform ----

bool PyOs::exists(const std::string& path) {
  py::object found =
      c_.guarded("os.path.exists", [&] { return py::bool_(truth_of(platform().path_exists(text_of(path)))); });
  return found.ptr() == Py_True;
}

double PyOs::now() {
  return c_.guarded("time.time", [&] { return platform().time(); }).cast<double>();
}

void PyOs::print(std::string_view line) {
  c_.guarded("print", [&] { return platform().print(text_of(c_.scrub(std::string(line)))); });
}

// ---- session, cache, Plugin ----

bool PySession::contains(const std::string& key) {
  py::object found = c_.guarded("key in session", [&] {
    int rc = PySequence_Contains(session_.ptr(), text_of(key).ptr());
    if (rc < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(PyBool_FromLong(rc));
  });
  return found.ptr() == Py_True;
}

std::optional<Json> PySession::get(const std::string& key) {
  std::optional<Json> found;
  c_.guarded("session.get", [&] {
    py::object value = session_.attr("get")(text_of(key));
    if (value.is_none()) return value;
    try {
      found = to_json(value);
    } catch (const ConversionError&) {
      found = truth_of(value);  // the core reads a flag's truth only
    }
    return value;
  });
  return found;
}

void PySession::set(const std::string& key, const Json& value) {
  c_.guarded("session[key] = value", [&] {
    if (PyObject_SetItem(session_.ptr(), text_of(key).ptr(), to_python(value).ptr()) != 0)
      throw py::error_already_set();
    return py::none();
  });
}

void PySession::remove(const std::string& key) {
  try {
    c_.guarded("del session[key]", [&] {
      if (PyObject_DelItem(session_.ptr(), text_of(key).ptr()) != 0) throw py::error_already_set();
      return py::none();
    });
  } catch (PythonCallError& e) {
    const int missing = PyObject_IsInstance(e.value().ptr(), PyExc_KeyError);
    if (missing < 0) PyErr_Clear();
    if (missing == 1) throw PythonSessionKeyError(e.what(), e.value());
    throw;
  }
}

Json PyCache::get(const std::string& key) {
  py::object value = c_.guarded("cache.get", [&] { return cache_.attr("get")(text_of(key)); });
  try {
    return to_json(value);
  } catch (const ConversionError&) {
    return as_text(value);  // the core only tests it and uses it as a key
  }
}

void PyCache::remove(const std::string& key) {
  c_.guarded("cache.delete", [&] { return cache_.attr("delete")(text_of(key)); });
}

void PyCache::set(const std::string& key, const Json& value) {
  c_.guarded("cache.set", [&] { return cache_.attr("set")(text_of(key), to_python(value)); });
}

// The host refreshes its own record of purchased plugins; what it returns is
// not the module's to read.
Json PyPlugin::get_plugin_list(bool construct_arg, bool arg) {
  c_.guarded("Plugin.get_plugin_list", [&] { return class_(construct_arg).attr("get_plugin_list")(arg); });
  return nullptr;
}

// ---- PyHost ----

PyHost::PyHost(CallContext& context, std::string cloud_api_root)
    : public_(context), os_(context), plugin_(context, context.bindings().plugin_class) {
  if (!context.bindings().session.is_none()) session_.emplace(context, context.bindings().session);
  if (!context.bindings().cache.is_none()) cache_.emplace(context, context.bindings().cache);
  host_.public_ = &public_;
  host_.os = &os_;
  host_.plugin = &plugin_;
  host_.session = session_ ? &*session_ : nullptr;
  host_.cache = cache_ ? &*cache_ : nullptr;
  host_.cloud.api = std::move(cloud_api_root);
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
