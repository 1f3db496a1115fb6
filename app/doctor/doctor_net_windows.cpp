// The doctor's network checks on Windows: names resolved by the system, a
// non-blocking connect through Winsock, and the TLS probe through WinHTTP
// with the host client's trust. The cloud's answer is judged by the identity
// check, a real request through the host.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "app/common/messages.hpp"
#include "app/doctor/doctor_net_platform.hpp"
#include "hosts/common/proxy_env.hpp"
#include "hosts/windows/trust.hpp"
#include "hosts/windows/wide.hpp"

namespace vardo::app::net {
namespace {

std::string address_text(const sockaddr* address, std::size_t length) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(address, static_cast<socklen_t>(length), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return text;
}

// ---- TLS, certificate and clock ------------------------------------------------

class Internet {
 public:
  // Takes over the handle just as WinHTTP returned it. Null is accepted, so head() tests get()
  // right after each construction and reads GetLastError() before another call can change it.
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  // A copy would make two owners close the same handle, so copying is ruled out.
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

std::time_t time_of(const FILETIME& t) {
  // The two halves are copied one by one because a FILETIME need not be aligned for 64-bit access.
  // For example, 116444736010000000 ticks less the 1970 offset leave 10000000, which divides to 1
  // second; fractions of a second are dropped.
  ULARGE_INTEGER ticks;
  ticks.LowPart = t.dwLowDateTime;
  ticks.HighPart = t.dwHighDateTime;
  // 100 ns steps since 1601 to seconds since 1970.
  return static_cast<std::time_t>((ticks.QuadPart - 116444736000000000ULL) / 10000000ULL);
}

std::string text_of(const FILETIME& t) {
  SYSTEMTIME u{};
  if (!::FileTimeToSystemTime(&t, &u)) return "?";
  // Text such as "2030-01-02 03:04:05 GMT" takes 23 characters and a terminator, so 32 leave room
  // for a five-digit year. FileTimeToSystemTime yields UTC, hence the fixed GMT.
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u GMT", u.wYear, u.wMonth, u.wDay, u.wHour, u.wMinute,
                u.wSecond);
  return text;
}

std::string name_of(PCCERT_CONTEXT certificate, DWORD flags) {
  wchar_t name[512] = {};
  // The returned count includes the terminating null, so 1 means that no name was found and "?"
  // stands in for it. With flags 0 the subject is read, with CERT_NAME_ISSUER_FLAG the issuer.
  const DWORD n = ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, 512);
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
Probe head(const Origin& o, const native::Settings& s, const native::windows::Trust& trust) {
  Probe p;
  // Each early failure leaves through here with passed and refused still false, so failure_of()
  // decides by the code alone. The lambda returns a copy of p.
  const auto failed = [&p](DWORD code) {
    p.code = code;
    p.error = native::windows::error_text(code);
    return p;
  };
  Internet session(::WinHttpOpen(L"panelauth-doctor", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return failed(::GetLastError());
  // WinHTTP takes the time-outs as int, so a longer setting is capped at 1 << 30 = 1073741824 ms,
  // about 12 days, rather than overflowing in the cast.
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(std::min<long long>(d.count(), 1 << 30)); };
  ::WinHttpSetTimeouts(session.get(), ms(s.connect_timeout), ms(s.connect_timeout), ms(s.timeout), ms(s.timeout));
  // The port as resolved and connected above; a service name stands for 443.
  unsigned port = 443;
  // from_chars writes port only when digits lead the text: "8443" gives 8443, while "https" leaves
  // the 443 set above.
  std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
  Internet connection(
      ::WinHttpConnect(session.get(), native::windows::widen(o.host).c_str(), static_cast<INTERNET_PORT>(port), 0));
  if (connection.get() == nullptr) return failed(::GetLastError());
  Internet request(::WinHttpOpenRequest(connection.get(), L"HEAD", L"/", nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (request.get() == nullptr) return failed(::GetLastError());
  // Without this a redirect could be followed to another host, and the Date header read below
  // would then come from that host and not from the origin under test.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (trust.has_extra()) {
    // An unknown CA must not end the handshake here, because the extra CA is one WinHTTP does not
    // know. The refusal is only postponed: trust.verify() below judges the certificate before
    // passed is set. Other certificate errors, such as wrong dates or a wrong name, still fail the
    // send.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return failed(::GetLastError());

  // The query hands over a certificate context that this function must free, which it does on both
  // the refused and the passed path. If the query fails, the pointer is null: verify() receives
  // that null when there is an extra CA; otherwise the handshake still counts as passed, with
  // details left false.
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  if (!::WinHttpQueryOption(request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size))
    certificate = nullptr;
  if (trust.has_extra()) {
    const auto problem = trust.verify(certificate, o.host);
    if (problem) {
      if (certificate != nullptr) ::CertFreeCertificateContext(certificate);
      // refused tells this case apart from a failed handshake, since code stays 0 and there is no
      // WinHTTP error to sort.
      p.refused = true;
      p.error = *problem;
      return p;
    }
  }
  // Set before the response is awaited: a server that completes the handshake but sends no HTTP
  // answer still passes, and the reason goes to facts.error instead of p.error.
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
  // Taken right after the wait, so that the difference from the server's Date is not inflated by
  // later work. It is set without an answer too, because the certificate's remaining days are
  // counted from it.
  f.local_time = std::time(nullptr);
  if (!answered) {
    f.error = native::windows::error_text(::GetLastError());
    return p;
  }
  f.answered = true;
  SYSTEMTIME date{};
  DWORD date_size = sizeof date;
  // WinHTTP parses the header into a SYSTEMTIME here. If the header is absent or does not convert,
  // server_time keeps its default of -1, which the clock check reads as no usable Date.
  if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                            WINHTTP_HEADER_NAME_BY_INDEX, &date, &date_size, WINHTTP_NO_HEADER_INDEX)) {
    FILETIME t{};
    if (::SystemTimeToFileTime(&date, &t)) f.server_time = time_of(t);
  }
  wchar_t date_text[128] = {};
  // The size is given in bytes, not characters. The header is queried a second time as text so
  // that the report can quote it as the server sent it.
  DWORD text_size = sizeof date_text;
  if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_DATE, WINHTTP_HEADER_NAME_BY_INDEX, date_text, &text_size,
                            WINHTTP_NO_HEADER_INDEX))
    f.date = native::windows::narrow(date_text);
  return p;
}

// What WinHTTP's error (or the program's own verification) says of a failed handshake.
TlsFailure failure_of(const Probe& p) {
  // Must come before the switch: a refusal by verify() leaves code at 0, which would otherwise end
  // up as Unclear.
  if (p.refused) return TlsFailure::Untrusted;
  switch (p.code) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return TlsFailure::Dates;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return TlsFailure::Name;
    case ERROR_WINHTTP_SECURE_INVALID_CA: return TlsFailure::Untrusted;
    default: return TlsFailure::Unclear;
  }
}

}  // namespace

