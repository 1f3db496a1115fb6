// The host's plugin class natively: nothing unless a host installs a hook.
#pragma once

#include <functional>
#include <utility>

#include "api/plugin.hpp"

namespace vardo::native {

class NoopPlugin : public Plugin {
 public:
  Json get_plugin_list(bool /*construct_arg*/, bool /*arg*/) override { return nullptr; }
};

// Forwards to the host's function; what it throws reaches the module.
class HookPlugin : public Plugin {
 public:
  using Hook = std::function<Json(bool construct_arg, bool arg)>;
  explicit HookPlugin(Hook hook) : hook_(std::move(hook)) {}
  Json get_plugin_list(bool construct_arg, bool arg) override {
    return hook_ ? hook_(construct_arg, arg) : Json(nullptr);
  }

 private:
  Hook hook_;
};

}  // namespace vardo::native
