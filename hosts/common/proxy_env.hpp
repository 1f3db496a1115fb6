// The proxy a request takes from the environment variables, the same on
// every platform. Portable: shared by the POSIX and the Windows host.
#pragma once

#include <string>
#include <string_view>

namespace vardo::native {

// The proxy that libcurl takes (and the Windows host takes too) from the environment for a URL of `scheme`
// and `host`: https_proxy/HTTPS_PROXY (http_proxy for http), then
// all_proxy/ALL_PROXY, unless no_proxy/NO_PROXY names the host.
struct ProxyChoice {
  std::string url;       // empty: a direct connection
  std::string variable;  // where `url` came from
  std::string bypass;    // the no_proxy variable that named the host, if any
};
ProxyChoice proxy_from_env(std::string_view scheme, std::string_view host);

// Whether a no_proxy list names `host`: "*", a domain (and its subdomains),
// an address, or an IPv4 range in CIDR form.
bool no_proxy_matches(std::string_view list, std::string host);

}  // namespace vardo::native
