// The doctor's network checks on POSIX systems: names resolved as the host
// client resolves them, a non-blocking connect, and the TLS probe through
// libcurl with the host client's trust and the environment's proxy.
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>

#include "api/public.hpp"
#include "app/common/messages.hpp"
#include "app/doctor/doctor_net_platform.hpp"
#include "hosts/posix/curl_library.hpp"
#include "hosts/posix/network.hpp"
#include "hosts/posix/tls_trust.hpp"

namespace vardo::app::net {

namespace {

// The generic category covers errno values and returns its text as an own string, with no static
// buffer shared between calls.
std::string errno_text(int code) { return std::generic_category().message(code); }

// Only the flag that a URL carried credentials crosses between the two types, in both directions;
// Origin has no field for the credentials themselves.
native::Endpoint endpoint_of(const Origin& o) { return {o.scheme, o.host, o.port, o.user_info}; }

Origin origin_from(const native::Endpoint& e) { return {e.scheme, e.host, e.port, e.user_info}; }

// What libcurl tells of one HEAD request.
struct Answer {
  CURLcode code = CURLE_OK;
  std::string error;
  // Tells whether the handshake completed, apart from `code`, which also reports what went wrong
  // after it.
  bool tls_done = false;
  std::vector<std::map<std::string, std::string>> chain;  // per certificate: "Subject", "Issuer", ...
  std::string date;                                       // the Date header
  std::time_t answered = 0;                               // local time of the answer
  long proxy_status = 0;
};

// libcurl calls this per header line, with data that has no terminating zero, so the length must
// come from size * count. A later Date line replaces an earlier one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.size() > 5 && ascii_lower(line.substr(0, 5)) == "date:") {
    std::string value(line.substr(5));
    value.erase(0, value.find_first_not_of(" \t"));
    // The order copes with a blank value: for " \r\n" the first erase leaves "\r\n", then
    // find_last_not_of gives npos, npos + 1 wraps to 0 and the whole text goes.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    *static_cast<std::string*>(user) = value;
  }
  // Any other count would make libcurl abort the transfer, so lines that are not Date are reported
  // as consumed too.
  return size * count;
}

std::size_t discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

// A HEAD request verified against `trust`, the host client's own; proxies
// come from the environment as for every request of the host.
Answer head(const std::string& url, const native::Settings& s, const native::TlsTrust& trust) {
  Answer p;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) {
    p.code = CURLE_OUT_OF_MEMORY;
    p.error = tr("cannot create an HTTP handle");
    return p;
  }
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, as these would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  trust.apply(c);
  // Off by default in libcurl; without it the chain stays empty and facts_of has no certificate to
  // describe.
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  // libcurl copies string options, so the temporary may end with this statement.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("panelauth-doctor/" + s.version).c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &p.date);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  p.code = curl_easy_perform(c);
  // Taken straight after the transfer, because it is later set beside the server's Date to judge
  // the clock.
  p.answered = std::time(nullptr);
  // Not every failure fills the buffer. The fallback text exists for success as well, so a
  // non-empty error does not mean that the request failed.
  p.error = error[0] != '\0' ? error : curl_easy_strerror(p.code);
  // Stays 0 when no proxy answered a CONNECT. A 403 here, with the handshake not done, makes
  // tls_checks fail the proxy's check instead of adding a handshake failure.
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &p.proxy_status);
  curl_off_t tls_time = 0;
  // The time is above zero only once a handshake completed. A server that then lets the HTTP
  // request time out therefore still counts as having passed TLS.
  p.tls_done = curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls_time) == CURLE_OK && tls_time > 0;
  curl_certinfo* info = nullptr;
  // The list belongs to the handle, which is cleaned up on return, so its entries are copied into
  // the answer.
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr) {
    for (int i = 0; i < info->num_of_certs; ++i) {
      std::map<std::string, std::string> cert;
      for (curl_slist* item = info->certinfo[i]; item != nullptr; item = item->next) {
        const std::string_view entry(item->data);
        const auto colon = entry.find(':');
        // Split at the first colon only: "Subject:CN = a:b" gives the key "Subject" and the value
        // "CN = a:b".
        if (colon != std::string_view::npos) cert[std::string(entry.substr(0, colon))] = entry.substr(colon + 1);
      }
      p.chain.push_back(std::move(cert));
    }
  }
  return p;
}

// What curl's error says of a failed handshake.
TlsFailure failure_of(const Answer& p) {
  // The text is searched before the code is looked at, since an expired certificate and an unknown
  // issuer can share CURLE_PEER_FAILED_VERIFICATION. "certificate has expired" thus gives Dates,
  // not Untrusted. The result means something only for a probe that did not pass.
  const std::string why = ascii_lower(p.error);
  if (why.find("expired") != std::string::npos || why.find("not yet valid") != std::string::npos)
    return TlsFailure::Dates;
  if (why.find("hostname") != std::string::npos || why.find("subject name") != std::string::npos ||
      why.find("no alternative certificate subject name") != std::string::npos)
    return TlsFailure::Name;
  return p.code == CURLE_PEER_FAILED_VERIFICATION ? TlsFailure::Untrusted : TlsFailure::Handshake;
}

