// What each path of the web front answers, apart from how requests arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/redact.hpp"
#include "app/serve/serve_config.hpp"
#include "app/serve/serve_log.hpp"
#include "app/serve/serve_sessions.hpp"
#include "hosts/common/native_host.hpp"

namespace vardo::app::serve {

inline constexpr const char* kCookieName = "panelauth_sid";
inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";
// The Content-Security-Policy of every HTML answer.
inline constexpr const char* kPageSecurity =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

struct Response {
  unsigned status = 200;
  std::string body;
  std::string type = kJsonType;
  std::vector<std::pair<std::string, std::string>> headers;
};

Response error_reply(unsigned status, const std::string& message);

// What the routes read of a request, copied off the connection, so that a
// worker can answer it while the connection waits.
struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> csrf;
  std::optional<std::string> content_type;
  std::optional<std::string> session_id;  // the session cookie
  std::optional<std::string> token_arg;   // ?token= of /login
  std::optional<std::string> text_arg;    // ?text= of /api/qr
  std::string body;
  bool too_big = false;
};

// What each path answers, apart from how requests arrive: the guards every
// request passes (Host, Origin, method, size), the login, the session and the
// operations. Thread-safe once listening() was called.
class Routes {
 public:
  Routes(const ServerConfig& config, native::NativeHost& host, SessionStore& sessions, AccessLog& log,
         const Redactor& redact, std::string login_token);

  // The server listens on `port`: from now on it answers to its own names.
  void listening(std::uint16_t port);
  // "http://127.0.0.1:PORT" (https with TLS; the bind address otherwise).
  std::string origin() const { return origins_.front(); }

  // The answers that need no store and no cloud, given on the connection's
  // own thread; nothing when the request must go to a worker.
  std::optional<Response> screen(const Request& r) const;
  // The rest, on a worker. Throws std::bad_alloc when memory runs out.
  Response answer(const Request& r);
  // Whether the answer may wait on the cloud (an operation the registry says
  // may reach it), so that it goes to the cloud's workers.
  static bool needs_cloud(const Request& r);

  // The path as the log shows it: only routes this server knows, so a token
  // or other text someone put in a URL never reaches the log.
  static std::string log_path_of(const std::string& url);

 private:
  bool tls() const { return !config_.tls_cert_pem.empty(); }
  void allow(const std::string& name);
  std::string cookie(const std::string& value, bool expire) const;
  // One row of the route table (serve_routes.cpp), which the log, the
  // screening and the routing all read.
  struct Route;
  // The route of `url` and the rest of the path past its prefix; null for
  // a path the server does not know.
  static const Route* find_route(std::string_view url, std::string_view& rest);
  Response route(const Request& r);
  Response login(const Request& r, std::string_view offered, bool redirect);
  // The handlers of the routes; `session` is null where the route needs none.
  Response login_link(const Request& r, BrowserSession* session, std::string_view rest);
  Response login_form(const Request& r, BrowserSession* session, std::string_view rest);
  Response session_info(const Request& r, BrowserSession* session, std::string_view rest);
  Response logout(const Request& r, BrowserSession* session, std::string_view rest);
  Response qr(const Request& r, BrowserSession* session, std::string_view rest);
  Response operation(const Request& r, BrowserSession* session, std::string_view name);

  const ServerConfig& config_;
  native::NativeHost& host_;
  SessionStore& sessions_;
  AccessLog& log_;
  const Redactor& redact_;
  const std::string token_;
  std::uint16_t port_ = 0;
  std::vector<std::string> hosts_;    // Host header values this server answers to, lower case
  std::vector<std::string> origins_;  // the Origin values of its own pages
  std::atomic<bool> ready_{false};    // hosts and origins are known
};

}  // namespace vardo::app::serve
