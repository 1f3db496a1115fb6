#include "httpd/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace vardo::httpd {

bool is_ip_address(const std::string& text) {
  in6_addr ignored{};
  return inet_pton(AF_INET, text.c_str(), &ignored) == 1 || inet_pton(AF_INET6, text.c_str(), &ignored) == 1;
}

Daemon start_daemon(const DaemonSpec& spec) {
  sockaddr_storage addr{};
  unsigned flags = spec.flags;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, spec.bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(spec.port);
  } else if (inet_pton(AF_INET6, spec.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(spec.port);
    flags |= MHD_USE_IPv6;
  } else {
    throw std::invalid_argument("not an IP address: " + spec.bind);
  }
  std::vector<MHD_OptionItem> options = spec.options;
  options.push_back({MHD_OPTION_SOCK_ADDR, 0, &addr});
  if (spec.tls_key_pem != nullptr && spec.tls_cert_pem != nullptr) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(spec.tls_key_pem)});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(spec.tls_cert_pem)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  Daemon out;
  out.daemon = MHD_start_daemon(flags, spec.port, nullptr, nullptr, spec.handler, spec.handler_cls, MHD_OPTION_ARRAY,
                                options.data(), MHD_OPTION_END);
  if (out.daemon == nullptr) return out;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(out.daemon, MHD_DAEMON_INFO_BIND_PORT);
  out.port = info != nullptr ? info->port : spec.port;
  return out;
}

}  // namespace vardo::httpd
