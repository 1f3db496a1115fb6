// The module `panelAuth` as the host panel's Python runtime loads it: import
// binds the host's modules, and the class `panelAuth` offers every operation
// of the registry with the host's calling conventions (positional or keyword
// arguments, request objects read by attribute, results as Python values,
// failures as Python exceptions).
#include <pybind11/pybind11.h>

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "class/panelAuth.hpp"
#include "python/py_adapters.hpp"

namespace vardo::python {

namespace {

using namespace pybind11::literals;

// The class holds no state: every call builds its services afresh.
struct Object {};

// Borrowed: the module object lives as long as the interpreter.
py::handle g_module;

// The host's bindings are read at call time, as module globals would be, so
// that a host (or a test) may rebind them after import.
Bindings current_bindings() {
  auto bound = [](const char* name) { return py::getattr(g_module, name, py::none()); };
  return Bindings{bound("public"), bound("Plugin"), bound("session"), bound("cache")};
}

// VARDO_CLOUD in the environment wins, so one variable points every front of
// the panel at a sandbox; then the module attribute; then the fixed default.
std::string cloud_api_root() {
  py::object from_env = call_method(platform().environ, "get", "VARDO_CLOUD");
  if (PyUnicode_Check(from_env.ptr()) && PyUnicode_GetLength(from_env.ptr()) > 0) return from_env.cast<std::string>();
  py::object from_module = py::getattr(g_module, "CLOUD_API_ROOT", py::none());
  if (PyUnicode_Check(from_module.ptr()) && PyUnicode_GetLength(from_module.ptr()) > 0)
    return from_module.cast<std::string>();
  return kDefaultCloudApiRoot;
}

// Runs one operation on a fresh set of services and hands its result (or its
// failure) to the host. A thread the interpreter ends in a call not made
// through into_python is parked by the guard before the handlers run; the
// context and the services live outside the try, so they are kept with it.
template <class Result, class Body>
Result with_services(Body&& body) {
  CallContext context(current_bindings());
  std::optional<PyHost> services;
  Result result{};
  try {
    ParkIfEnded guard;
    services.emplace(context, cloud_api_root());
    result = body(services->host());
    guard.done();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    context.raise_to_host(std::current_exception());
  }
  context.raise_pending_interrupt();
  return result;
}

template <class Body>
py::object run(Body&& body) {
  return to_python(with_services<Json>(std::forward<Body>(body)));
}

// A transport extends the caller's own dict: it runs on the map made from it
// (the registry's call() would work on a copy), and the fields it added (or
// changed) are written back, in the order the map holds them.
py::object call_transport(const OperationInfo& op, py::handle module, py::handle params) {
  return run([&](Host& host) -> Json {
    // A path with no JSON form fails inside the transport, which reports it
    // and answers null like any other failure.
    Json path = nullptr;
    try {
      path = to_json(module);
    } catch (const ConversionError&) {
    }
    // Transports never fail towards their caller: params that are no map go
    // to the core as they are, which answers them like a failed exchange.
    // There is nothing to extend in place.
    if (!PyDict_Check(params.ptr())) {
      std::vector<Arg> args;
      args.emplace_back(path);
      args.emplace_back(to_json(params));
      return call(host, op, args);
    }
    Json map = to_json(params);
    const Json before = map;
    Json answer = vardo::call_transport(host, op, path, map);
    for (const auto& [key, value] : map.items()) {
      auto was = before.find(key);
      if (was != before.end() && *was == value) continue;  // the caller's own object stays
      const py::object field = to_python(Json(key));
      const py::object item = to_python(value);
      if (into_python([&] { return PyObject_SetItem(params.ptr(), field.ptr(), item.ptr()); }) != 0)
        throw py::error_already_set();
    }
    return answer;
  });
}

// Like run(), for an operation that answers with a stored document: the
// Python objects are built straight from the document's text.
template <class Body>
py::object run_document(Body&& body) {
  auto document = with_services<DocumentResult>(std::forward<Body>(body));
  if (!document.text) return py::none();
  py::object value;
  try {
    value = loads_to_python(*document.text, document.text->capacity());
  } catch (const JsonDecodeError&) {
    value = py::none();  // the operation's answer for a file that does not decode
  }
  json_pool::keep_document_buffer(*document.text);  // for the next read of the file
  return value;
}

// The Python arguments as the operation's, read by their kinds.
py::object call_registry(const OperationInfo& op, const std::vector<py::object>& args) {
  if (op.document != nullptr) {
    return run_document([&](Host& host) {
      std::vector<Arg> converted;
      converted.emplace_back(to_get(args.at(0)));
      return call_document(host, op, converted);
    });
  }
  return run([&](Host& host) -> Json {
    std::vector<Arg> converted;
    const auto& arguments = op.arguments().arguments;
    for (std::size_t i = 0; i < arguments.size() && i < args.size(); ++i) {
      switch (arguments[i].kind) {
        case ArgumentShape::Kind::Request: converted.emplace_back(to_get(args[i])); break;
        case ArgumentShape::Kind::Flag: converted.emplace_back(Json(truth_of(args[i]))); break;
        case ArgumentShape::Kind::Value:
        case ArgumentShape::Kind::Fields: converted.emplace_back(to_json(args[i])); break;
      }
    }
    return call(host, op, converted);
  });
}

// Defines the method with the keywords of its `N` arguments, each with its
// default (false) where it may be left out.
template <std::size_t N, class F, class... Keywords>
void define_with_keywords(py::class_<Object>& cls, const char* name, const char* doc, F f,
                          std::span<const ArgumentShape> arguments, Keywords... keywords) {
  if constexpr (sizeof...(Keywords) == N) {
    cls.def(name, std::move(f), keywords..., doc);
  } else {
    const ArgumentShape& next = arguments[sizeof...(Keywords)];
    if (next.optional) {
      define_with_keywords<N>(cls, name, doc, std::move(f), arguments, keywords..., py::arg_v(next.name, false));
    } else {
      define_with_keywords<N>(cls, name, doc, std::move(f), arguments, keywords..., py::arg(next.name));
    }
  }
}

void define(py::class_<Object>& cls, const OperationInfo& op) {
  const std::string name(op.name);
  // The help line, and for a (get) operation the request parameters it reads
  // as the command's help writes them. Kept for the life of the process: the
  // docstring points into it.
  static std::deque<std::string> docs;
  std::string& text = docs.emplace_back(op.summary);
  if (!op.parameters.empty()) text += "\n\nRequest parameters of get: " + std::string(op.parameters);
  const char* doc = text.c_str();
  const OperationInfo* row = &op;  // the registry's rows live as long as the program
  const auto arguments = op.arguments().arguments;
  if (!arguments.empty() && arguments.back().kind == ArgumentShape::Kind::Fields) {
    // A parameter map the caller passes is extended in place.
    define_with_keywords<2>(
        cls, name.c_str(), doc,
        [row](const Object&, const py::object& module, const py::object& params) {
          return call_transport(*row, module, params);
        },
        arguments);
    return;
  }
  switch (arguments.size()) {
    case 0:
      define_with_keywords<0>(
          cls, name.c_str(), doc, [row](const Object&) { return call_registry(*row, {}); }, arguments);
      break;
    case 1:
      // An argument that is never read is accepted whatever the host passes.
      define_with_keywords<1>(
          cls, name.c_str(), doc,
          [row](const Object&, py::object argument) {
            return call_registry(*row, {row->reads_argument ? std::move(argument) : py::none()});
          },
          arguments);
      break;
    case 2:
      define_with_keywords<2>(
          cls, name.c_str(), doc,
          [row](const Object&, py::object first, py::object second) {
            return call_registry(*row, {std::move(first), std::move(second)});
          },
          arguments);
      break;
    default: throw py::import_error("panelAuth: operation '" + name + "' takes more arguments than are bound");
  }
}

// A required host module; its absence fails the import with the reason.
py::module_ require(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& e) {
    const std::string reason = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>() + ": " +
                               py::str(e.value()).cast<std::string>();
    throw py::import_error(std::string("panelAuth needs the host module '") + name + "' (" + reason + ")");
  }
}

}  // namespace

}  // namespace vardo::python

