/*
 * Chooses a request's proxy from environment variables. proxy_from_env consults the no_proxy list
 * first and reads the proxy variables only when no entry names the host; the result records which
 * variable decided. no_proxy_matches splits the list at commas and lowers both sides, so the
 * comparison of each entry ignores case.
 */
#include "hosts/common/proxy_env.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include "codec/ascii.hpp"
#include "hosts/common/settings.hpp"

namespace vardo::native {
namespace {

// One no_proxy entry against a host.
bool entry_matches(std::string entry, const std::string& host) {
  if (entry == "*") return true;
  in_addr h4{};
  const bool host_v4 = inet_pton(AF_INET, host.c_str(), &h4) == 1;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    in_addr net{};
    if (!host_v4 || inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) != 1) return false;
    const int bits = std::atoi(entry.c_str() + slash + 1);
    if (bits < 0 || bits > 32) return false;
    const std::uint32_t m = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ntohl(h4.s_addr) & m) == (ntohl(net.s_addr) & m);
  }
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.size() > 2 && entry.front() == '[') entry = entry.substr(1, entry.size() - 2);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // Addresses match whole; names match their subdomains as well.
  return !host_v4 && host.find(':') == std::string::npos && host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string host) {
  host = ascii_lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string entry;
  std::istringstream in{std::string(list)};
  while (std::getline(in, entry, ',')) {
    entry.erase(0, entry.find_first_not_of(" \t"));
    // For an entry of blanks alone the search gives npos, and npos + 1 wraps to 0, a valid
    // position in the now empty string.
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry_matches(ascii_lower(entry), host)) return true;
  }
  return false;
}

ProxyChoice proxy_from_env(std::string_view scheme, std::string_view host) {
  ProxyChoice c;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const auto list = environment(name)) {
      if (no_proxy_matches(*list, std::string(host))) {
        c.bypass = name;
        return c;
      }
      // The first variable that is set decides: NO_PROXY is not read when no_proxy has a value,
      // even one that does not name the host.
      break;
    }
  }
  std::vector<const char*> names;
  if (scheme == "https") names = {"https_proxy", "HTTPS_PROXY"};
  // HTTP_PROXY in capitals is left out, as in libcurl, because under CGI a request's Proxy header
  // would set it.
  if (scheme == "http") names = {"http_proxy"};
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const char* name : names) {
    if (auto url = environment(name)) {
      c.url = std::move(*url);
      c.variable = name;
      return c;
    }
  }
  return c;
}

}  // namespace vardo::native