// scheme://[user@]host[:port]/...; nothing when that is not its form.
std::optional<Origin> origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  Origin o;
  o.scheme = url.substr(0, scheme_end);
  std::string authority = url.substr(scheme_end + 3);
  // find_first_of gives npos when nothing follows the authority, and erase(npos) would throw; min
  // turns that into erase(size()), which removes nothing.
  authority.erase(std::min(authority.find_first_of("/?#"), authority.size()));
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    o.user_info = true;
    authority.erase(0, at + 1);
  }
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 address. In "[::1]:8443" the last colon is at 5 and
  // the bracket at 4, so the port is "8443" and the host "[::1]", which loses its brackets below.
  // In "[::1]" the last colon is at 2, before the bracket, so the default port applies.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    o.port = authority.substr(colon + 1);
    authority.erase(colon);
  } else {
    o.port = o.scheme == "https" ? "443" : "80";
  }
  if (authority.size() > 2 && authority.front() == '[') authority = authority.substr(1, authority.size() - 2);
  o.host = authority;
  if (o.host.empty() || o.port.empty()) return std::nullopt;
  return o;
}

// Winsock has to be started before resolve() or tcp_connect() runs, so an object of this type must
// outlive those calls. Windows counts the starts, and the destructor gives back one.
NetworkUse::NetworkUse() {
  WSADATA wsa{};
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
}

NetworkUse::~NetworkUse() { ::WSACleanup(); }

