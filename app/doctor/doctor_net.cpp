#include "app/doctor/doctor_net.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "api/public.hpp"
#include "app/common/messages.hpp"
#include "app/doctor/doctor_tls.hpp"
#include "hosts/posix/curl_library.hpp"
#include "hosts/posix/network.hpp"
#include "hosts/posix/tls_trust.hpp"

namespace vardo::app {

namespace {

using native::Endpoint;
using native::host_port;
using native::parse_url;
using native::ProxyChoice;
using Clock = std::chrono::steady_clock;

// ---- Name resolution and TCP -------------------------------------------------

std::string address_text(const native::Address& a, const std::string& port) {
  const std::string h = a.text();
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
}

std::string errno_text(int code) { return std::generic_category().message(code); }

// An empty text when connected within the time-out, else the reason.
std::string tcp_connect(const native::Address& a, std::chrono::milliseconds timeout) {
  const int fd = ::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) return errno_text(errno);
  std::string reason;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    if (errno != EINPROGRESS) {
      reason = errno_text(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      int error = 0;
      socklen_t len = sizeof error;
      if (n == 0) {
        reason = format(tr("no answer within %1 ms"), timeout.count());
      } else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        reason = errno_text(errno);
      } else if (error != 0) {
        reason = errno_text(error);
      }
    }
  }
  ::close(fd);
  return reason;
}

// ---- TLS and HTTP --------------------------------------------------------------

struct Probe {
  CURLcode code = CURLE_OK;
  std::string error;
  bool tls_done = false;
  std::vector<std::map<std::string, std::string>> chain;  // per certificate: "Subject", "Issuer", ...
  std::string date;                                       // the Date header
  std::time_t answered = 0;                               // local time of the answer
  long proxy_status = 0;                                  // the proxy's answer to CONNECT (0: none came)
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.size() > 5 && ascii_lower(line.substr(0, 5)) == "date:") {
    std::string value(line.substr(5));
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    *static_cast<std::string*>(user) = value;
  }
  return size * count;
}

std::size_t discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

// A HEAD request verified against `trust`, the host client's own; proxies
// come from the environment as for every request of the host.
Probe probe(const std::string& url, const native::Settings& s, const native::TlsTrust& trust) {
  Probe p;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) {
    p.code = CURLE_OUT_OF_MEMORY;
    p.error = tr("cannot create an HTTP handle");
    return p;
  }
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  trust.apply(c);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("panelauth-doctor/" + s.version).c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &p.date);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  p.code = curl_easy_perform(c);
  p.answered = std::time(nullptr);
  p.error = error[0] != '\0' ? error : curl_easy_strerror(p.code);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &p.proxy_status);
  curl_off_t tls_time = 0;
  p.tls_done = curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls_time) == CURLE_OK && tls_time > 0;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr) {
    for (int i = 0; i < info->num_of_certs; ++i) {
      std::map<std::string, std::string> cert;
      for (curl_slist* item = info->certinfo[i]; item != nullptr; item = item->next) {
        const std::string_view entry(item->data);
        const auto colon = entry.find(':');
        if (colon != std::string_view::npos) cert[std::string(entry.substr(0, colon))] = entry.substr(colon + 1);
      }
      p.chain.push_back(std::move(cert));
    }
  }
  return p;
}

// What curl's error says of a failed handshake.
TlsFailure failure_of(const Probe& p) {
  const std::string why = ascii_lower(p.error);
  if (why.find("expired") != std::string::npos || why.find("not yet valid") != std::string::npos)
    return TlsFailure::Dates;
  if (why.find("hostname") != std::string::npos || why.find("subject name") != std::string::npos ||
      why.find("no alternative certificate subject name") != std::string::npos)
    return TlsFailure::Name;
  return p.code == CURLE_PEER_FAILED_VERIFICATION ? TlsFailure::Untrusted : TlsFailure::Handshake;
}

