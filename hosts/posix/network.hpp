// Where a request goes and how its names are found: URL parts, the proxy
// that libcurl takes from the environment, and name resolution that ends by
// a deadline whatever the system's resolver does. Shared by the HTTP client
// and `panelauth doctor`, so that both take the same road.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/common/proxy_env.hpp"

namespace vardo::native {

struct Endpoint {
  std::string scheme, host, port;  // host without IPv6 brackets
  bool user_info = false;
};

// Scheme, host and port of a URL (the scheme's port when none is written, or
// `default_port` when given); nothing when it does not parse.
std::optional<Endpoint> parse_url(const std::string& url, const char* default_port = nullptr);

// "host:port", with brackets around an IPv6 address.
std::string host_port(const Endpoint& e);

// The proxy of `choice` as an endpoint (curl's default port 1080 when none
// is written); nothing when it does not parse.
std::optional<Endpoint> proxy_endpoint(const ProxyChoice& choice);

// The names this machine itself resolves to reach `url`: the proxy's, and
// the target's unless a proxy resolves it (an HTTP proxy, socks4a, socks5h).
// Addresses written as such are left out: they need no lookup. When
// `no_proxy_set` is given, it tells whether the environment names no proxy at
// all for the URL's scheme (then no client can take one from it).
std::vector<Endpoint> names_to_resolve(const std::string& url, bool* no_proxy_set = nullptr);

struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text() const;  // the address alone, without the port
};

class ResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The addresses of `host` (for `port`), found by the system's resolver but
// waited for only until `deadline`: a resolver that never answers costs the
// caller its time-out, not the resolver's. Lookups of one name are shared
// while they run, so a stuck resolver holds at most one thread per name; once
// a lookup has outlived one caller's deadline, later callers are refused at
// once until it ends. Answers are kept for a minute. Throws ResolveError with
// the reason.
std::vector<Address> resolve(const std::string& host, const std::string& port,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace vardo::native
