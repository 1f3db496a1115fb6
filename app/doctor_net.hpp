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

// The proxy that libcurl takes from the environment for a URL of `scheme`
// and `host`: https_proxy/HTTPS_PROXY (http_proxy for http), then
// all_proxy/ALL_PROXY, unless no_proxy/NO_PROXY names the host.
struct ProxyChoice {
  std::string url;       // empty: a direct connection
  std::string variable;  // where `url` came from
  std::string bypass;    // the no_proxy variable that named the host, if any
};
ProxyChoice proxy_from_env(std::string_view scheme, std::string_view host);

// A JSON value as text: strings without quotes, null as nothing.
std::string text_of_json(const Json& v);

}  // namespace vardo::app
