// The HTTP side of the web front: libmicrohttpd with a thread per
// connection (an operation may wait on the cloud for a while, and must not
// hold up other browsers' requests), the guards every request passes, and
// the routes.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "app/serve_internal.hpp"

namespace vardo::app::serve {

namespace {

constexpr const char* kCookieName = "panelauth_sid";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kPageSecurity =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

struct Response {
  unsigned status = 200;
  std::string body;
  std::string type = kJsonType;
  std::vector<std::pair<std::string, std::string>> headers;
};

Response json_reply(unsigned status, const Json& body) {
  return Response{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType, {}};
}

Response error_reply(unsigned status, const std::string& message) {
  return json_reply(status, Json{{"error", message}});
}

// One request from its first byte to its end.
struct Exchange {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string method;
  std::string log_path = "-";  // see log_path_of: never the raw URL
  std::string body;
  bool too_big = false;
  unsigned status = 0;
};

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

// The path as the log shows it: only routes this server knows, so a token or
// other text someone put in a URL never reaches the log.
std::string log_path_of(const std::string& url) {
  if (const WebAsset* asset = find_asset(url)) return std::string(asset->path);
  if (url == "/login" || url == "/api/login" || url == "/api/session" || url == "/api/logout" || url == "/api/qr") {
    return url;
  }
  if (url.starts_with("/api/op/")) return exposed(url.substr(8)) ? url : "/api/op/(unknown)";
  return "(unknown)";
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  native::NativeHost& host;
  SessionStore& sessions;
  AccessLog& log;
  const Redactor& redact;
  std::string token;

  MHD_Daemon* daemon = nullptr;
  std::uint16_t port = 0;
  std::vector<std::string> hosts;    // Host header values this server answers to, lower case
  std::vector<std::string> origins;  // the Origin values of its own pages

  std::mutex flight_lock;
  std::condition_variable flight_done;
  int in_flight = 0;
  std::atomic<bool> stopping{false};

  Impl(ServerConfig c, native::NativeHost& h, SessionStore& s, AccessLog& l, const Redactor& r, std::string t)
      : config(std::move(c)), host(h), sessions(s), log(l), redact(r), token(std::move(t)) {}

  bool tls() const { return !config.tls_cert_pem.empty(); }

  std::string host_name() const {
    return config.bind.find(':') != std::string::npos ? "[" + config.bind + "]" : config.bind;
  }

  void allow(const std::string& name) {
    const std::string with_port = lower(name) + ":" + std::to_string(port);
    hosts.push_back(with_port);
    origins.push_back(std::string(tls() ? "https://" : "http://") + with_port);
  }

  // ---- The request's guards ----

  static const char* header(MHD_Connection* c, const char* name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  }

  std::shared_ptr<BrowserSession> session_of(MHD_Connection* c) {
    const char* id = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, kCookieName);
    return id == nullptr ? nullptr : sessions.find(id);
  }

  static bool csrf_ok(MHD_Connection* c, const BrowserSession& s) {
    const char* sent = header(c, "X-CSRF-Token");
    return sent != nullptr && equal_secret(sent, s.csrf);
  }

  std::string cookie(const std::string& value, bool expire) const {
    std::string text = std::string(kCookieName) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (expire) text += "; Max-Age=0";
    if (tls()) text += "; Secure";
    return text;
  }

  // ---- Routes ----

  Response route(MHD_Connection* c, Exchange& ex, const std::string& url);
  Response login(MHD_Connection* c, std::string_view offered, bool redirect);
  Response operation(MHD_Connection* c, const Exchange& ex, const std::string& name, BrowserSession& session);