TlsFacts facts_of(const Answer& p) {
  TlsFacts facts;
  if (!p.chain.empty()) {
    // libcurl lists the server's own certificate first, then its issuers.
    const auto& leaf = p.chain.front();
    const auto field = [&](const char* key) {
      auto it = leaf.find(key);
      return it == leaf.end() ? std::string("?") : it->second;
    };
    facts.details = true;
    facts.subject = field("Subject");
    facts.issuer = field("Issuer");
    facts.expires_text = field("Expire date");
    // curl_getdate returns -1 for text it cannot read, such as the "?" of a missing field; the
    // maximum turns that into 0.
    facts.expires = std::max<std::time_t>(0, curl_getdate(facts.expires_text.c_str(), nullptr));
    facts.chain = p.chain.size();
  }
  // A Date header proves that an answer came, even if the transfer failed afterwards.
  facts.answered = p.code == CURLE_OK || !p.date.empty();
  facts.date = p.date;
  // -1 stands for both a missing and an unreadable Date.
  facts.server_time = p.date.empty() ? -1 : curl_getdate(p.date.c_str(), nullptr);
  facts.local_time = p.answered;
  facts.error = p.error;
  return facts;
}

}  // namespace

std::optional<Origin> origin_of(const std::string& url) {
  const auto e = native::parse_url(url);
  if (!e) return std::nullopt;
  return origin_from(*e);
}

NetworkUse::NetworkUse() {
  try {
    native::require_curl();
  } catch (const HttpError& e) {
    // Returning here skips curl_global_init; network_checks then reports this one check and makes
    // no further libcurl call.
    missing = fail(tr("HTTP client"), e.what(), tr("install the libcurl4 package"));
    return;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

NetworkUse::~NetworkUse() = default;

// Without a proxy, `road.proxy` stays empty and origin_checks connects to the origin itself. With
// one, it resolves and connects to the proxy, while probe_tls is still given the origin.
ProxyRoad proxy_road(const Origin& origin, const std::string& name, const std::string& roots) {
  ProxyRoad road;
  const native::ProxyChoice proxy = native::proxy_from_env(origin.scheme, origin.host);
  if (proxy.url.empty()) {
    road.check = ok(name, (proxy.bypass.empty() ? std::string(tr("none: a direct connection"))
                                                : format(tr("none: the host is listed in %1"), proxy.bypass)) +
                              roots);
    return road;
  }
  road.variable = proxy.variable;
  const auto p = native::proxy_endpoint(proxy);
  if (!p) {
    // Names the variable but not its value, which may contain a password.
    road.check = fail(name, format(tr("%1 does not hold a usable proxy URL"), proxy.variable),
                      format(tr("correct or unset %1"), proxy.variable));
    road.onward = false;
    return road;
  }
  // Built from scheme, host and port alone, so credentials in the proxy URL stay out of the
  // report.
  const std::string via = p->scheme + "://" + native::host_port(*p);
  road.check = ok(name, format(p->user_info ? tr("via %1 (from %2; credentials not shown)") : tr("via %1 (from %2)"),
                               via, proxy.variable) +
                            roots);
  road.proxy = origin_from(*p);
  return road;
}

Resolved resolve(const Origin& target, std::chrono::steady_clock::time_point deadline) {
  Resolved out;
  try {
    // The order is kept, as origin_checks tries the peers in turn until one connects. Each address
    // is copied behind a pointer to void, which still destroys it as a native::Address.
    for (native::Address& a : native::resolve(target.host, target.port, deadline))
      out.peers.push_back({a.text(), std::make_shared<const native::Address>(a)});
  } catch (const native::ResolveError& e) {
    out.error = e.what();
  }
  return out;
}

std::string name_server_advice() { return tr("check the host name and this machine's DNS servers (/etc/resolv.conf)"); }

std::string tcp_connect(const Peer& peer, std::chrono::milliseconds timeout) {
  // The cast is unchecked: the peer must come from resolve() above. The reference stays valid
  // after the temporary pointer ends because `peer` still holds the address.
  const auto& a = *std::static_pointer_cast<const native::Address>(peer.system);
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets the
  // time limit instead of the kernel.
  const int fd = ::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) return errno_text(errno);
  std::string reason;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    if (errno != EINPROGRESS) {
      reason = errno_text(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      // The socket becomes writable when the attempt ends, whether it succeeded or not. A refused
      // connection also gives n = 1, and only SO_ERROR tells the two apart.
      const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      int error = 0;
      socklen_t len = sizeof error;
      if (n == 0) {
        reason = format(tr("no answer within %1 ms"), timeout.count());
      } else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        reason = errno_text(errno);
      } else if (error != 0) {
        // The outcome of the connection is in `error`; errno does not hold it here.
        reason = errno_text(error);
      }
    }
  }
  ::close(fd);
  return reason;
}

TlsProbe probe_tls(const Origin& origin, const native::Settings& s, Trust trust) {
  const std::string url = origin.scheme + "://" + native::host_port(endpoint_of(origin)) + "/";
  // The default is the system store alone. It serves SystemOnly, and also remains in place when
  // reading the CA file throws, because the assignment is then not reached.
  native::TlsTrust verified_with;
  if (trust == Trust::Configured) {
    try {
      verified_with = native::TlsTrust(s.ca_file);
    } catch (const std::exception&) {
      // The settings check names an unreadable CA file; the system store is
      // still worth checking.
    }
  }
  const Answer a = head(url, s, verified_with);
  TlsProbe p;
  // Taken from the handshake and not from `code`, so an HTTP error after it does not fail the TLS
  // check.
  p.passed = a.tls_done;
  p.refused = a.code == CURLE_PEER_FAILED_VERIFICATION;
  p.extra_ca = verified_with.has_extra();
  p.error = a.error;
  p.failure = failure_of(a);
  p.proxy_status = a.proxy_status;
  p.facts = facts_of(a);
  return p;
}

}  // namespace vardo::app::net
