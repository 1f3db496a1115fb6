// The start of a libmicrohttpd server, as the web front and the sandbox cloud
// both need it: an IPv4 or IPv6 address, TLS from certificates in memory,
// and the port it got when asked for any.
#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vardo::httpd {

struct DaemonSetup {
  std::string bind;        // an IP address, v4 or v6
  std::uint16_t port = 0;  // 0: any free port
  unsigned flags = 0;      // the threading model (MHD_USE_*); TLS and IPv6 are added here
  // PEM texts, both or neither (then plain HTTP). libmicrohttpd reads them
  // while it runs: they must outlive the daemon.
  const char* tls_key_pem = nullptr;
  const char* tls_cert_pem = nullptr;
  MHD_AccessHandlerCallback handler = nullptr;
  void* handler_cls = nullptr;
  // Asked for each new connection; null accepts all.
  MHD_AcceptPolicyCallback accept_policy = nullptr;
  void* accept_policy_cls = nullptr;
  std::vector<MHD_OptionItem> options;  // the rest, without MHD_OPTION_END
};

struct Daemon {
  MHD_Daemon* daemon = nullptr;  // null: it could not listen (the port taken, a key that does not fit)
  std::uint16_t port = 0;        // the port it listens on
  std::string reason;            // without a daemon: the system's reason the address refused it, if it did
};

// The TLS versions and suites every server here offers (a GnuTLS priority string).
extern const char* const kTlsPriorities;

// Whether `text` is an IPv4 or IPv6 address, as `bind` must be.
bool is_ip_address(const std::string& text);

// Throws std::invalid_argument when `bind` is not an IP address.
Daemon start_daemon(const DaemonSetup& setup);

}  // namespace vardo::httpd
