// HTTP(S) form posts over WinHTTP for the Windows host (hosts/common/
// http_client.hpp says what a post promises).
//
// The body goes out late. WinHttpSendRequest is called without it: that
// connects, completes the TLS handshake and sends the headers. Only then is
// the server's certificate checked (against the extra CA file's trust, when
// one is given, since WinHTTP was told to let an unknown root through), and
// only once it passed does WinHttpWriteData send the form, which carries the
// access key. An untrusted server therefore never receives a byte of it.
// This also means a request is never sent twice: WinHTTP cannot replay a
// body it was handed piecemeal, and a request it asks to resend
// (ERROR_WINHTTP_RESEND_REQUEST) fails instead.
//
// Time-outs. WinHTTP's own time-outs bound each step (name resolution and
// connect by the connect time-out, sending, the wait for the answer and each
// read by the total one); a watchdog closes the request when the connect
// time-out passes before the request is sent, or the total time-out before
// the answer is in, which makes the blocked WinHTTP call return at once on
// Windows. (Wine 8 lets the blocked call run on to its step's time-out.)
#include "hosts/common/http_client.hpp"

#include <windows.h>
// winhttp.h needs the types of windows.h first.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "api/public.hpp"
#include "hosts/common/http_common.hpp"
#include "hosts/common/proxy_env.hpp"
#include "hosts/windows/trust.hpp"
#include "hosts/windows/wide.hpp"

namespace vardo::native {
namespace {

using Clock = std::chrono::steady_clock;
using windows::error_text;
using windows::narrow;
using windows::widen;

class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  // Hands the handle over (to the watchdog, which may close it).
  HINTERNET release() { return std::exchange(h_, nullptr); }

 private:
  HINTERNET h_;
};

DWORD milliseconds(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff));
}

// Closes the request when a deadline passes: the connect deadline until the
// request is sent, then the total one.
class Watchdog {
 public:
  Watchdog(HINTERNET request, Clock::time_point connect_by, Clock::time_point done_by)
      : request_(request), thread_([this, connect_by, done_by] { watch(connect_by, done_by); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Stops watching and closes the request unless the watchdog did.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      finished_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (!fired_) ::WinHttpCloseHandle(request_);
  }
  void sent() {
    std::lock_guard<std::mutex> guard(lock_);
    sent_ = true;
  }
  bool fired() const { return fired_; }

 private:
  void watch(Clock::time_point connect_by, Clock::time_point done_by) {
    std::unique_lock<std::mutex> guard(lock_);
    const bool in_time = wake_.wait_until(guard, connect_by, [this] { return finished_ || sent_; }) &&
                         wake_.wait_until(guard, done_by, [this] { return finished_; });
    if (in_time) return;
    fired_ = true;
    guard.unlock();  // closing may wait for the call it ends
    ::WinHttpCloseHandle(request_);
  }

  HINTERNET request_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool sent_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// URL parts as WinHTTP takes them.
struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
  std::string host_utf8;
  std::string scheme;
};

std::optional<Target> crack(const std::string& url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  Target t;
  t.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.scheme = t.https ? "https" : "http";
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  t.host_utf8 = narrow(t.host);
  if (t.host.empty()) return std::nullopt;
  return t;
}

// The environment's proxy for WinHTTP ("host:port"), which speaks to HTTP
// proxies only. Nothing: no variable applies, the session's (system) proxy
// settings stand. Throws HttpError for a proxy WinHTTP cannot use.
struct EnvProxy {
  bool direct = false;
  std::wstring server;
};
std::optional<EnvProxy> env_proxy(const Target& t, const std::string& where) {
  const ProxyChoice choice = proxy_from_env(t.scheme, t.host_utf8);
  if (!choice.bypass.empty()) return EnvProxy{true, {}};
  if (choice.url.empty()) return std::nullopt;
  std::string rest = choice.url;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) {
    const std::string name = rest.substr(0, scheme);
    if (name != "http" && name != "HTTP")
      throw HttpError(where + "the proxy in " + choice.variable + " is not an HTTP proxy, the only kind WinHTTP uses");
    rest.erase(0, scheme + 3);
  }
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);  // credentials: not used
  if (const auto slash = rest.find('/'); slash != std::string::npos) rest.erase(slash);
  if (rest.empty()) throw HttpError(where + "the proxy in " + choice.variable + " names no host");
  if (rest.find(':') == std::string::npos || rest.back() == ']') rest += ":1080";
  return EnvProxy{false, widen(rest)};
}

}  // namespace

struct HttpClient::Impl {
  Settings settings;
  windows::Trust trust;
  std::wstring agent;
  // One WinHTTP session (and its pool of kept-alive connections) per proxy
  // road: the system's settings (""), direct ("-"), or a named proxy.
  std::mutex lock;
  std::map<std::wstring, HINTERNET> sessions;

