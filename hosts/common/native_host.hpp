// The native services bundled for a front: one object per process (or per
// configuration), from which each call takes a vardo::Host.
#pragma once

#include <iostream>
#include <memory>

#include "api/host.hpp"
#include "hosts/common/memory_store.hpp"
#include "hosts/common/native_public.hpp"
#include "hosts/common/plugins.hpp"
#include "hosts/common/settings.hpp"

namespace vardo::native {

class NativeHost {
 public:
  // `out` receives the module's output lines (standard error for the command
  // line, a log for the web front) and must outlive the host. Throws
  // std::runtime_error when the settings' CA file cannot be read.
  explicit NativeHost(Settings settings, std::ostream& out = std::cerr);

  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;

  // Services bound by default into every Host (each may be null: unbound).
  // The objects are the caller's and must outlive the calls that use them.
  void bind_session(Session* session) { session_ = session; }
  void bind_cache(Cache* cache) { cache_ = cache; }
  // Replaces the no-op plugin; null restores it.
  void install_plugin(Plugin* plugin) { plugin_ = plugin; }

  // The services for one call, with the bound session and cache.
  Host host() const { return host(session_); }
  // The same with this request's session (a browser's own, or null).
  Host host(Session* session) const;

  const Settings& settings() const { return settings_; }
  NativePublic& public_services() { return *public_; }
  NativeOs& os() { return *os_; }

 private:
  Settings settings_;
  std::unique_ptr<NativePublic> public_;
  std::unique_ptr<NativeOs> os_;
  std::unique_ptr<NoopPlugin> noop_plugin_ = std::make_unique<NoopPlugin>();
  Plugin* plugin_ = nullptr;
  Session* session_ = nullptr;
  Cache* cache_ = nullptr;
};

}  // namespace vardo::native
