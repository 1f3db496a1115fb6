#include "python/py_adapters.hpp"

#include <pybind11/eval.h>

#include <cstring>

#include "codec/json.hpp"

namespace vardo::python {

// ---- public ----

std::string PyPublic::httpPost(const std::string& url, const Json& data) {
  if (data.is_object()) {
    auto key = data.find("access_key");
    if (key != data.end() && key->is_string()) c_.remember_secret(key->get<std::string>());
  }
  py::object body;
  try {
    body =
        c_.guarded("public.httpPost", [&] { return call_method(public_, "httpPost", text_of(url), to_python(data)); });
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
  return to_json(
      c_.guarded("public.returnMsg", [&] { return call_method(public_, "returnMsg", status, text_of(msg)); }));
}

std::optional<std::string> PyPublic::readFile(const std::string& path) {
  py::object text = c_.guarded("public.readFile", [&] { return call_method(public_, "readFile", text_of(path)); });
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The one copy of a file's text, with room for the JSON decoder's padding
  // so that it is decoded where it lies; in the buffer of the last one when
  // the module gave it back.
  const auto length = static_cast<std::size_t>(size);
  std::string copy = json_pool::take_document_buffer(length, length + kJsonPadding);
  std::memcpy(copy.data(), data, length);
  return copy;
}

void PyPublic::writeFile(const std::string& path, const std::string& text) {
  c_.guarded("public.writeFile", [&] { return call_method(public_, "writeFile", text_of(path), text_of(text)); });
}

std::string PyPublic::get_panel_path() {
  return required_text(c_.guarded("public.get_panel_path", [&] { return call_method(public_, "get_panel_path"); }),
                       "public.get_panel_path()");
}

std::string PyPublic::GetConfigValue(const std::string& key) {
  return required_text(
      c_.guarded("public.GetConfigValue", [&] { return call_method(public_, "GetConfigValue", text_of(key)); }),
      "public.GetConfigValue()");
}

std::string PyPublic::format_date(const Json& times) {
  using namespace pybind11::literals;
  return required_text(c_.guarded("public.format_date",
                                  [&] {
                                    return call_method_with(public_, "format_date", py::tuple(),
                                                            py::dict("times"_a = to_python(times)));
                                  }),
                       "public.format_date()");
}

std::string PyPublic::get_error_info() {
  auto ask = [&] {
    py::object info = c_.guarded("public.get_error_info", [&] { return call_method(public_, "get_error_info"); });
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
  return as_text(c_.guarded("public.version", [&] { return call_method(public_, "version"); }));
}

void PyPublic::raise_PanelError(const std::string& msg) {
  const std::string text = c_.scrub(msg);
  py::object error = c_.guarded("public.PanelError", [&] { return call_method(public_, "PanelError", text_of(text)); });
  throw PythonPanelError(text, error);
}

// ---- the platform ----

bool PyOs::exists(const std::string& path) {
  py::object found =
      c_.guarded("os.path.exists", [&] { return py::bool_(truth_of(call(platform().path_exists, text_of(path)))); });
  return found.ptr() == Py_True;
}

// The host's `public` has no such call: the interpreter's os module makes
// the file aside, then links it into place (renames it on Windows, where a
// rename never replaces), so that no reader sees it half written.
constexpr const char* kCreateNew = R"(
def create_new(path, data):
    import os, tempfile
    folder, name = os.path.split(path)
    fd, temp = tempfile.mkstemp(prefix="." + name + ".tmp.", dir=folder or ".")
    moved = False
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, 0o644)
        if os.name == "nt":
            os.rename(temp, path)
            moved = True
        else:
            os.link(temp, path)
        return True
    except FileExistsError:
        return False
    finally:
        if not moved:
            os.unlink(temp)
)";

bool PyOs::create_new(const std::string& path, const std::string& text) {
  py::object made = c_.guarded("os.link", [&] {
    py::dict scope;
    py::exec(kCreateNew, scope);
    return scope["create_new"](text_of(path), py::bytes(text));
  });
  return made.ptr() == Py_True;
}

double PyOs::now() {
  return c_.guarded("time.time", [&] { return call(platform().time); }).cast<double>();
}

void PyOs::print(std::string_view line) {
  c_.guarded("print", [&] { return call(platform().print, text_of(c_.scrub(std::string(line)))); });
}

// ---- session, cache, Plugin ----

bool PySession::contains(const std::string& key) {
  py::object found = c_.guarded("key in session", [&] {
    const py::str name = text_of(key);
    const int rc = into_python([&] { return PySequence_Contains(session_.ptr(), name.ptr()); });
    if (rc < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(PyBool_FromLong(rc));
  });
  return found.ptr() == Py_True;
}

std::optional<Json> PySession::get(const std::string& key) {
  std::optional<Json> found;
  c_.guarded("session.get", [&] {
    py::object value = call_method(session_, "get", text_of(key));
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
    const py::str name = text_of(key);
    const py::object item = to_python(value);
    if (into_python([&] { return PyObject_SetItem(session_.ptr(), name.ptr(), item.ptr()); }) != 0)
      throw py::error_already_set();
    return py::none();
  });
}

void PySession::remove(const std::string& key) {
  try {
    c_.guarded("del session[key]", [&] {
      const py::str name = text_of(key);
      if (into_python([&] { return PyObject_DelItem(session_.ptr(), name.ptr()); }) != 0) throw py::error_already_set();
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
  py::object value = c_.guarded("cache.get", [&] { return call_method(cache_, "get", text_of(key)); });
  try {
    return to_json(value);
  } catch (const ConversionError&) {
    return as_text(value);  // the core only tests it and uses it as a key
  }
}

void PyCache::remove(const std::string& key) {
  c_.guarded("cache.delete", [&] { return call_method(cache_, "delete", text_of(key)); });
}

void PyCache::set(const std::string& key, const Json& value) {
  c_.guarded("cache.set", [&] { return call_method(cache_, "set", text_of(key), to_python(value)); });
}

// The host refreshes its own record of purchased plugins; what it returns is
// not the module's to read.
Json PyPlugin::get_plugin_list(bool construct_arg, bool arg) {
  c_.guarded("Plugin.get_plugin_list",
             [&] { return call_method(call(class_, construct_arg), "get_plugin_list", arg); });
  return nullptr;
}

// ---- PyHost ----

PyHost::PyHost(CallContext& context, std::string cloud_api_root)
    : public_(context), os_(context), plugin_(context, context.bindings().plugin_class) {
  if (!context.bindings().session.is_none()) session_.emplace(context, context.bindings().session);
  if (!context.bindings().cache.is_none()) cache_.emplace(context, context.bindings().cache);
  host_.public_ = &public_;
  host_.os = &os_;
  host_.files = &os_;
  host_.plugin = &plugin_;
  host_.session = session_ ? &*session_ : nullptr;
  host_.cache = cache_ ? &*cache_ : nullptr;
  host_.cloud.api = std::move(cloud_api_root);
}

}  // namespace vardo::python
