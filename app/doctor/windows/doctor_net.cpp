// doctor's network checks on Windows: the address, the proxy, name
// resolution, a TCP connection, then the TLS handshake (with the host's
// trust), the certificate and the clock, per origin, through WinHTTP. The
// cloud's answer is judged by the identity check, a real request through the
// host.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <winhttp.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>

#include "app/doctor/doctor_net.hpp"
#include "app/doctor/doctor_tls.hpp"
#include "hosts/common/proxy_env.hpp"
#include "hosts/windows/trust.hpp"
#include "hosts/windows/wide.hpp"

namespace vardo::app {
namespace {

using Clock = std::chrono::steady_clock;

// The port stays text because getaddrinfo takes it in that form; probe() turns it into a number
// for WinHTTP.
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
  // A URL without a path, query or fragment gives npos, which erase() would reject with an
  // exception; min() makes it the end of the string, where nothing is erased.
  authority.erase(std::min(authority.find_first_of("/?#"), authority.size()));
  // Drops the user part, so "user@host:8443" goes on as "host:8443". This has to come before the
  // port is split off, as a colon in "user:word@host" would otherwise be taken for the port's.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // The last colon starts a port only when it lies after a closing bracket or when there is none.
  // "[::1]" has its last colon at 2 and its bracket at 4, so it keeps its address whole and gets
  // the default port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    o.port = authority.substr(colon + 1);
    authority.erase(colon);
  } else {
    o.port = o.scheme == "https" ? "443" : "80";
  }
  // Strips the brackets, as getaddrinfo and is_loopback() need the bare address: "[::1]" becomes
  // "::1".
  if (authority.size() > 2 && authority.front() == '[') authority = authority.substr(1, authority.size() - 2);
  o.host = authority;
  if (o.host.empty() || o.port.empty()) return std::nullopt;
  return o;
}

// NI_NUMERICHOST avoids a reverse lookup, so the address is printed without waiting for a name
// server. "?" stands for an address that could not be formatted.
std::string address_text(const sockaddr* address, std::size_t length) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(address, static_cast<socklen_t>(length), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return text;
}

// Empty when a TCP connection to the address opens within the time-out.
std::string tcp_connect(const addrinfo* a, std::chrono::milliseconds timeout) {
  const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return native::windows::error_text(static_cast<DWORD>(::WSAGetLastError()));
  // A blocking connect() would wait as long as the system likes; in non-blocking mode select()
  // below sets the limit.
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  std::string reason;
  // WSAEWOULDBLOCK is the normal reply while the connection is being set up. Other errors are
  // final and skip the wait.
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
    reason = native::windows::error_text(static_cast<DWORD>(::WSAGetLastError()));
  } else {
    fd_set writable;
    // Winsock signals a failed attempt through the except set, not the write set, so this set is
    // what lets a refusal be told before the time-out.
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // The rest below a second is scaled to microseconds: 1250 ms give 1 s and 250000 µs.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == 0) reason = "no answer within " + std::to_string(timeout.count()) + " ms";
    if (n < 0 || FD_ISSET(s, &failed)) {
      // The failure came after connect() had returned, so its code is read from the socket's
      // SO_ERROR.
      int error = 0;
      int size = sizeof error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      reason = native::windows::error_text(static_cast<DWORD>(error));
    }
  }
  ::closesocket(s);
  return reason;
}

// ---- TLS, certificate and clock ------------------------------------------------

class Internet {
 public:
  // Owns one WinHTTP handle, null included. In probe() the request, connection and session are
  // declared in the order they depend on each other, so their destructors close them in reverse on
  // each return.
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  // Two copies would close one handle twice.
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

std::time_t time_of(const FILETIME& t) {
  // Assembled from its halves, as a FILETIME may lack the alignment of a 64-bit integer. Ticks
  // equal to the offset give 0, the start of 1970.
  ULARGE_INTEGER ticks;
  ticks.LowPart = t.dwLowDateTime;
  ticks.HighPart = t.dwHighDateTime;
  // 100 ns steps since 1601 to seconds since 1970.
  return static_cast<std::time_t>((ticks.QuadPart - 116444736000000000ULL) / 10000000ULL);
}

std::string text_of(const FILETIME& t) {
  SYSTEMTIME u{};
  if (!::FileTimeToSystemTime(&t, &u)) return "?";
  // The usual text is 23 characters long, and snprintf is bounded by the buffer's size in case it
  // grows.
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u GMT", u.wYear, u.wMonth, u.wDay, u.wHour, u.wMinute,
                u.wSecond);
  return text;
}

std::string name_of(PCCERT_CONTEXT certificate, DWORD flags) {
  wchar_t name[512] = {};
  const DWORD n = ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, 512);
  // A count of 1 is the terminating null alone, that is, no name.
  return n > 1 ? native::windows::narrow(name) : "?";
}

