// The HTTP side of the web front: libmicrohttpd reading connections on a few
// epoll threads, the requests carried out on workers (an operation may wait
// on the cloud for a while, and must not hold up other browsers' requests)
// and the deadlines every connection lives under. What each request is
// answered is up to the route table (serve_routes.cpp).
#include <microhttpd.h>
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
#include "httpd/daemon.hpp"

namespace vardo::app::serve {

namespace {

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

}  // namespace

struct Server::Impl {
  ServerConfig config;
  AccessLog& log;
  Routes routes;

  MHD_Daemon* daemon = nullptr;
  std::uint16_t port = 0;
  std::unique_ptr<ConnectionSlots> slots;
  std::unique_ptr<Workers> workers;

  std::mutex flight_lock;
  std::condition_variable flight_done;
  int in_flight = 0;
  std::set<std::shared_ptr<Job>> running;  // jobs posted and not yet answered
  std::atomic<bool> stopping{false};

  Impl(ServerConfig c, native::NativeHost& h, SessionStore& s, AccessLog& l, const Redactor& r, std::string t)
      : config(std::move(c)), log(l), routes(config, h, s, l, r, std::move(t)) {}

  bool tls() const { return !config.tls_cert_pem.empty(); }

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
      if (!given_up) hand_back(*job, routes.answer(request));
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

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char* /*version*/, const char* data, std::size_t* size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    if (*con_cls == nullptr) {
      auto* ex = new Exchange;
      ex->request = read_request(c, url, method);
      ex->method = ex->request.method;
      ex->log_path = Routes::log_path_of(ex->request.url);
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
    if (auto r = self->routes.screen(ex->request)) return self->send(c, *ex, *r);
    self->hand_to_worker(c, *ex);
    return MHD_YES;
  }

  static void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode /*why*/) {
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

  static MHD_Result on_accept(void* cls, const sockaddr* /*addr*/, socklen_t /*addrlen*/) {
    return static_cast<Impl*>(cls)->stopping ? MHD_NO : MHD_YES;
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
  if (!httpd::is_ip_address(d.config.bind)) {
    throw std::runtime_error("--bind takes an IP address, not '" + d.config.bind + "'");
  }
  httpd::DaemonSetup setup;
  setup.bind = d.config.bind;
  setup.port = d.config.port;
  // Connections are read by a few threads with epoll, so a slow one costs no
  // thread; the requests themselves run on the workers.
  setup.flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (d.tls()) {
    setup.tls_key_pem = d.config.tls_key_pem.c_str();
    setup.tls_cert_pem = d.config.tls_cert_pem.c_str();
  }
  setup.handler = &Impl::on_request;
  setup.handler_cls = &d;
  setup.accept_policy = &Impl::on_accept;
  setup.accept_policy_cls = &d;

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

  setup.options = {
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
    setup.options.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(d.config.io_threads), nullptr});
  }
  d.slots = std::make_unique<ConnectionSlots>(limits, [&d](std::string_view text) { d.log.note(text); });
  d.workers = std::make_unique<Workers>(d.config.workers);
  const httpd::Daemon started = httpd::start_daemon(setup);
  if (started.daemon == nullptr) {
    d.workers.reset();
    d.slots.reset();
    throw std::runtime_error("cannot listen on " + d.config.bind + ":" + std::to_string(d.config.port) +
                             (!started.reason.empty() ? ": " + started.reason
                              : d.tls()               ? " (or the TLS certificate and key do not fit together)"
                                                      : ""));
  }
  d.daemon = started.daemon;
  d.port = started.port;
  d.routes.listening(d.port);
}

void Server::shutdown(std::chrono::seconds grace) {
  Impl& d = *impl_;
  if (d.daemon == nullptr) return;
  // New connections are turned away by the accept policy from here on.
  // libmicrohttpd's quiesce is not used: with an epoll thread pool it races
  // the pool's own removal of the listening socket and aborts the process.
  d.stopping = true;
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

std::string Server::origin() const { return impl_->routes.origin(); }

}  // namespace vardo::app::serve
