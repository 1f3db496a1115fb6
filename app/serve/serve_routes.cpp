// The route table of the web front: what each path answers, and the guards
// every request passes first. How requests arrive is up to serve_http.cpp.
#include <algorithm>
#include <array>
#include <cctype>
#include <new>

#include "app/serve/serve_api.hpp"
#include "app/serve/serve_routes.hpp"
#include "app/serve/web_assets.hpp"
#include "class/panelAuth.hpp"
#include "hosts/redis/redis_client.hpp"

namespace vardo::app::serve {

namespace {

Response json_reply(unsigned status, const Json& body) {
  return Response{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType, {}};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view content_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

const WebAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& asset : web_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// Browsers reach the loopback address by this name as well.
bool answers_to_localhost(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

}  // namespace

Response error_reply(unsigned status, const std::string& message) {
  return json_reply(status, Json{{"error", message}});
}

Routes::Routes(const ServerConfig& config, native::NativeHost& host, SessionStore& sessions, AccessLog& log,
               const Redactor& redact, std::string login_token)
    : config_(config), host_(host), sessions_(sessions), log_(log), redact_(redact), token_(std::move(login_token)) {}

// One route: which paths it answers, with which methods, what it needs
// first and who answers it.
struct Routes::Route {
  enum class Match {
    Assets,     // the page's files ("/" is "/index.html"), answered by screen() on the connection's thread
    Exact,      // `path` itself
    Operation,  // `path` and an operation's name
  };
  Match match;
  std::string_view path;
  bool post;               // POST only; otherwise GET and HEAD
  std::string_view allow;  // the Allow header of a refused method
  bool api;                // refusals in JSON; a page's in plain text
  bool session;            // a logged-in browser session is needed
  bool csrf;               // and its anti-forgery token with the request
  Response (Routes::*handler)(const Request&, BrowserSession*, std::string_view);
};

const Routes::Route* Routes::find_route(std::string_view url, std::string_view& rest) {
  using M = Route::Match;
  // The QR code is an image the page cannot send headers for; it shows
  // only the text it was sent.
  static constexpr std::array<Route, 7> kTable{{
      {M::Assets, "", false, "GET, HEAD", false, false, false, nullptr},
      {M::Exact, "/login", false, "GET", false, false, false, &Routes::login_link},
      {M::Exact, "/api/login", true, "POST", true, false, false, &Routes::login_form},
      {M::Exact, "/api/session", false, "GET", true, true, true, &Routes::session_info},
      {M::Exact, "/api/logout", true, "POST", true, true, true, &Routes::logout},
      {M::Exact, "/api/qr", false, "GET", true, true, false, &Routes::qr},
      {M::Operation, "/api/op/", true, "POST", true, true, true, &Routes::operation},
  }};
  for (const Route& route : kTable) {
    const bool found = route.match == M::Assets  ? find_asset(url) != nullptr
                       : route.match == M::Exact ? url == route.path
                                                 : url.starts_with(route.path);
    if (!found) continue;
    rest = route.match == M::Operation ? url.substr(route.path.size()) : std::string_view();
    return &route;
  }
  return nullptr;
}

std::string Routes::log_path_of(const std::string& url) {
  std::string_view rest;
  const Route* route = find_route(url, rest);
  if (route == nullptr) return "(unknown)";
  switch (route->match) {
    case Route::Match::Assets: return std::string(find_asset(url)->path);
    case Route::Match::Exact: return url;
    case Route::Match::Operation: return exposed(rest) ? url : std::string(route->path) + "(unknown)";
  }
  return "(unknown)";
}

void Routes::listening(std::uint16_t port) {
  port_ = port;
  allow(config_.bind.find(':') != std::string::npos ? "[" + config_.bind + "]" : config_.bind);
  if (answers_to_localhost(config_.bind)) allow("localhost");
  for (const auto& name : config_.allow_hosts) allow(name);
  ready_.store(true, std::memory_order_release);
}

void Routes::allow(const std::string& name) {
  const std::string with_port = lower(name) + ":" + std::to_string(port_);
  hosts_.push_back(with_port);
  origins_.push_back(std::string(tls() ? "https://" : "http://") + with_port);
}

std::string Routes::cookie(const std::string& value, bool expire) const {
  std::string text = std::string(kCookieName) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (expire) text += "; Max-Age=0";
  if (tls()) text += "; Secure";
  return text;
}

std::optional<Response> Routes::screen(const Request& r) const {
  const bool is_get = r.method == "GET" || r.method == "HEAD";
  if (!ready_.load(std::memory_order_acquire)) return error_reply(503, "starting; try again");

  // A page of another site, or a name that resolves here by DNS rebinding,
  // must not reach the operations with this browser's cookie.
  if (!r.host || std::find(hosts_.begin(), hosts_.end(), lower(*r.host)) == hosts_.end()) {
    return error_reply(403, "unexpected Host header; open " + origins_.front() + "/");
  }
  if (r.origin && std::find(origins_.begin(), origins_.end(), lower(*r.origin)) == origins_.end()) {
    return error_reply(403, "cross-origin request refused");
  }
  if (r.too_big) return error_reply(413, "the request body is too large");

  std::string_view rest;
  const Route* route = find_route(r.url, rest);
  if (route == nullptr) return Response{404, "not found\n", kTextType, {}};
  if (route->post ? r.method != "POST" : !is_get) {
    return route->api ? Response{405,
                                 route->post ? R"({"error": "use POST"})" : R"({"error": "use GET"})",
                                 kJsonType,
                                 {{"Allow", std::string(route->allow)}}}
                      : Response{405, "method not allowed\n", kTextType, {{"Allow", std::string(route->allow)}}};
  }
  if (route->match == Route::Match::Assets) {
    const WebAsset* asset = find_asset(r.url);
    return Response{200, std::string(asset->body), std::string(content_type_of(asset->path)), {}};
  }
  return std::nullopt;
}

bool Routes::needs_cloud(const Request& r) {
  std::string_view rest;
  const Route* route = find_route(r.url, rest);
  if (route == nullptr || route->match != Route::Match::Operation) return false;
  const OperationInfo* info = find_operation(rest);
  return info != nullptr && info->reaches_cloud;
}

Response Routes::answer(const Request& r) {
  try {
    return route(r);
  } catch (const std::bad_alloc&) {
    throw;  // refused by the server with an answer made beforehand
  } catch (const native::RedisError& e) {
    // The shared session store is down: the browser may try again, and
    // this process keeps serving.
    log_.note(e.what());
    return error_reply(503, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, redact_(e.what()));
  }
}

Response Routes::route(const Request& r) {
  std::string_view rest;
  const Route* route = find_route(r.url, rest);
  // screen() answered every other path.
  if (route == nullptr || route->handler == nullptr) return Response{404, "not found\n", kTextType, {}};
  if (!route->session) return (this->*route->handler)(r, nullptr, rest);

  auto session = r.session_id ? sessions_.find(*r.session_id) : nullptr;
  if (!session) return error_reply(401, "not logged in: open the login URL that panelauth serve printed");
  // The cookie alone is not enough: browsers send it to every port of this
  // host, so a page served there by someone else receives it. The token was
  // handed to our own page only, at login.
  if (route->csrf && !(r.csrf && equal_secret(*r.csrf, session->csrf))) {
    return error_reply(403, "missing or wrong anti-forgery token: log in again with the login URL");
  }
  return (this->*route->handler)(r, session.get(), rest);
}

Response Routes::login_link(const Request& r, BrowserSession* /*session*/, std::string_view /*rest*/) {
  return login(r, r.token_arg.value_or(""), true);
}

Response Routes::login_form(const Request& r, BrowserSession* /*session*/, std::string_view /*rest*/) {
  auto fields = parse_form(r.body);
  const std::string offered = fields && fields->contains("token") ? fields->at("token") : "";
  return login(r, offered, false);
}

Response Routes::session_info(const Request& /*r*/, BrowserSession* /*session*/, std::string_view /*rest*/) {
  Json ops = Json::array();
  for (const auto& op : exposed_operations()) ops.push_back(op);
  Json notices = Json::array();
  for (const auto& n : config_.notices) notices.push_back(Json{{"kind", n.kind}, {"detail", n.detail}});
  return json_reply(200, Json{{"idle_seconds", sessions_.idle().count()},
                              {"sandbox", config_.sandbox},
                              {"notices", notices},
                              {"operations", ops}});
}

Response Routes::logout(const Request& /*r*/, BrowserSession* session, std::string_view /*rest*/) {
  sessions_.remove(session->id);
  Response out = json_reply(200, Json{{"status", true}});
  out.headers.emplace_back("Set-Cookie", cookie("", true));
  return out;
}

Response Routes::qr(const Request& r, BrowserSession* /*session*/, std::string_view /*rest*/) {
  try {
    return Response{200, qr_svg(r.text_arg.value_or("")), "image/svg+xml", {}};
  } catch (const std::invalid_argument& e) {
    return error_reply(400, e.what());
  }
}

Response Routes::login(const Request& r, std::string_view offered, bool redirect) {
  if (!equal_secret(offered, token_)) {
    if (redirect) {
      return Response{
          403, "This login link is not valid. Use the login URL that panelauth serve printed.\n", kTextType, {}};
    }
    return error_reply(403, "invalid login token");
  }
  // A fresh id on every login: an id someone planted before cannot be reused.
  if (r.session_id) sessions_.remove(*r.session_id);
  auto session = sessions_.create();
  // The anti-forgery token goes to our own page only, this once: in the
  // fragment of the address it is sent to (which the page reads, keeps in
  // its origin's storage and removes from the address bar, and which no
  // browser sends on), or in the answer to its login form.
  Response out = redirect ? Response{303, "", kTextType, {{"Location", "/#csrf=" + session->csrf}}}
                          : json_reply(200, Json{{"status", true}, {"csrf", session->csrf}});
  out.headers.emplace_back("Set-Cookie", cookie(session->id, false));
  return out;
}

Response Routes::operation(const Request& r, BrowserSession* session, std::string_view name) {
  const OperationInfo* info = exposed_operation(name);
  if (info == nullptr) return error_reply(404, "no such operation");
  if (!r.body.empty() &&
      (!r.content_type || !lower(*r.content_type).starts_with("application/x-www-form-urlencoded"))) {
    return error_reply(415, "send the parameters as application/x-www-form-urlencoded");
  }
  auto fields = parse_form(r.body);
  if (!fields) return error_reply(400, "the form body is malformed");
  Reply reply = call_operation(host_, session->session.get(), *info, *fields, redact_);
  Response out{reply.status, std::move(reply.body), kJsonType, {}};
  // Beside the result, for a page that must tell "none" from "no answer"
  // and say how old a stored copy is.
  if (reply.cloud_failed) out.headers.emplace_back("X-Cloud-Answer", "none");
  if (reply.stored_at) out.headers.emplace_back("X-Stored-At", std::to_string(*reply.stored_at));
  return out;
}

}  // namespace vardo::app::serve
