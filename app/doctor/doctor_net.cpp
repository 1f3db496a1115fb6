// The network part of `panelauth doctor`: per origin the proxy, name
// resolution, a TCP connection, then the TLS handshake with the host's trust,
// the certificate and the clock. What each step asks of the system is in
// doctor_net_platform.hpp.
#include "app/doctor/doctor_net.hpp"

#include <chrono>

#include "app/common/messages.hpp"
#include "app/doctor/doctor_net_platform.hpp"
#include "app/doctor/doctor_tls.hpp"

namespace vardo::app {

namespace {

using net::Origin;
using Clock = std::chrono::steady_clock;

// "host:port", with brackets around an IPv6 address.
std::string host_port(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}
std::string host_port(const Origin& o) { return host_port(o.host, o.port); }

// The origin's checks, after name resolution and TCP: TLS, certificate, clock.
// A proxy that refuses the tunnel is the cause, not the handshake that never
// began: the proxy's check (out[proxy_check]) then fails with its status.
void tls_checks(const std::string& label, const Origin& origin, const native::Settings& s,
                std::vector<DoctorCheck>& out, std::size_t proxy_check) {
  const bool loopback = is_loopback(origin.host);
  const net::TlsProbe p = net::probe_tls(origin, s, net::Trust::Configured);
  if (!p.passed && proxy_check < out.size() && p.proxy_status != 0 && (p.proxy_status < 200 || p.proxy_status > 299)) {
    DoctorCheck& proxy = out[proxy_check];
    proxy = fail(proxy.name,
                 format(tr("%1; it refused the tunnel to %2 with HTTP status %3"), proxy.detail, host_port(origin),
                        p.proxy_status),
                 tr("the proxy will not reach this host: ask its administrator to allow it, or list the host in "
                    "no_proxy if it can be reached directly"));
    return;
  }
  if (!p.passed) {
    out.push_back(handshake_failed(label, p.refused, p.error, p.failure, loopback, s));
    return;
  }
  // Verified with the extra CA file: would the system store alone do?
  const bool needs_extra = p.extra_ca && !net::probe_tls(origin, s, net::Trust::SystemOnly).passed;
  out.push_back(handshake_passed(label, needs_extra, s));
  TlsFacts facts = p.facts;
  facts.needs_extra = needs_extra;
  facts.loopback = loopback;
  certificate_and_clock_checks(label, facts, s, out);
}

void origin_checks(const std::string& who, const std::string& url, const std::string& roots, const native::Settings& s,
                   std::vector<DoctorCheck>& out) {
  const auto origin = net::origin_of(url);
  if (!origin || origin->scheme != "https") {
    out.push_back(fail(format(tr("%1: address"), who), format(tr("%1 is not an https:// URL"), url),
                       tr("correct --cloud / --home")));
    return;
  }
  const std::string label = who + " " + host_port(*origin);

  // The proxy decides where the connection goes: resolve and connect to it.
  net::ProxyRoad road = net::proxy_road(*origin, format(tr("%1: proxy"), label), roots);
  const bool via_proxy = road.proxy.has_value();
  const std::size_t proxy_check = via_proxy ? out.size() : std::string::npos;
  out.push_back(std::move(road.check));
  if (!road.onward) return;
  const Origin target = via_proxy ? *road.proxy : *origin;
  // TRANSLATORS: said right after an address reached through the proxy.
  const std::string what = via_proxy ? tr(" (the proxy)") : "";

  // Found as the client finds it: within the connect time-out, whatever the
  // name server does.
  const net::Resolved found = net::resolve(target, Clock::now() + s.connect_timeout);
  if (found.peers.empty()) {
    out.push_back(fail(format(tr("%1: name resolution"), label), found.error + what, net::name_server_advice()));
    return;
  }
  std::string addresses;
  for (std::size_t i = 0; i < found.peers.size() && i < 3; ++i)
    addresses += (i > 0 ? ", " : "") + host_port(found.peers[i].address, target.port);
  out.push_back(ok(format(tr("%1: name resolution"), label), target.host + what + " -> " + addresses));

  std::string reasons;
  for (const net::Peer& peer : found.peers) {
    const std::string where = host_port(peer.address, target.port);
    const auto start = Clock::now();
    const std::string reason = net::tcp_connect(peer, s.connect_timeout);
    if (reason.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      out.push_back(ok(format(tr("%1: TCP connect"), label), format(tr("connected to %1 in %2 ms"), where + what, ms)));
      tls_checks(label, *origin, s, out, proxy_check);
      return;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons.append(where).append(": ").append(reason);
  }
  out.push_back(fail(format(tr("%1: TCP connect"), label), reasons + what,
                     !via_proxy
                         ? tr("nothing accepts connections there: check the port in the URL, that the "
                              "server runs, and the firewall rules for outgoing connections")
                         : format(tr("the proxy does not accept connections: correct or unset %1"), road.variable)));
}

}  // namespace

std::vector<DoctorCheck> network_checks(const native::Settings& s) {
  std::vector<DoctorCheck> out;
  const net::NetworkUse network;
  if (network.missing) {
    out.push_back(*network.missing);
    return out;
  }
  const auto cloud = net::origin_of(s.cloud_api);
  const auto home = net::origin_of(s.home);
  const bool shared =
      cloud && home && cloud->scheme == home->scheme && cloud->host == home->host && cloud->port == home->port;
  // The cloud roots are the API root and paths below it: one origin.
  origin_checks(shared ? tr("cloud+home") : tr("cloud"), s.cloud_api,
                shared ? tr("; serves the roots api, Plugin/, invite/, wpanel/, sale_suite/ and the home site")
                       : tr("; serves the roots api, Plugin/, invite/, wpanel/, sale_suite/"),
                s, out);
  if (!shared) origin_checks(tr("home"), s.home, tr("; serves the home site"), s, out);
  return out;
}

}  // namespace vardo::app
