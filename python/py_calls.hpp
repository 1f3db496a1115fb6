// Calls into the interpreter from threads it may end. Once the interpreter is
// being finalized, a thread that would take the GIL back (after a callback's
// own wait, or at a switch between threads) is ended by CPython with a forced
// unwind (pthread_exit). Unwinding through the module would drop Python
// references without the GIL, and through the core's catch-alls, so such a
// thread is parked instead where it entered Python: it is a daemon thread of
// a process that is going away, and nothing it holds is released. Every
// catch-all of the module lets a ForcedUnwind through (`throw;`).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vardo::python {

namespace py = pybind11;

#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // no forced unwinds to see with other C++ runtimes
#endif

// The interpreter is being finalized: no thread but the finalizing one may
// run Python code again.
bool interpreter_finalizing();

// Parks the thread for good when its scope is left by the interpreter ending
// the thread: left neither by a return nor by a C++ exception, while the
// interpreter is being finalized. A handler cannot do it: catching the forced
// unwind inside another handler (the core asks the host while it handles an
// error) terminates the process. Declare it before anything that must not be
// unwound; call done() at the end of the scope.
class ParkIfEnded {
 public:
  ParkIfEnded() : exceptions_(std::uncaught_exceptions()) {}
  ParkIfEnded(const ParkIfEnded&) = delete;
  ParkIfEnded& operator=(const ParkIfEnded&) = delete;
  ParkIfEnded(ParkIfEnded&&) = delete;
  ParkIfEnded& operator=(ParkIfEnded&&) = delete;
  ~ParkIfEnded();
  void done() { done_ = true; }

 private:
  int exceptions_;
  bool done_ = false;
};

// Runs `raw`, a call into Python made of C API calls only: no object with a
// destructor may live in it, so that a thread ended inside it is parked here
// with nothing unwound.
template <class F>
auto into_python(F&& raw) -> decltype(raw()) {
  ParkIfEnded guard;
  auto result = std::forward<F>(raw)();
  guard.done();
  return result;
}

// callable(*args, **kwargs) and self.name(*args, **kwargs) through
// into_python; kwargs may be null. A Python exception becomes
// py::error_already_set.
py::object call_with(py::handle callable, const py::tuple& args, py::handle kwargs = {});
py::object call_method_with(py::handle self, const char* name, const py::tuple& args, py::handle kwargs = {});

template <class... Args>
py::object call(py::handle callable, Args&&... args) {
  return call_with(callable, py::make_tuple(std::forward<Args>(args)...));
}

template <class... Args>
py::object call_method(py::handle self, const char* name, Args&&... args) {
  return call_method_with(self, name, py::make_tuple(std::forward<Args>(args)...));
}

// list(iterable): iterating may run Python code, so it is done in one call.
py::object listed(py::handle iterable);

}  // namespace vardo::python
