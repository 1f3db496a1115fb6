// What the doctor's network checks ask of the system they run on: name
// lookup, a TCP connection, the proxy road and a TLS probe with the host
// client's own trust. The steps, their order and what they report are one
// (doctor_net.cpp); each system answers these in its own file
// (doctor_net_posix.cpp with libcurl, windows/doctor_net.cpp with WinHTTP).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/doctor/doctor_net.hpp"
#include "app/doctor/doctor_tls.hpp"

namespace vardo::app::net {

struct Origin {
  std::string scheme, host, port;  // host without IPv6 brackets
  bool user_info = false;          // the URL carries credentials
};

// Scheme, host and port of a URL as the host client reads it; nothing when
// it does not parse.
std::optional<Origin> origin_of(const std::string& url);

// The network library for the time of the checks. `missing` is the failed
// check that stops them when the library is not there.
class NetworkUse {
 public:
  NetworkUse();
  ~NetworkUse();
  NetworkUse(const NetworkUse&) = delete;
  NetworkUse& operator=(const NetworkUse&) = delete;

  std::optional<DoctorCheck> missing;
};

// The road to an origin as the host client takes it from the environment.
struct ProxyRoad {
  DoctorCheck check;            // the origin's "proxy" check, named `name`
  bool onward = true;           // the other checks of the origin are this system's to make
  std::optional<Origin> proxy;  // the connection goes to this proxy, not to the origin
  std::string variable;         // the variable that names the proxy
};
ProxyRoad proxy_road(const Origin& origin, const std::string& name, const std::string& roots);

// One address a name resolved to, in the system's own form.
struct Peer {
  std::string address;  // as text, without the port
  std::shared_ptr<const void> system;
};

// The addresses of `host`, found as the host client finds them (within the
// deadline where the system lets that be). Empty with `error` set when none
// was found.
struct Resolved {
  std::vector<Peer> peers;
  std::string error;
};
Resolved resolve(const Origin& target, std::chrono::steady_clock::time_point deadline);

// What to check when a name does not resolve.
std::string name_server_advice();

// An empty text when a TCP connection opened within the time-out, else the reason.
std::string tcp_connect(const Peer& peer, std::chrono::milliseconds timeout);

// A HEAD request to the origin's "/" through the road the host client takes.
enum class Trust {
  Configured,  // the settings' trust: the system store and the extra CA file, if one reads
  SystemOnly,  // the system store alone
};
struct TlsProbe {
  bool passed = false;    // the handshake, the certificate verified
  bool refused = false;   // the certificate was refused (not the handshake itself)
  bool extra_ca = false;  // the trust used held an extra CA
  std::string error;      // why it failed
  TlsFailure failure = TlsFailure::Handshake;
  long proxy_status = 0;  // the proxy's answer to CONNECT (0: none came)
  TlsFacts facts;         // certificate and clock, when it passed
};
TlsProbe probe_tls(const Origin& origin, const native::Settings& s, Trust trust);

}  // namespace vardo::app::net
