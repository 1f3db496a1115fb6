// The host services of the Python panel, seen through the C++ interfaces of
// api/: every call goes to the Python objects that the module bound at import
// (`public`, `Plugin`, `session`, `cache`) or to the interpreter's own os,
// time and print. The GIL is held throughout: the core calls back into Python
// at nearly every step, so releasing it would only add churn.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "api/host.hpp"
#include "python/py_errors.hpp"

namespace vardo::python {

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

class PyOs : public Os, public FileCreation {
 public:
  explicit PyOs(CallContext& context) : c_(context) {}
  bool exists(const std::string& path) override;
  bool create_new(const std::string& path, const std::string& text) override;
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

}  // namespace vardo::python
