// The HTTP side of the web front: libmicrohttpd reading connections on a few
// epoll threads, the requests carried out on workers (an operation may wait
// on the cloud for a while, and must not hold up other browsers' requests),
// the deadlines every connection lives under, the guards every request
// passes, and the routes.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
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

// A request being answered on a worker, shared by the two.
struct Job {
  std::mutex lock;
  MHD_Connection* connection = nullptr;  // while suspended and waiting; null once answered or given up
  std::optional<Response> response;
};

// One request from its first byte to its end.
struct Exchange {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string method;
  std::string log_path = "-";  // see log_path_of: never the raw URL
  Request request;
  std::shared_ptr<Job> job;  // set once it went to a worker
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
  std::unique_ptr<ConnectionSlots> slots;
  std::unique_ptr<Workers> workers;

  std::mutex flight_lock;
  std::condition_variable flight_done;
  int in_flight = 0;
  std::set<std::shared_ptr<Job>> running;  // jobs posted and not yet answered
  std::atomic<bool> stopping{false};
  std::atomic<bool> ready{false};  // hosts and origins are known (the port is, once listening)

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

  std::string cookie(const std::string& value, bool expire) const {
    std::string text = std::string(kCookieName) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (expire) text += "; Max-Age=0";
    if (tls()) text += "; Secure";
    return text;
  }

  static std::optional<std::string> value_of(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
    const char* value = MHD_lookup_connection_value(c, kind, name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }

  static Request read_request(MHD_Connection* c, const char* url, const char* method) {
    Request r;
    r.method = method != nullptr ? method : "";
    r.url = url != nullptr ? url : "";
    r.host = value_of(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    r.origin = value_of(c, MHD_HEADER_KIND, "Origin");
    r.csrf = value_of(c, MHD_HEADER_KIND, "X-CSRF-Token");
    r.content_type = value_of(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    r.session_id = value_of(c, MHD_COOKIE_KIND, kCookieName);
    r.token_arg = value_of(c, MHD_GET_ARGUMENT_KIND, "token");
    r.text_arg = value_of(c, MHD_GET_ARGUMENT_KIND, "text");
    return r;
  }

  static ConnectionSlots::Slot* slot_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<ConnectionSlots::Slot*>(info->socket_context) : nullptr;
  }

  // ---- Routes ----

  // The answers that need no store and no cloud, given on the connection's
  // own thread; nothing when the request must go to a worker.
  std::optional<Response> screen(const Request& r) const;
  // The rest, on a worker.
  Response answer(const Request& r);
  Response route(const Request& r);
  Response login(const Request& r, std::string_view offered, bool redirect);
  Response operation(const Request& r, const std::string& name, BrowserSession& session);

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
    slots->enter(slot_of(c), ConnectionSlots::Phase::Replying);
    return rc;
  }

  // The connection waits (costing no thread) while a worker answers.
  void hand_to_worker(MHD_Connection* c, Exchange& ex) {
    auto job = std::make_shared<Job>();
    job->connection = c;
    ex.job = job;
    {
      std::lock_guard guard(flight_lock);
      running.insert(job);
    }
    slots->enter(slot_of(c), ConnectionSlots::Phase::Working);
    MHD_suspend_connection(c);
    workers->post([this, job, request = std::move(ex.request)] {
      bool given_up = false;
      {
        std::lock_guard guard(job->lock);
        given_up = job->connection == nullptr;  // at shutdown: not carried out
      }
      if (!given_up) hand_back(*job, answer(request));
      std::lock_guard guard(flight_lock);
      running.erase(job);
    });
  }

  // Gives the job its answer and wakes its connection, unless someone did
  // already. The connection is resumed outside the job's lock: the server's
  // thread takes that lock when it picks the answer up.
  static void hand_back(Job& job, Response r) {
    MHD_Connection* waiting = nullptr;
    {
      std::lock_guard guard(job.lock);
      std::swap(waiting, job.connection);
      if (waiting != nullptr) job.response = std::move(r);
    }
    if (waiting != nullptr) MHD_resume_connection(waiting);
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* data, std::size_t* size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    if (*con_cls == nullptr) {
      auto* ex = new Exchange;
      ex->request = read_request(c, url, method);
      ex->method = ex->request.method;
      ex->log_path = log_path_of(ex->request.url);
      *con_cls = ex;
      {
        std::lock_guard guard(self->flight_lock);
        ++self->in_flight;
      }
      self->slots->enter(slot_of(c), ConnectionSlots::Phase::Body);
      // Refused before the body is read, so a large upload is never taken in.
      const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && std::strtoull(length, nullptr, 10) > self->config.max_body) {
        ex->request.too_big = true;
        return self->send(c, *ex, error_reply(413, "the request body is too large"));
      }
      return MHD_YES;
    }
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (*size != 0) {
      std::string& body = ex->request.body;
      if (!ex->request.too_big && body.size() + *size <= self->config.max_body) {
        body.append(data, *size);
      } else {
        ex->request.too_big = true;
        body.clear();
      }
      *size = 0;
      return MHD_YES;
    }
    if (ex->status != 0) return MHD_YES;  // answered already (refused upload)
    if (ex->job) {                        // back from its worker
      std::optional<Response> r;
      {
        std::lock_guard guard(ex->job->lock);
        r = std::move(ex->job->response);
      }
      return r ? self->send(c, *ex, *r) : MHD_NO;
    }
    if (auto r = self->screen(ex->request)) return self->send(c, *ex, *r);
    self->hand_to_worker(c, *ex);
    return MHD_YES;
  }

