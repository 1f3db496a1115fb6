/*
 * Builds the services once from the settings and hands out Host values that point at them, so this
 * object must outlive each Host taken from it.
 */
#include "hosts/common/native_host.hpp"

namespace vardo::native {

NativeHost::NativeHost(Settings settings, std::ostream& out)
    : settings_(std::move(settings)),
      public_(std::make_unique<NativePublic>(settings_)),
      os_(std::make_unique<NativeOs>(settings_, out)) {}

Host NativeHost::host(Session* session) const {
  Host h;
  h.public_ = public_.get();
  h.os = os_.get();
  h.files = os_.get();
  h.plugin = plugin_ != nullptr ? plugin_ : noop_plugin_.get();
  h.session = session;
  h.cache = cache_;
  h.cloud.api = settings_.cloud_api;
  return h;
}

}  // namespace vardo::native
