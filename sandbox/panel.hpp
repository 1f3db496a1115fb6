// A panel folder that talks to a running sandbox: what the demo, `serve
// --sandbox` and the tests all set up the same way.
#pragma once

#include <filesystem>

#include "hosts/common/settings.hpp"
#include "sandbox/sandbox.hpp"

namespace vardo::sandbox {

// Points `settings` at `cloud` for the panel folder `panel` (also the work
// folder): the sandbox's API root, home site and CA file. The other fields
// (time-outs, version, ...) are kept.
void point_at(native::Settings& settings, const Sandbox& cloud, const std::filesystem::path& panel);

// The default settings, pointed at `cloud` for `panel`.
native::Settings panel_settings(const Sandbox& cloud, const std::filesystem::path& panel);

// Writes the sandbox's demo account as the panel's account record
// (data/userInfo.json, readable by the owner only), as the host does at login.
void log_in_panel(const Sandbox& cloud, const std::filesystem::path& panel);

}  // namespace vardo::sandbox
