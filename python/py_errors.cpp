// Python exceptions carried through the core, and the core's errors turned
// into Python exceptions.
#include "python/py_errors.hpp"

#include "codec/secret.hpp"

namespace vardo::python {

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

namespace {

// The Python exception type for an error of the core: the one a Python
// implementation of the module would have raised in its place.
PyObject* python_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::SessionKey:
    case ErrorKind::JsonOutOfRange: return PyExc_KeyError;
    case ErrorKind::MissingParameter: return PyExc_AttributeError;  // get.name on a request object
    case ErrorKind::Conversion:
    case ErrorKind::Decode: return PyExc_ValueError;  // json.JSONDecodeError is a ValueError too
    case ErrorKind::Argument:
    case ErrorKind::HostType:
    case ErrorKind::JsonType: return PyExc_TypeError;
    case ErrorKind::OutOfMemory: return PyExc_MemoryError;
    default: return platform().module_error.ptr();
  }
}

}  // namespace

py::object CallContext::exception_object(const std::exception_ptr& error) {
  auto make = [&](PyObject* type, const std::string& msg) { return call(type, text_of(scrub(msg))); };
  try {
    std::rethrow_exception(error);
  } catch (const PythonException& e) {
    return e.value();
  } catch (py::error_already_set& e) {
    if (e.trace() && PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) != 0) PyErr_Clear();
    return e.value();
  } catch (const std::exception& e) {
    const ErrorKind kind = classify(error);
    if (kind == ErrorKind::Panel) {
      // Raised by the core itself: still the host's own type when it has one.
      py::object panel_error = py::getattr(bindings_.public_, "PanelError", py::none());
      if (PyType_Check(panel_error.ptr())) return call(panel_error, text_of(scrub(e.what())));
    }
    if (kind == ErrorKind::OutOfMemory) return make(PyExc_MemoryError, "out of memory");
    return make(python_type(kind), e.what());
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    return make(platform().module_error.ptr(), "unknown error");
  }
}

void CallContext::raise_to_host(const std::exception_ptr& error) {
  raise_pending_interrupt();
  py::object value = exception_object(error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
  throw py::error_already_set();
}

}  // namespace vardo::python
