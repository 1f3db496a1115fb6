#include "python/py_calls.hpp"

#include <chrono>
#include <thread>

namespace vardo::python {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

ParkIfEnded::~ParkIfEnded() {
  if (done_ || std::uncaught_exceptions() != exceptions_ || !interpreter_finalizing()) return;
  // The process ends when the finalizing thread is done; until then this
  // thread must neither touch Python nor return into the module.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

py::object made_or_raise(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object call_with(py::handle callable, const py::tuple& args, py::handle kwargs) {
  return made_or_raise(into_python([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); }));
}

py::object call_method_with(py::handle self, const char* name, const py::tuple& args, py::handle kwargs) {
  return made_or_raise(into_python([&]() -> PyObject* {
    PyObject* method = PyObject_GetAttrString(self.ptr(), name);
    if (method == nullptr) return nullptr;
    PyObject* result = PyObject_Call(method, args.ptr(), kwargs.ptr());
    Py_DECREF(method);
    return result;
  }));
}

py::object listed(py::handle iterable) {
  return made_or_raise(into_python([&] { return PySequence_List(iterable.ptr()); }));
}

}  // namespace vardo::python
