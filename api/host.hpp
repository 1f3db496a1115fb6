// What one call of the module runs against: the host services bound for this
// request. `session` and `cache` may be unbound (null).
#pragma once

#include "api/cache.hpp"
#include "api/cloud.hpp"
#include "api/plugin.hpp"
#include "api/public.hpp"
#include "api/session.hpp"

namespace vardo {

struct Host {
  Public* public_ = nullptr;      // required
  Os* os = nullptr;               // required
  Plugin* plugin = nullptr;       // required
  Session* session = nullptr;     // the requesting browser's session, or unbound
  Cache* cache = nullptr;         // the process cache, or unbound
  FileCreation* files = nullptr;  // or unbound: files made once are then written as any other
  CloudRoots cloud;
};

}  // namespace vardo