  static void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex == nullptr) return;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ex->start);
    ConnectionSlots::Slot* slot = c != nullptr ? slot_of(c) : nullptr;
    // A request cut off for its deadline is logged as timed out.
    const unsigned status = ex->status == 0 && self->slots->was_cut(slot) ? 408 : ex->status;
    self->log.request(ex->method, ex->log_path, status, took);
    delete ex;
    *con_cls = nullptr;
    // Kept alive: the next request's deadline runs from now.
    self->slots->enter(slot, ConnectionSlots::Phase::Headers);
    std::lock_guard guard(self->flight_lock);
    if (--self->in_flight == 0) self->flight_done.notify_all();
  }

  static void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      *socket_context = self->slots->open(info != nullptr ? info->connect_fd : -1);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->slots->close(static_cast<ConnectionSlots::Slot*>(*socket_context));
      *socket_context = nullptr;
    }
  }
};

std::optional<Response> Server::Impl::screen(const Request& r) const {
  const bool is_get = r.method == "GET" || r.method == "HEAD";
  if (!ready.load(std::memory_order_acquire)) return error_reply(503, "starting; try again");

  // A page of another site, or a name that resolves here by DNS rebinding,
  // must not reach the operations with this browser's cookie.
  if (!r.host || std::find(hosts.begin(), hosts.end(), lower(*r.host)) == hosts.end()) {
    return error_reply(403, "unexpected Host header; open " + origins.front() + "/");
  }
  if (r.origin && std::find(origins.begin(), origins.end(), lower(*r.origin)) == origins.end()) {
    return error_reply(403, "cross-origin request refused");
  }
  if (r.too_big) return error_reply(413, "the request body is too large");

  if (const WebAsset* asset = find_asset(r.url)) {
    if (!is_get) return Response{405, "method not allowed\n", kTextType, {{"Allow", "GET, HEAD"}}};
    return Response{200, std::string(asset->body), std::string(content_type_of(asset->path)), {}};
  }
  if (r.url == "/login") {
    if (!is_get) return Response{405, "method not allowed\n", kTextType, {{"Allow", "GET"}}};
    return std::nullopt;
  }
  if (r.url == "/api/login") {
    if (r.method != "POST") return Response{405, R"({"error": "use POST"})", kJsonType, {{"Allow", "POST"}}};
    return std::nullopt;
  }
  const bool is_op = r.url.starts_with("/api/op/");
  if (!is_op && r.url != "/api/session" && r.url != "/api/logout" && r.url != "/api/qr") {
    return Response{404, "not found\n", kTextType, {}};
  }
  const bool wants_post = is_op || r.url == "/api/logout";
  if (wants_post && r.method != "POST")
    return Response{405, R"({"error": "use POST"})", kJsonType, {{"Allow", "POST"}}};
  if (!wants_post && !is_get) return Response{405, R"({"error": "use GET"})", kJsonType, {{"Allow", "GET"}}};
  return std::nullopt;
}