struct Probe {
  bool passed = false;   // the handshake, and with an extra CA the program's own verification
  bool refused = false;  // the certificate was refused (not the handshake itself)
  DWORD code = 0;        // WinHTTP's error when the handshake failed
  std::string error;
  TlsFacts facts;
};

// A HEAD request to the origin's "/" with the host client's trust: WinHTTP's
// own verification, or with an extra CA the program's chain engine.
Probe probe(const Origin& o, const native::Settings& s, const native::windows::Trust& trust) {
  Probe p;
  // Records the WinHTTP code for failure_of() and its text for the report; passed stays false.
  const auto failed = [&p](DWORD code) {
    p.code = code;
    p.error = native::windows::error_text(code);
    return p;
  };
  Internet session(::WinHttpOpen(L"panelauth-doctor", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return failed(::GetLastError());
  // The cap keeps a very long setting within int: 1 << 30 ms is 1073741824.
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(std::min<long long>(d.count(), 1 << 30)); };
  ::WinHttpSetTimeouts(session.get(), ms(s.connect_timeout), ms(s.connect_timeout), ms(s.timeout), ms(s.timeout));
  // The port as resolved and connected above; a service name stands for 443.
  unsigned port = 443;
  // A port without leading digits leaves the value untouched, so the default above holds.
  std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
  Internet connection(
      ::WinHttpConnect(session.get(), native::windows::widen(o.host).c_str(), static_cast<INTERNET_PORT>(port), 0));
  if (connection.get() == nullptr) return failed(::GetLastError());
  Internet request(::WinHttpOpenRequest(connection.get(), L"HEAD", L"/", nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (request.get() == nullptr) return failed(::GetLastError());
  // The answer has to come from the origin itself; a followed redirect could supply another
  // server's Date.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (trust.has_extra()) {
    // Lets the handshake finish with a CA that WinHTTP does not know, so that the certificate can
    // be fetched and checked by trust.verify() below. It is set only when there is an extra CA,
    // and without one WinHTTP's own refusal stands.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return failed(::GetLastError());

  // Owned by this function once the query succeeds, so both the refusal and the normal path must
  // free it. Null means that no details can be reported.
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  if (!::WinHttpQueryOption(request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size))
    certificate = nullptr;
  if (trust.has_extra()) {
    const auto problem = trust.verify(certificate, o.host);
    if (problem) {
      if (certificate != nullptr) ::CertFreeCertificateContext(certificate);
      p.refused = true;
      p.error = *problem;
      return p;
    }
  }
  // From here on the handshake counts as passed. A missing HTTP answer or Date header affects only
  // the clock entry.
  p.passed = true;
  if (certificate != nullptr) {
    TlsFacts& f = p.facts;
    f.details = true;
    f.subject = name_of(certificate, 0);
    f.issuer = name_of(certificate, CERT_NAME_ISSUER_FLAG);
    f.expires = time_of(certificate->pCertInfo->NotAfter);
    f.expires_text = text_of(certificate->pCertInfo->NotAfter);
    // The certificates the server presented travel in the context's store.
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(certificate->hCertStore, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(certificate->hCertStore, c))
      ++f.chain;
    ::CertFreeCertificateContext(certificate);
  }

  TlsFacts& f = p.facts;
  const bool answered = ::WinHttpReceiveResponse(request.get(), nullptr) != 0;
  // Read next to the arrival of the answer, as the clock check subtracts the server's Date from
  // it. It is also needed without an answer, to work out how long the certificate remains valid.
  f.local_time = std::time(nullptr);
  if (!answered) {
    f.error = native::windows::error_text(::GetLastError());
    return p;
  }
  f.answered = true;
  SYSTEMTIME date{};
  DWORD date_size = sizeof date;
  if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                            WINHTTP_HEADER_NAME_BY_INDEX, &date, &date_size, WINHTTP_NO_HEADER_INDEX)) {
    // server_time changes only when both the header query and this conversion succeed; otherwise
    // its -1 marks the Date as unusable.
    FILETIME t{};
    if (::SystemTimeToFileTime(&date, &t)) f.server_time = time_of(t);
  }
  wchar_t date_text[128] = {};
  // WinHTTP expects bytes here, so sizeof is right and the count of 128 characters would be too
  // small.
  DWORD text_size = sizeof date_text;
  if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_DATE, WINHTTP_HEADER_NAME_BY_INDEX, date_text, &text_size,
                            WINHTTP_NO_HEADER_INDEX))
    f.date = native::windows::narrow(date_text);
  return p;
}

