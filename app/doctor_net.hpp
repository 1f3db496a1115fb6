// The network part of `panelauth doctor`, and helpers shared by its units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doctor.hpp"

namespace vardo::app {

// Checks of the path to each origin that serves the cloud roots (api,
// Plugin/, invite/, wpanel/, sale_suite/: one origin, as they share the API
// root) and the home site: proxy, name resolution, TCP connect, TLS handshake
// with the host's trust settings, the certificate, the clock. An origin's
// checks stop at the first that fails.
std::vector<DoctorCheck> network_checks(const native::Settings& settings);

// A JSON value as text: strings without quotes, null as nothing.
std::string text_of_json(const Json& v);

}  // namespace vardo::app