Response Server::Impl::answer(const Request& r) {
  try {
    return route(r);
  } catch (const native::RedisError& e) {
    // The shared session store is down: the browser may try again, and
    // this process keeps serving.
    log.note(e.what());
    return error_reply(503, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, redact(e.what()));
  }
}

Response Server::Impl::route(const Request& r) {
  if (r.url == "/login") return login(r, r.token_arg.value_or(""), true);
  if (r.url == "/api/login") {
    auto fields = parse_form(r.body);
    const std::string offered = fields && fields->contains("token") ? fields->at("token") : "";
    return login(r, offered, false);
  }

  auto session = r.session_id ? sessions.find(*r.session_id) : nullptr;
  if (!session) return error_reply(401, "not logged in: open the login URL that panelauth serve printed");
  const bool wants_post = r.url.starts_with("/api/op/") || r.url == "/api/logout";
  if (wants_post && !(r.csrf && equal_secret(*r.csrf, session->csrf))) {
    return error_reply(403, "missing or wrong anti-forgery token");
  }

  if (r.url == "/api/session") {
    Json ops = Json::array();
    for (const auto& op : exposed_operations()) ops.push_back(op);
    return json_reply(200, Json{{"csrf", session->csrf},
                                {"idle_seconds", sessions.idle().count()},
                                {"sandbox", config.sandbox},
                                {"operations", ops}});
  }
  if (r.url == "/api/logout") {
    sessions.remove(session->id);
    Response out = json_reply(200, Json{{"status", true}});
    out.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookie("", true));
    return out;
  }
  if (r.url == "/api/qr") {
    try {
      return Response{200, qr_svg(r.text_arg.value_or("")), "image/svg+xml", {}};
    } catch (const std::invalid_argument& e) {
      return error_reply(400, e.what());
    }
  }
  return operation(r, r.url.substr(8), *session);
}

Response Server::Impl::login(const Request& r, std::string_view offered, bool redirect) {
  if (!equal_secret(offered, token)) {
    if (redirect) {
      return Response{
          403, "This login link is not valid. Use the login URL that panelauth serve printed.\n", kTextType, {}};
    }
    return error_reply(403, "invalid login token");
  }
  // A fresh id on every login: an id someone planted before cannot be reused.
  if (r.session_id) sessions.remove(*r.session_id);
  auto session = sessions.create();
  Response out = redirect ? Response{303, "", kTextType, {{MHD_HTTP_HEADER_LOCATION, "/"}}}
                          : json_reply(200, Json{{"status", true}});
  out.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookie(session->id, false));
  return out;
}

Response Server::Impl::operation(const Request& r, const std::string& name, BrowserSession& session) {
  if (!exposed(name)) return error_reply(404, "no such operation");
  if (!r.body.empty() &&
      (!r.content_type || !lower(*r.content_type).starts_with("application/x-www-form-urlencoded"))) {
    return error_reply(415, "send the parameters as application/x-www-form-urlencoded");
  }
  auto fields = parse_form(r.body);
  if (!fields) return error_reply(400, "the form body is malformed");
  Reply reply = call_operation(host, session.session.get(), name, *fields, redact);
  return Response{reply.status, std::move(reply.body), kJsonType, {}};
}

// ---- Server ----

namespace {

// Two descriptors a connection (its socket and the duplicate the deadlines
// keep), room for connections being closed, and some for the rest of the
// process. Returns how many connections fit.
unsigned fit_descriptors(unsigned wanted) {
  constexpr rlim_t kOthers = 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = rlim_t{4} * wanted + kOthers;
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= needed) return wanted;
  return static_cast<unsigned>(std::max<rlim_t>(16, (limit.rlim_cur - std::min(limit.rlim_cur, kOthers)) / 4));
}

}  // namespace