// What WinHTTP's error (or the program's own verification) says of a failed handshake.
TlsFailure failure_of(const Probe& p) {
  // A refusal carries no WinHTTP code, so it is sorted out before the switch, where 0 would fall
  // to Unclear.
  if (p.refused) return TlsFailure::Untrusted;
  switch (p.code) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return TlsFailure::Dates;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return TlsFailure::Name;
    case ERROR_WINHTTP_SECURE_INVALID_CA: return TlsFailure::Untrusted;
    default: return TlsFailure::Unclear;
  }
}

// Appends one entry when the handshake fails, and three when it passes: the handshake, the
// certificate and the clock.
void tls_checks(const std::string& label, const Origin& o, const native::Settings& s, std::vector<DoctorCheck>& out) {
  const bool loopback = is_loopback(o.host);
  std::unique_ptr<native::windows::Trust> trust;
  try {
    // The constructor throws when the CA file cannot be used; the handler then builds a trust
    // without it, so trust is never null afterwards.
    trust = std::make_unique<native::windows::Trust>(s.ca_file);
  } catch (const std::exception&) {
    // The settings check names an unreadable CA file; the system store is
    // still worth checking.
    trust = std::make_unique<native::windows::Trust>();
  }
  const Probe p = probe(o, s, *trust);
  if (!p.passed) {
    out.push_back(handshake_failed(label, p.refused, p.error, failure_of(p), loopback, s));
    return;
  }
  // Verified with the extra CA file: would the system store alone do?
  const bool needs_extra = trust->has_extra() && !probe(o, s, native::windows::Trust()).passed;
  // The second probe runs only when an extra CA is loaded, and it repeats the whole request with
  // the system store. If that one fails, for whatever reason, the extra file is reported as
  // needed; its own error is not shown.
  out.push_back(handshake_passed(label, needs_extra, s));
  // Copied because p is const; the probe cannot know the two members set next, which
  // certificate_and_clock_checks() uses to pick its verdict.
  TlsFacts facts = p.facts;
  facts.needs_extra = needs_extra;
  facts.loopback = loopback;
  certificate_and_clock_checks(label, facts, s, out);
}

// Runs the steps in order and returns at the first that settles the matter, so a later entry
// appears only if the earlier steps allowed it. A bad address, a proxy or a failed lookup each end
// the checks for this origin.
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
  // An empty bypass means that no environment variable exempted the host; otherwise it is the name
  // shown as the reason for going direct.
  out.push_back(ok(label + ": proxy", proxy.bypass.empty()
                                          ? "none from the environment; WinHTTP's system proxy settings apply"
                                          : "none: the host is listed in " + proxy.bypass));
  addrinfo hints{};
  // Both address families are requested, and the stream type avoids repeated entries for the same
  // address.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int code = ::getaddrinfo(origin->host.c_str(), origin->port.c_str(), &hints, &list); code != 0) {
    out.push_back(fail(label + ": name resolution", native::windows::error_text(static_cast<DWORD>(code)),
                       "check the host name and this machine's DNS servers"));
    return;
  }
  // Frees the list on each return below, while the loop walks it through the plain pointer. It is
  // created only after success, as a failed getaddrinfo leaves nothing to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(list, &::freeaddrinfo);
  out.push_back(ok(label + ": name resolution", origin->host + " -> " + address_text(list->ai_addr, list->ai_addrlen)));
  // Collects one "address: reason" per failed attempt, joined by "; ", and is reported only if no
  // address accepts.
  std::string reasons;
  // Addresses are tried one after another in the resolver's order, each with the full connect
  // time-out, so three silent addresses at 5 s each take 15 s. The first that answers ends the
  // loop.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const auto start = Clock::now();
    const std::string reason = tcp_connect(a, s.connect_timeout);
    const std::string where = address_text(a->ai_addr, a->ai_addrlen);
    if (reason.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      out.push_back(ok(label + ": TCP connect", "connected to " + where + " in " + std::to_string(ms) + " ms"));
      // WinHTTP opens its own connection by host name, so the TLS entries need not concern the
      // very address that was just reached.
      tls_checks(label, *origin, s, out);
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
  // Winsock must be running for the lookups and sockets in origin_checks(). Those release their
  // lists and sockets before returning, so the cleanup at the end comes after their last use.
  WSADATA wsa{};
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  std::vector<DoctorCheck> out;
  const auto cloud = origin_of(s.cloud_api);
  const auto home = origin_of(s.home);
  // When both URLs lead to the same host and port, one pass under the label "cloud+home" replaces
  // two equal ones. A URL that does not parse makes this false, and origin_checks() then reports
  // the bad address under its own name.
  const bool shared = cloud && home && cloud->host == home->host && cloud->port == home->port;
  origin_checks(shared ? "cloud+home" : "cloud", s.cloud_api, s, out);
  if (!shared) origin_checks("home", s.home, s, out);
  ::WSACleanup();
  return out;
}

}  // namespace vardo::app
