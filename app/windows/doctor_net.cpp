// doctor's network checks on Windows: the address, the proxy, name
// resolution and a TCP connection per origin. TLS and the cloud's answer are
// judged by the identity check, which is a real request through the host.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <memory>

#include "app/doctor_net.hpp"
#include "host/native/proxy_env.hpp"
#include "host/windows/wide.hpp"

namespace vardo::app {
namespace {

using Clock = std::chrono::steady_clock;

// A value from origin_of has a host and a port that are not empty. The host is without the
// brackets of an IPv6 literal, and the port stays text because getaddrinfo takes it that way.
struct Origin {
  std::string scheme, host, port;
};

// scheme://[user@]host[:port]/...; nothing when that is not its form.
std::optional<Origin> origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  Origin o;
  o.scheme = url.substr(0, scheme_end);
  std::string authority = url.substr(scheme_end + 3);
  // Without a path, query or fragment find_first_of gives npos, and erase throws for a position
  // past the end; the min turns that into erasing nothing.
  authority.erase(std::min(authority.find_first_of("/?#"), authority.size()));
  // The last @ ends the user part, so user:pw@host:8443 leaves host:8443 and the user part's colon
  // is not taken for the port's.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 address. In [::1]:8443 the last colon comes after
  // the bracket and starts the port; in [::1] it comes before it, and the scheme's default
  // applies.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    o.port = authority.substr(colon + 1);
    authority.erase(colon);
  } else {
    o.port = o.scheme == "https" ? "443" : "80";
  }
  if (authority.size() > 2 && authority.front() == '[') authority = authority.substr(1, authority.size() - 2);
  o.host = authority;
  // An authority of ":8443" has no host and one of "host:" has no port; both give nothing.
  if (o.host.empty() || o.port.empty()) return std::nullopt;
  return o;
}

std::string address_text(const sockaddr* address, std::size_t length) {
  char text[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address as digits without a reverse lookup, so this neither waits
  // for DNS nor depends on it.
  if (::getnameinfo(address, static_cast<socklen_t>(length), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return text;
}

// Empty when a TCP connection to the address opens within the time-out.
std::string tcp_connect(const addrinfo* a, std::chrono::milliseconds timeout) {
  const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return native::windows::error_text(static_cast<DWORD>(::WSAGetLastError()));
  // A blocking connect would wait for as long as the system likes. This way connect returns at
  // once and the select below bounds the wait.
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  std::string reason;
  // WSAEWOULDBLOCK is the normal answer here and means the connection is under way; any other
  // error is final.
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
    reason = native::windows::error_text(static_cast<DWORD>(::WSAGetLastError()));
  } else {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    // Winsock reports a failed non-blocking connect in the exception set, not the writable one.
    // Watching only the writable set would turn a refused connection into a time-out.
    FD_SET(s, &failed);
    // Whole seconds and the rest in microseconds: 2500 ms becomes 2 and 500000.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == 0) reason = "no answer within " + std::to_string(timeout.count()) + " ms";
    // A time-out leaves both sets empty, so its text stands. For a failed connect the cause is in
    // SO_ERROR, not in WSAGetLastError.
    if (n < 0 || FD_ISSET(s, &failed)) {
      int error = 0;
      int size = sizeof error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      reason = native::windows::error_text(static_cast<DWORD>(error));
    }
  }
  ::closesocket(s);
  return reason;
}

void origin_checks(const std::string& who, const std::string& url, const native::Settings& s,
                   std::vector<DoctorCheck>& out) {
  const auto origin = origin_of(url);
  if (!origin || origin->scheme != "https") {
    out.push_back(fail(who + ": address", url + " is not an https:// URL", "correct --cloud / --home"));
    return;
  }
  const std::string label = who + " " + origin->host + ":" + origin->port;
  const native::ProxyChoice proxy = native::proxy_from_env(origin->scheme, origin->host);
  if (!proxy.url.empty()) {
    // WinHTTP resolves and connects through the proxy: what is checked here
    // would be the wrong road.
    out.push_back(ok(label + ": proxy", "via " + proxy.url + " (from " + proxy.variable + ")"));
    return;
  }
  out.push_back(ok(label + ": proxy", proxy.bypass.empty()
                                          ? "none from the environment; WinHTTP's system proxy settings apply"
                                          : "none: the host is listed in " + proxy.bypass));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int code = ::getaddrinfo(origin->host.c_str(), origin->port.c_str(), &hints, &list); code != 0) {
    out.push_back(fail(label + ": name resolution", native::windows::error_text(static_cast<DWORD>(code)),
                       "check the host name and this machine's DNS servers"));
    return;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(list, &::freeaddrinfo);
  out.push_back(ok(label + ": name resolution", origin->host + " -> " + address_text(list->ai_addr, list->ai_addrlen)));
  std::string reasons;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const auto start = Clock::now();
    const std::string reason = tcp_connect(a, s.connect_timeout);
    const std::string where = address_text(a->ai_addr, a->ai_addrlen);
    if (reason.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      out.push_back(ok(label + ": TCP connect", "connected to " + where + " in " + std::to_string(ms) + " ms"));
      return;
    }
    reasons += (reasons.empty() ? "" : "; ") + where + ": " + reason;
  }
  out.push_back(fail(label + ": TCP connect", reasons,
                     "nothing accepts connections there: check the port in the URL, that the server runs, and the "
                     "firewall rules for outgoing connections"));
}

}  // namespace

std::vector<DoctorCheck> network_checks(const native::Settings& s) {
  // Winsock has to be started before origin_checks resolves names or opens sockets.
  WSADATA wsa{};
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  std::vector<DoctorCheck> out;
  const auto cloud = origin_of(s.cloud_api);
  const auto home = origin_of(s.home);
  // One run serves both URLs when host and port agree, whatever their paths; a written :443 equals
  // the https default. If either URL does not parse, both are checked separately so that the bad
  // one gets its own failure.
  const bool shared = cloud && home && cloud->host == home->host && cloud->port == home->port;
  origin_checks(shared ? "cloud+home" : "cloud", s.cloud_api, s, out);
  if (!shared) origin_checks("home", s.home, s, out);
  ::WSACleanup();
  return out;
}

}  // namespace vardo::app