Server::Server(ServerConfig config, native::NativeHost& host, SessionStore& sessions, AccessLog& log,
               const Redactor& redact, std::string login_token)
    : impl_(std::make_unique<Impl>(std::move(config), host, sessions, log, redact, std::move(login_token))) {}

Server::~Server() { shutdown(std::chrono::seconds(0)); }

void Server::start() {
  Impl& d = *impl_;
  if (d.daemon != nullptr) return;
  sockaddr_storage addr{};
  // Connections are read by a few threads with epoll, so a slow one costs no
  // thread; the requests themselves run on the workers.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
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

  const unsigned max_open = fit_descriptors(std::max(1U, d.config.max_connections));
  if (max_open < d.config.max_connections) {
    d.log.note("serving at most " + std::to_string(max_open) +
               " connections: the process may not open enough files for more");
  }
  SlotLimits limits;
  limits.headers = std::chrono::seconds(d.config.header_timeout_s);
  limits.body = std::chrono::seconds(d.config.body_timeout_s);
  limits.reply = std::chrono::seconds(d.config.reply_timeout_s);
  limits.max_open = max_open;
  d.slots = std::make_unique<ConnectionSlots>(limits, [&d](std::string_view text) { d.log.note(text); });
  d.workers = std::make_unique<Workers>(d.config.workers);

  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), &d},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), &d},
      // Above the slots' own bound: room for the connections they have shut
      // down and the server has not closed yet.
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * max_open), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(d.config.connection_timeout_s), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(d.config.connection_memory), nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
  };
  if (d.config.io_threads > 1) {
    options.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(d.config.io_threads), nullptr});
  }
  if (d.tls()) {
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(d.config.tls_key_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(d.config.tls_cert_pem.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  d.daemon = MHD_start_daemon(flags, d.config.port, nullptr, nullptr, &Impl::on_request, &d, MHD_OPTION_ARRAY,
                              options.data(), MHD_OPTION_END);
  if (d.daemon == nullptr) {
    d.workers.reset();
    d.slots.reset();
    throw std::runtime_error("cannot listen on " + d.config.bind + ":" + std::to_string(d.config.port) +
                             (d.tls() ? " (or the TLS certificate and key do not fit together)" : ""));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d.daemon, MHD_DAEMON_INFO_BIND_PORT);
  d.port = info != nullptr ? info->port : d.config.port;

  d.allow(d.host_name());
  if (answers_to_localhost(d.config.bind)) d.allow("localhost");
  for (const auto& name : d.config.allow_hosts) d.allow(name);
  d.ready.store(true, std::memory_order_release);
}

void Server::shutdown(std::chrono::seconds grace) {
  Impl& d = *impl_;
  if (d.daemon == nullptr) return;
  d.stopping = true;
  const MHD_socket listener = MHD_quiesce_daemon(d.daemon);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  std::unique_lock guard(d.flight_lock);
  d.flight_done.wait_for(guard, grace, [&] { return d.in_flight == 0; });
  // The daemon must not stop with a connection suspended: requests still on
  // a worker get a refusal instead, and their answer is dropped.
  const std::vector<std::shared_ptr<Job>> left(d.running.begin(), d.running.end());
  guard.unlock();
  for (const auto& job : left) Impl::hand_back(*job, error_reply(503, "the server is stopping"));
  guard.lock();
  d.flight_done.wait_for(guard, std::chrono::seconds(left.empty() ? 0 : 2), [&] { return d.in_flight == 0; });
  guard.unlock();
  MHD_stop_daemon(d.daemon);
  d.daemon = nullptr;
  // A job given up above may still be waiting on the cloud; it no longer
  // touches any connection.
  d.workers.reset();
  d.slots.reset();
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::origin() const { return impl_->origins.front(); }

}  // namespace vardo::app::serve