  explicit Impl(const Settings& s) : settings(s), trust(s.ca_file), agent(widen("panelauth/" + s.version)) {
    (void)session_for(std::nullopt);  // WinHTTP is there, or the client fails at once
  }
  ~Impl() {
    for (const auto& [road, session] : sessions) ::WinHttpCloseHandle(session);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  HINTERNET session_for(const std::optional<EnvProxy>& proxy) {
    const std::wstring road = !proxy ? L"" : proxy->direct ? L"-" : proxy->server;
    std::lock_guard<std::mutex> guard(lock);
    if (const auto it = sessions.find(road); it != sessions.end()) return it->second;
    HINTERNET session = nullptr;
    if (!proxy) {
      // The system's proxy settings as Windows 8.1 and later apply them (the
      // automatic configuration included); where that kind is unknown, the
      // WinHTTP settings (netsh winhttp).
      session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
      if (session == nullptr)
        session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    } else if (proxy->direct) {
      session =
          ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->server.c_str(),
                              WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session == nullptr) throw HttpError("WinHTTP failed to start: " + error_text(::GetLastError()));
    sessions.emplace(road, session);
    return session;
  }
};

HttpClient::HttpClient(const Settings& settings) : impl_(std::make_unique<Impl>(settings)) {}

HttpClient::~HttpClient() = default;

std::string HttpClient::post(const std::string& url, const Json& fields) {
  const std::string body = form_encode(fields);
  const Settings& s = impl_->settings;
  const std::string where = post_failed(url);
  const auto target = crack(url);
  if (!target) throw HttpError(where + "the URL does not parse");
  // Every request carries the access key: never in clear text.
  if (!target->https && !s.allow_plain_http) throw HttpError(where + "only https:// URLs are allowed");
  const auto proxy = env_proxy(*target, where);

  const auto start = Clock::now();
  Internet connection(::WinHttpConnect(impl_->session_for(proxy), target->host.c_str(), target->port, 0));
  if (connection.get() == nullptr) throw HttpError(where + error_text(::GetLastError()));
  Internet request(::WinHttpOpenRequest(connection.get(), L"POST", target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, target->https ? WINHTTP_FLAG_SECURE : 0));
  if (request.get() == nullptr) throw HttpError(where + error_text(::GetLastError()));
  HINTERNET h = request.get();

  const DWORD connect_ms = milliseconds(std::min(s.connect_timeout, s.timeout));
  const DWORD total_ms = milliseconds(s.timeout);
  ::WinHttpSetTimeouts(h, static_cast<int>(connect_ms), static_cast<int>(connect_ms), static_cast<int>(total_ms),
                       static_cast<int>(total_ms));
  // The wait for the answer's headers has a time-out of its own.
  ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, const_cast<DWORD*>(&total_ms), sizeof total_ms);
  // Redirects are not followed: a redirected POST would be sent elsewhere;
  // the module sees the redirect page as an undecodable answer.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (impl_->trust.has_extra()) {
    // The chain is verified here (trust.hpp), before the body goes out.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ::WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }

  Watchdog watchdog(request.release(), start + std::chrono::milliseconds(connect_ms),
                    start + std::chrono::milliseconds(total_ms));
  const auto failed = [&](DWORD error) -> HttpError {
    // Wine's WinHTTP reports its own receive time-out as the socket's (WSAETIMEDOUT).
    if (watchdog.fired() || error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT || error == ERROR_TIMEOUT)
      return HttpError(where + "timed out");
    return HttpError(where + error_text(error));
  };

  static const wchar_t kHeaders[] = L"Content-Type: application/x-www-form-urlencoded\r\n";
  if (!::WinHttpSendRequest(h, kHeaders, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(body.size()), 0))
    throw failed(::GetLastError());
  watchdog.sent();

  if (target->https && impl_->trust.has_extra()) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!::WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size)) certificate = nullptr;
    const auto problem = impl_->trust.verify(certificate, target->host_utf8);
    if (certificate != nullptr) ::CertFreeCertificateContext(certificate);
    if (problem) throw HttpError(where + "TLS: " + *problem);
  }

  for (std::size_t sent = 0; sent < body.size();) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(body.size() - sent, 1u << 20));
    if (!::WinHttpWriteData(h, body.data() + sent, chunk, &n)) throw failed(::GetLastError());
    sent += n;
  }
  if (!::WinHttpReceiveResponse(h, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_WINHTTP_RESEND_REQUEST)
      throw HttpError(where + "the connection was lost after the request was sent; it is not sent again");
    throw failed(error);
  }

  const std::size_t cap = s.max_answer_bytes;
  const auto too_large = [&] {
    return HttpError(where + "the answer is larger than " + std::to_string(cap) + " bytes");
  };
  std::string answer;
  wchar_t length_text[32] = {};
  DWORD length_size = sizeof length_text;
  if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text, &length_size,
                            WINHTTP_NO_HEADER_INDEX)) {
    const unsigned long long length = std::wcstoull(length_text, nullptr, 10);
    if (length > cap) throw too_large();
    answer.reserve(static_cast<std::size_t>(length) + kJsonPadding);
  }
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(h, &available)) throw failed(::GetLastError());
    if (available == 0) break;
    if (available > cap - answer.size()) throw too_large();
    const std::size_t at = answer.size();
    answer.resize(at + available);
    DWORD n = 0;
    if (!::WinHttpReadData(h, answer.data() + at, available, &n)) throw failed(::GetLastError());
    answer.resize(at + n);
  }
  if (!is_utf8(answer)) throw HttpError(where + "the answer is not UTF-8 text");
  return answer;
}

}  // namespace vardo::native