  MHD_Result send(MHD_Connection* c, Exchange& ex, const Response& r) {
    MHD_Response* response =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (r.type.starts_with("text/html")) MHD_add_response_header(response, "Content-Security-Policy", kPageSecurity);
    for (const auto& [name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    // While stopping, keep-alive would hand the client a connection about to close.
    if (stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result rc = MHD_queue_response(c, r.status, response);
    MHD_destroy_response(response);
    ex.status = r.status;
    return rc;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* data, std::size_t* size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    if (*con_cls == nullptr) {
      auto* ex = new Exchange;
      ex->method = method != nullptr ? method : "";
      ex->log_path = log_path_of(url != nullptr ? url : "");
      *con_cls = ex;
      {
        std::lock_guard guard(self->flight_lock);
        ++self->in_flight;
      }
      // Refused before the body is read, so a large upload is never taken in.
      const char* length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && std::strtoull(length, nullptr, 10) > self->config.max_body) {
        ex->too_big = true;
        return self->send(c, *ex, error_reply(413, "the request body is too large"));
      }
      return MHD_YES;
    }
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (*size != 0) {
      if (!ex->too_big && ex->body.size() + *size <= self->config.max_body) {
        ex->body.append(data, *size);
      } else {
        ex->too_big = true;
        ex->body.clear();
      }
      *size = 0;
      return MHD_YES;
    }
    if (ex->status != 0) return MHD_YES;  // answered already (refused upload)
    Response r;
    try {
      r = self->route(c, *ex, url != nullptr ? url : "");
    } catch (const native::RedisError& e) {
      // The shared session store is down: the browser may try again, and
      // this process keeps serving.
      self->log.note(e.what());
      r = error_reply(503, e.what());
    } catch (const std::exception& e) {
      r = error_reply(500, self->redact(e.what()));
    }
    return self->send(c, *ex, r);
  }

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex == nullptr) return;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ex->start);
    self->log.request(ex->method, ex->log_path, ex->status, took);
    delete ex;
    *con_cls = nullptr;
    std::lock_guard guard(self->flight_lock);
    if (--self->in_flight == 0) self->flight_done.notify_all();
  }
};

Response Server::Impl::route(MHD_Connection* c, Exchange& ex, const std::string& url) {
  const std::string& method = ex.method;
  const bool is_get = method == "GET" || method == "HEAD";

  // A page of another site, or a name that resolves here by DNS rebinding,
  // must not reach the operations with this browser's cookie.
  const char* host_header = header(c, MHD_HTTP_HEADER_HOST);
  if (host_header == nullptr || std::find(hosts.begin(), hosts.end(), lower(host_header)) == hosts.end()) {
    return error_reply(403, "unexpected Host header; open " + origins.front() + "/");
  }
  if (const char* origin = header(c, "Origin")) {
    if (std::find(origins.begin(), origins.end(), lower(origin)) == origins.end()) {
      return error_reply(403, "cross-origin request refused");
    }
  }
  if (ex.too_big) return error_reply(413, "the request body is too large");

  if (const WebAsset* asset = find_asset(url)) {
    if (!is_get) return Response{405, "method not allowed\n", kTextType, {{"Allow", "GET, HEAD"}}};
    return Response{200, std::string(asset->body), std::string(content_type_of(asset->path)), {}};
  }

  if (url == "/login") {
    if (!is_get) return Response{405, "method not allowed\n", kTextType, {{"Allow", "GET"}}};
    const char* offered = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    return login(c, offered != nullptr ? offered : "", true);
  }
  if (url == "/api/login") {
    if (method != "POST") return Response{405, R"({"error": "use POST"})", kJsonType, {{"Allow", "POST"}}};
    auto fields = parse_form(ex.body);
    const std::string offered = fields && fields->contains("token") ? fields->at("token") : "";
    return login(c, offered, false);
  }

  const bool is_op = url.starts_with("/api/op/");
  if (!is_op && url != "/api/session" && url != "/api/logout" && url != "/api/qr") {
    return Response{404, "not found\n", kTextType, {}};
  }
  const std::string name = is_op ? url.substr(8) : "";

  const bool wants_post = is_op || url == "/api/logout";
  if (wants_post && method != "POST") return Response{405, R"({"error": "use POST"})", kJsonType, {{"Allow", "POST"}}};
  if (!wants_post && !is_get) return Response{405, R"({"error": "use GET"})", kJsonType, {{"Allow", "GET"}}};

  auto session = session_of(c);
  if (!session) return error_reply(401, "not logged in: open the login URL that panelauth serve printed");
  if (wants_post && !csrf_ok(c, *session)) return error_reply(403, "missing or wrong anti-forgery token");

  if (url == "/api/session") {
    Json ops = Json::array();
    for (const auto& op : exposed_operations()) ops.push_back(op);
    return json_reply(200, Json{{"csrf", session->csrf},
                                {"idle_seconds", sessions.idle().count()},
                                {"sandbox", config.sandbox},
                                {"operations", ops}});
  }
  if (url == "/api/logout") {
    sessions.remove(session->id);
    Response r = json_reply(200, Json{{"status", true}});
    r.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookie("", true));
    return r;
  }
  if (url == "/api/qr") {
    const char* text = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "text");
    try {
      return Response{200, qr_svg(text != nullptr ? text : ""), "image/svg+xml", {}};
    } catch (const std::invalid_argument& e) {
      return error_reply(400, e.what());
    }
  }
  return operation(c, ex, name, *session);
}

