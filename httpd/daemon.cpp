#include "httpd/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vardo::httpd {

// TLS 1.2 and 1.3 only, with forward-secret key exchanges and AEAD ciphers:
// the older versions and the CBC/SHA-1 suites have known attacks, and every
// client this server meets (browsers, libcurl, WinHTTP) speaks these.
const char* const kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:%SERVER_PRECEDENCE";

bool is_ip_address(const std::string& text) {
  // Room for either family: an IPv6 address takes 16 bytes, an IPv4 one 4.
  in6_addr ignored{};
  return inet_pton(AF_INET, text.c_str(), &ignored) == 1 || inet_pton(AF_INET6, text.c_str(), &ignored) == 1;
}

namespace {

// Why the address cannot be listened on, asked of the system as the server
// asks it (a socket reusing the address, bound): "Address already in use",
// "Permission denied", ...; empty when it can be, and the cause lies elsewhere.
std::string listen_refusal(const sockaddr_storage& addr, socklen_t size) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::generic_category().message(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string reason;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0 || ::listen(fd, 1) != 0)
    reason = std::generic_category().message(errno);
  ::close(fd);
  return reason;
}

}  // namespace

Daemon start_daemon(const DaemonSetup& setup) {
  sockaddr_storage addr{};
  unsigned flags = setup.flags;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, setup.bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(setup.port);
  } else if (inet_pton(AF_INET6, setup.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(setup.port);
    flags |= MHD_USE_IPv6;
  } else {
    throw std::invalid_argument("not an IP address: " + setup.bind);
  }
  std::vector<MHD_OptionItem> options = setup.options;
  options.push_back({MHD_OPTION_SOCK_ADDR, 0, &addr});
  if (setup.tls_key_pem != nullptr && setup.tls_cert_pem != nullptr) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(setup.tls_key_pem)});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(setup.tls_cert_pem)});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  Daemon out;
  out.daemon = MHD_start_daemon(flags, setup.port, setup.accept_policy, setup.accept_policy_cls, setup.handler,
                                setup.handler_cls, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (out.daemon == nullptr) {
    out.reason = listen_refusal(addr, addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    return out;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(out.daemon, MHD_DAEMON_INFO_BIND_PORT);
  out.port = info != nullptr ? info->port : setup.port;
  return out;
}

}  // namespace vardo::httpd
