// The host's plugin class (`pluginAuth.Plugin`).
#pragma once

#include "codec/json.hpp"

namespace vardo {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Plugin(construct_arg).get_plugin_list(arg); may throw.
  virtual Json get_plugin_list(bool construct_arg, bool arg) = 0;
};

}  // namespace vardo