Response Server::Impl::login(MHD_Connection* c, std::string_view offered, bool redirect) {
  if (!equal_secret(offered, token)) {
    if (redirect) {
      return Response{
          403, "This login link is not valid. Use the login URL that panelauth serve printed.\n", kTextType, {}};
    }
    return error_reply(403, "invalid login token");
  }
  // A fresh id on every login: an id someone planted before cannot be reused.
  if (const char* old = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, kCookieName)) sessions.remove(old);
  auto session = sessions.create();
  Response r = redirect ? Response{303, "", kTextType, {{MHD_HTTP_HEADER_LOCATION, "/"}}}
                        : json_reply(200, Json{{"status", true}});
  r.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookie(session->id, false));
  return r;
}

Response Server::Impl::operation(MHD_Connection* c, const Exchange& ex, const std::string& name,
                                 BrowserSession& session) {
  if (!exposed(name)) return error_reply(404, "no such operation");
  const char* type = header(c, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (!ex.body.empty() && (type == nullptr || !lower(type).starts_with("application/x-www-form-urlencoded"))) {
    return error_reply(415, "send the parameters as application/x-www-form-urlencoded");
  }
  auto fields = parse_form(ex.body);
  if (!fields) return error_reply(400, "the form body is malformed");
  Reply reply = call_operation(host, session.session.get(), name, *fields, redact);
  return Response{reply.status, std::move(reply.body), kJsonType, {}};
}

// ---- Server ----

Server::Server(ServerConfig config, native::NativeHost& host, SessionStore& sessions, AccessLog& log,
               const Redactor& redact, std::string login_token)
    : impl_(std::make_unique<Impl>(std::move(config), host, sessions, log, redact, std::move(login_token))) {}

Server::~Server() { shutdown(std::chrono::seconds(0)); }

void Server::start() {
  Impl& d = *impl_;
  if (d.daemon != nullptr) return;
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, d.config.bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(d.config.port);
  } else if (inet_pton(AF_INET6, d.config.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(d.config.port);
    flags |= MHD_USE_IPv6;
  } else {
    throw std::runtime_error("--bind takes an IP address, not '" + d.config.bind + "'");
  }
  if (d.tls()) flags |= MHD_USE_TLS;

  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), &d},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(d.config.max_connections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(d.config.connection_timeout_s), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(d.config.connection_memory), nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
  };
  if (d.tls()) {
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(d.config.tls_key_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(d.config.tls_cert_pem.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  d.daemon = MHD_start_daemon(flags, d.config.port, nullptr, nullptr, &Impl::on_request, &d, MHD_OPTION_ARRAY,
                              options.data(), MHD_OPTION_END);
  if (d.daemon == nullptr) {
    throw std::runtime_error("cannot listen on " + d.config.bind + ":" + std::to_string(d.config.port) +
                             (d.tls() ? " (or the TLS certificate and key do not fit together)" : ""));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d.daemon, MHD_DAEMON_INFO_BIND_PORT);
  d.port = info != nullptr ? info->port : d.config.port;

  d.allow(d.host_name());
  if (answers_to_localhost(d.config.bind)) d.allow("localhost");
  for (const auto& name : d.config.allow_hosts) d.allow(name);
}

void Server::shutdown(std::chrono::seconds grace) {
  Impl& d = *impl_;
  if (d.daemon == nullptr) return;
  d.stopping = true;
  const MHD_socket listener = MHD_quiesce_daemon(d.daemon);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  {
    std::unique_lock guard(d.flight_lock);
    d.flight_done.wait_for(guard, grace, [&] { return d.in_flight == 0; });
  }
  MHD_stop_daemon(d.daemon);
  d.daemon = nullptr;
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::origin() const { return impl_->origins.front(); }

}  // namespace vardo::app::serve