PYBIND11_MODULE(panelAuth, m) {
  namespace py = pybind11;
  using namespace vardo::python;
  m.doc() =
      "The Vardo panel's commerce client. Import binds the host modules `public` and `pluginAuth.Plugin` "
      "(required) and `VardoPanel.session` / `VardoPanel.cache` (optional). The cloud API root is the "
      "environment variable VARDO_CLOUD when set, else the attribute CLOUD_API_ROOT, read at every call.";

  // The host's order: public, the platform facilities, then Plugin. A failure
  // in any of them fails the import.
  m.attr("public") = require("public");
  auto module_error =
      py::reinterpret_steal<py::object>(PyErr_NewException("panelAuth.ModuleError", PyExc_Exception, nullptr));
  if (!module_error) throw py::error_already_set();
  init_platform(module_error);
  m.attr("ModuleError") = module_error;
  py::module_ plugin_auth = require("pluginAuth");
  if (!py::hasattr(plugin_auth, "Plugin")) throw py::import_error("cannot import name 'Plugin' from 'pluginAuth'");
  m.attr("Plugin") = plugin_auth.attr("Plugin");

  // The panel's main module is optional: without it (or without one of the
  // two) the name stays unbound and the operations that need it fail then.
  try {
    py::module_ panel = py::module_::import("VardoPanel");
    if (py::hasattr(panel, "session")) m.attr("session") = panel.attr("session");
    if (py::hasattr(panel, "cache")) m.attr("cache") = panel.attr("cache");
  } catch (py::error_already_set&) {
  }

  m.attr("CLOUD_API_ROOT") = vardo::kDefaultCloudApiRoot;
  g_module = m;

  // Final: operations call one another inside the core, so an override in a
  // Python subclass would be bypassed by the other operations.
  py::class_<Object> cls(m, "panelAuth", "The store, order, coupon, suite and unbinding operations.", py::is_final());
  cls.def(py::init<>());
  // The class constants under the names Python gives `__name` inside the class.
  cls.attr("_panelAuth__product_list_path") = vardo::panelAuth::_product_list_path;
  cls.attr("_panelAuth__product_bay_path") = vardo::panelAuth::_product_bay_path;
  cls.attr("_panelAuth__product_id") = vardo::panelAuth::_product_id;
  for (const vardo::OperationInfo& op : vardo::operations()) {
    if (op.fronts.python) define(cls, op);
  }
}