// The origin's checks, after name resolution and TCP: TLS, certificate, clock.
// A proxy that refuses the tunnel is the cause, not the handshake that never
// began: the proxy's check (out[proxy_check]) then fails with its status.
void tls_checks(const std::string& label, const Endpoint& origin, const native::Settings& s,
                std::vector<DoctorCheck>& out, std::size_t proxy_check) {
  const std::string url = origin.scheme + "://" + host_port(origin) + "/";
  const bool loopback = is_loopback(origin.host);
  native::TlsTrust verified_with;
  try {
    verified_with = native::TlsTrust(s.ca_file);
  } catch (const std::exception&) {
    // The settings check names an unreadable CA file; the system store is
    // still worth checking.
  }
  const Probe p = probe(url, s, verified_with);
  if (!p.tls_done && proxy_check < out.size() && p.proxy_status != 0 &&
      (p.proxy_status < 200 || p.proxy_status > 299)) {
    DoctorCheck& proxy = out[proxy_check];
    proxy = fail(proxy.name,
                 format(tr("%1; it refused the tunnel to %2 with HTTP status %3"), proxy.detail, host_port(origin),
                        p.proxy_status),
                 tr("the proxy will not reach this host: ask its administrator to allow it, or list the host in "
                    "no_proxy if it can be reached directly"));
    return;
  }
  if (!p.tls_done) {
    out.push_back(
        handshake_failed(label, p.code == CURLE_PEER_FAILED_VERIFICATION, p.error, failure_of(p), loopback, s));
    return;
  }
  // Verified with the extra CA file: would the system store alone do?
  const bool needs_extra = verified_with.has_extra() && !probe(url, s, native::TlsTrust()).tls_done;
  out.push_back(handshake_passed(label, needs_extra, s));

  TlsFacts facts;
  facts.needs_extra = needs_extra;
  facts.loopback = loopback;
  if (!p.chain.empty()) {
    const auto& leaf = p.chain.front();
    const auto field = [&](const char* key) {
      auto it = leaf.find(key);
      return it == leaf.end() ? std::string("?") : it->second;
    };
    facts.details = true;
    facts.subject = field("Subject");
    facts.issuer = field("Issuer");
    facts.expires_text = field("Expire date");
    facts.expires = std::max<std::time_t>(0, curl_getdate(facts.expires_text.c_str(), nullptr));
    facts.chain = p.chain.size();
  }
  facts.answered = p.code == CURLE_OK || !p.date.empty();
  facts.date = p.date;
  facts.server_time = p.date.empty() ? -1 : curl_getdate(p.date.c_str(), nullptr);
  facts.local_time = p.answered;
  facts.error = p.error;
  certificate_and_clock_checks(label, facts, s, out);
}

void origin_checks(const std::string& who, const std::string& url, const std::string& roots, const native::Settings& s,
                   std::vector<DoctorCheck>& out) {
  const auto origin = parse_url(url);
  if (!origin || origin->scheme != "https") {
    out.push_back(fail(format(tr("%1: address"), who), format(tr("%1 is not an https:// URL"), url),
                       tr("correct --cloud / --home")));
    return;
  }
  const std::string label = who + " " + host_port(*origin);
  const std::string proxy_name = format(tr("%1: proxy"), label);

  // The proxy decides where the connection goes: resolve and connect to it.
  Endpoint target = *origin;
  auto proxy_check = std::string::npos;  // where the proxy's check is in `out`, once made
  const ProxyChoice proxy = native::proxy_from_env(origin->scheme, origin->host);
  if (proxy.url.empty()) {
    out.push_back(ok(proxy_name, (proxy.bypass.empty() ? std::string(tr("none: a direct connection"))
                                                       : format(tr("none: the host is listed in %1"), proxy.bypass)) +
                                     roots));
  } else {
    const auto p = native::proxy_endpoint(proxy);
    if (!p) {
      out.push_back(fail(proxy_name, format(tr("%1 does not hold a usable proxy URL"), proxy.variable),
                         format(tr("correct or unset %1"), proxy.variable)));
      return;
    }
    const std::string via = p->scheme + "://" + host_port(*p);
    proxy_check = out.size();
    out.push_back(
        ok(proxy_name, format(p->user_info ? tr("via %1 (from %2; credentials not shown)") : tr("via %1 (from %2)"),
                              via, proxy.variable) +
                           roots));
    target = *p;
  }
  // TRANSLATORS: said right after an address reached through the proxy.
  const std::string what = proxy.url.empty() ? "" : tr(" (the proxy)");

  // Found as the client finds it: within the connect time-out, whatever the
  // name server does.
  std::vector<native::Address> addresses;
  try {
    addresses = native::resolve(target.host, target.port, Clock::now() + s.connect_timeout);
  } catch (const native::ResolveError& e) {
    out.push_back(fail(format(tr("%1: name resolution"), label), e.what() + what,
                       tr("check the host name and this machine's DNS servers (/etc/resolv.conf)")));
    return;
  }
  std::string found;
  for (std::size_t i = 0; i < addresses.size() && i < 3; ++i)
    found += (i > 0 ? ", " : "") + address_text(addresses[i], target.port);
  out.push_back(ok(format(tr("%1: name resolution"), label), target.host + what + " -> " + found));

  std::string reasons;
  for (const native::Address& a : addresses) {
    const auto start = Clock::now();
    const std::string reason = tcp_connect(a, s.connect_timeout);
    if (reason.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      out.push_back(ok(format(tr("%1: TCP connect"), label),
                       format(tr("connected to %1 in %2 ms"), address_text(a, target.port) + what, ms)));
      tls_checks(label, *origin, s, out, proxy_check);
      return;
    }
    reasons += (reasons.empty() ? "" : "; ") + address_text(a, target.port) + ": " + reason;
  }
  out.push_back(fail(format(tr("%1: TCP connect"), label), reasons + what,
                     proxy.url.empty()
                         ? tr("nothing accepts connections there: check the port in the URL, that the "
                              "server runs, and the firewall rules for outgoing connections")
                         : format(tr("the proxy does not accept connections: correct or unset %1"), proxy.variable)));
}

}  // namespace

std::vector<DoctorCheck> network_checks(const native::Settings& s) {
  std::vector<DoctorCheck> out;
  try {
    native::require_curl();
  } catch (const HttpError& e) {
    out.push_back(fail(tr("HTTP client"), e.what(), tr("install the libcurl4 package")));
    return out;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto cloud = parse_url(s.cloud_api);
  const auto home = parse_url(s.home);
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