ProxyRoad proxy_road(const Origin& origin, const std::string& name, const std::string& roots) {
  ProxyRoad road;
  const native::ProxyChoice proxy = native::proxy_from_env(origin.scheme, origin.host);
  road.variable = proxy.variable;
  if (!proxy.url.empty()) {
    // WinHTTP resolves and connects through the proxy: what is checked here
    // would be the wrong road.
    // A password in the variable stays out of the report.
    std::string via = proxy.url;
    const auto authority = via.find("://") == std::string::npos ? 0 : via.find("://") + 3;
    const auto at = via.find('@', authority);
    const bool credentials = at != std::string::npos && at < via.find('/', authority);
    if (credentials) via.erase(authority, at + 1 - authority);
    road.check = ok(name, format(credentials ? tr("via %1 (from %2; credentials not shown)") : tr("via %1 (from %2)"),
                                 via, proxy.variable) +
                              roots);
    // Set only on the proxy branch; the direct branch below leaves the member's default.
    road.onward = false;
    return road;
  }
  road.check = ok(name, (proxy.bypass.empty() ? std::string(tr("none from the environment; WinHTTP's system proxy "
                                                               "settings apply"))
                                              : format(tr("none: the host is listed in %1"), proxy.bypass)) +
                            roots);
  return road;
}

Resolved resolve(const Origin& target, std::chrono::steady_clock::time_point /*deadline*/) {
  addrinfo hints{};
  // AF_UNSPEC asks for IPv4 and IPv6 alike, and SOCK_STREAM keeps an address from being listed
  // once for each socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Resolved out;
  if (const int code = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list); code != 0) {
    out.error = native::windows::error_text(static_cast<DWORD>(code));
    return out;
  }
  // Every peer keeps the whole list alive.
  const std::shared_ptr<addrinfo> addresses(list, &::freeaddrinfo);
  // Each peer's pointer aims at its own entry but shares ownership of the head, so freeaddrinfo
  // runs once, when the last peer is gone. Owning an entry by itself would free part of the list.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
    out.peers.push_back({address_text(a->ai_addr, a->ai_addrlen), std::shared_ptr<const void>(addresses, a)});
  return out;
}

std::string name_server_advice() { return tr("check the host name and this machine's DNS servers"); }

// Returns an empty string on success and the reason otherwise. peer.system must hold an addrinfo
// as resolve() stored it, since the cast is unchecked.
std::string tcp_connect(const Peer& peer, std::chrono::milliseconds timeout) {
  const auto* a = static_cast<const addrinfo*>(peer.system.get());
  const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return native::windows::error_text(static_cast<DWORD>(::WSAGetLastError()));
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  std::string reason;
  // On a non-blocking socket WSAEWOULDBLOCK means that the attempt is under way, so only other
  // errors are final here.
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
    reason = native::windows::error_text(static_cast<DWORD>(::WSAGetLastError()));
  } else {
    // Winsock reports a connection that opened in the write set and one that failed in the except
    // set, so both are watched; with the write set alone a refusal would look like a time-out.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // 2500 ms become 2 s and 500 * 1000 = 500000 µs.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == 0) reason = format(tr("no answer within %1 ms"), timeout.count());
    if (n < 0 || FD_ISSET(s, &failed)) {
      // connect() itself returned only WSAEWOULDBLOCK, so the reason for a later failure has to be
      // fetched from the socket.
      int error = 0;
      int size = sizeof error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      reason = native::windows::error_text(static_cast<DWORD>(error));
    }
  }
  ::closesocket(s);
  return reason;
}

TlsProbe probe_tls(const Origin& origin, const native::Settings& s, Trust trust) {
  std::unique_ptr<native::windows::Trust> verified_with;
  if (trust == Trust::Configured) {
    try {
      verified_with = std::make_unique<native::windows::Trust>(s.ca_file);
    } catch (const std::exception&) {
      // The settings check names an unreadable CA file; the system store is
      // still worth checking.
    }
  }
  // Covers two cases: the system store was asked for, or the configured CA file could not be
  // loaded. extra_ca below is therefore read from the object in use, not from the settings.
  if (!verified_with) verified_with = std::make_unique<native::windows::Trust>();
  Probe a = head(origin, s, *verified_with);
  TlsProbe p;
  p.passed = a.passed;
  p.refused = a.refused;
  p.extra_ca = verified_with->has_extra();
  p.error = a.error;
  // Has meaning only when passed is false; after a pass the code is 0 and this yields Unclear.
  p.failure = failure_of(a);
  p.facts = std::move(a.facts);
  return p;
}

}  // namespace vardo::app::net
