// The HTTP side of the web front: libmicrohttpd reading connections on a few
// epoll threads, the requests carried out on workers (an operation may wait
// on the cloud for a while, and must not hold up other browsers' requests)
// and the deadlines every connection lives under. What each request is
// answered is up to the route table (serve_routes.cpp).
#include <microhttpd.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/serve/serve_http.hpp"
#include "app/serve/serve_routes.hpp"
#include "app/serve/serve_slots.hpp"
#include "httpd/daemon.hpp"

namespace vardo::app::serve {

namespace {

// A request being answered on a worker, shared by the two.
struct Job {
  std::mutex lock;
  MHD_Connection* connection = nullptr;  // while suspended and waiting; null once answered or given up
  int fd = -1;                           // the connection's socket, open while `connection` is set
  std::optional<Response> response;
  bool refused = false;  // no memory to answer it: the refusal made at start goes out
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

// What a request's context holds when not even its Exchange could be made.
char refused_marker = 0;
void* refused_request() { return &refused_marker; }

constexpr std::string_view kNoMemory = R"({"error": "the server is short of memory; try again"})";

// Whether the client has closed its side (or reset the connection): a
// browser that reloaded or went away will not read the answer.
bool peer_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// Whether a request's head can be read in more than one way (RFC 9112 6.1,
// 6.3): a proxy in front of several serve processes may frame or route it
// otherwise than libmicrohttpd does, and a hidden second request would pass
// by the proxy's checks. Such a request is refused and its connection closed.
struct Framing {
  int lengths = 0;
  int encodings = 0;
  int hosts = 0;
  int origins = 0;
  bool odd = false;  // a header name with white space in it, or an encoding other than chunked

  static MHD_Result count(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
    auto& f = *static_cast<Framing*>(cls);
    const std::string_view name = key != nullptr ? key : "";
    const auto is = [&](std::string_view wanted) {
      return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
    };
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) f.odd = true;
    if (is(MHD_HTTP_HEADER_CONTENT_LENGTH)) ++f.lengths;
    if (is(MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
      ++f.encodings;
      if (value == nullptr || strcasecmp(value, "chunked") != 0) f.odd = true;
    }
    if (is(MHD_HTTP_HEADER_HOST)) ++f.hosts;
    if (is("Origin")) ++f.origins;
    return MHD_YES;
  }

  static bool ambiguous(MHD_Connection* c) {
    Framing f;
    MHD_get_connection_values(c, MHD_HEADER_KIND, &Framing::count, &f);
    return f.odd || f.lengths > 1 || f.encodings > 1 || (f.lengths > 0 && f.encodings > 0) || f.hosts > 1 ||
           f.origins > 1;
  }
};

struct Server::Impl {
  ServerConfig config;
  AccessLog& log;
  Routes routes;

  MHD_Daemon* daemon = nullptr;
  std::uint16_t port = 0;
  std::unique_ptr<ConnectionSlots> slots;
  std::unique_ptr<Workers> workers;        // requests that may wait on the cloud
  std::unique_ptr<Workers> local_workers;  // the others
  // The answer to a request that cannot get memory: made at start, so that
  // sending it needs none.
  MHD_Response* no_memory = nullptr;
  // libmicrohttpd's own word on why it did not start.
  std::array<char, 256> start_error{};
  std::atomic<bool> starting{false};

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

  static MHD_Response* make_refusal() {
    MHD_Response* r =
        MHD_create_response_from_buffer(kNoMemory.size(), const_cast<char*>(kNoMemory.data()), MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) return nullptr;
    const bool ok = MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kJsonType) == MHD_YES &&
                    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store") == MHD_YES &&
                    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff") == MHD_YES &&
                    MHD_add_response_header(r, "Retry-After", "1") == MHD_YES &&
                    // The connection's own memory goes back too.
                    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    if (!ok) {
      MHD_destroy_response(r);
      return nullptr;
    }
    return r;
  }

  // 503 with the answer made at start; MHD_NO (the connection is closed)
  // when even that cannot be queued. Allocates nothing of ours.
  MHD_Result refuse(MHD_Connection* c, Exchange* ex) {
    if (ex != nullptr) ex->status = 503;
    slots->enter(slot_of(c), ConnectionSlots::Phase::Replying);
    return MHD_queue_response(c, 503, no_memory);
  }

  MHD_Result send(MHD_Connection* c, Exchange& ex, const Response& r) {
    MHD_Response* response =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return refuse(c, &ex);
    // An answer without one of its headers (its cookie, its page policy)
    // does not go out: it is refused whole.
    bool ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.type.c_str()) == MHD_YES &&
              MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store") == MHD_YES &&
              MHD_add_response_header(response, "X-Content-Type-Options", "nosniff") == MHD_YES &&
              MHD_add_response_header(response, "X-Frame-Options", "DENY") == MHD_YES &&
              MHD_add_response_header(response, "Referrer-Policy", "no-referrer") == MHD_YES;
    if (ok && r.type.starts_with("text/html"))
      ok = MHD_add_response_header(response, "Content-Security-Policy", kPageSecurity) == MHD_YES;
    // Over TLS the browser is told to come back only that way (a year).
    if (ok && tls()) ok = MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000") == MHD_YES;
    for (const auto& [name, value] : r.headers) {
      ok = ok && MHD_add_response_header(response, name.c_str(), value.c_str()) == MHD_YES;
    }
    // While stopping, keep-alive would hand the client a connection about to close.
    if (ok && stopping) ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    if (!ok) {
      MHD_destroy_response(response);
      return refuse(c, &ex);
    }
    const MHD_Result rc = MHD_queue_response(c, r.status, response);
    MHD_destroy_response(response);
    ex.status = r.status;
    slots->enter(slot_of(c), ConnectionSlots::Phase::Replying);
    return rc;
  }

  // The connection waits (costing no thread) while a worker answers. What
  // may wait on the cloud goes to the cloud's workers, the rest to their own.
  void hand_to_worker(MHD_Connection* c, Exchange& ex) {
    auto job = std::make_shared<Job>();
    job->connection = c;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    job->fd = info != nullptr ? info->connect_fd : -1;
    Workers& lane = Routes::needs_cloud(ex.request) ? *workers : *local_workers;
    std::function<void()> run = [this, job, request = std::move(ex.request)] { carry_out(job, request); };
    {
      std::lock_guard guard(flight_lock);
      running.insert(job);
    }
    ex.job = job;
    slots->enter(slot_of(c), ConnectionSlots::Phase::Working);
    MHD_suspend_connection(c);
    try {
      lane.post(std::move(run));
    } catch (...) {  // not queued: the connection wakes to its refusal
      {
        std::lock_guard guard(flight_lock);
        running.erase(job);
      }
      finish(*job, std::nullopt, true);
    }
  }

  void carry_out(const std::shared_ptr<Job>& job, const Request& request) {
    bool given_up = false;
    bool gone = false;
    {
      std::lock_guard guard(job->lock);
      given_up = job->connection == nullptr;  // at shutdown: not carried out
      // Nobody is waiting for the answer: the work is not started. The
      // connection is closed and logged as any request its client left.
      gone = !given_up && peer_gone(job->fd);
    }
    if (gone) {
      finish(*job, std::nullopt);
    } else if (!given_up) {
      try {
        finish(*job, routes.answer(request));
      } catch (...) {
        finish(*job, std::nullopt, true);
      }
    }
    std::lock_guard guard(flight_lock);
    running.erase(job);
  }

  // Gives the job its outcome (an answer; none, which closes the connection;
  // or the refusal) and wakes its connection, unless someone did already.
  // The connection is resumed outside the job's lock: the server's thread
  // takes that lock when it picks the outcome up.
  static void finish(Job& job, std::optional<Response> r, bool refused = false) {
    MHD_Connection* waiting = nullptr;
    {
      std::lock_guard guard(job.lock);
      std::swap(waiting, job.connection);
      if (waiting != nullptr) {
        job.response = std::move(r);
        job.refused = refused;
      }
    }
    if (waiting != nullptr) MHD_resume_connection(waiting);
  }

  MHD_Result take(MHD_Connection* c, const char* url, const char* method, const char* data, std::size_t* size,
                  void** con_cls) {
    if (*con_cls == refused_request()) {  // refused at its first call; the rest of its body is dropped
      *size = 0;
      return MHD_YES;
    }
    if (*con_cls == nullptr) {
      auto owned = std::make_unique<Exchange>();
      owned->request = read_request(c, url, method);
      owned->method = owned->request.method;
      owned->log_path = Routes::log_path_of(owned->request.url);
      Exchange* ex = owned.release();
      *con_cls = ex;
      {
        std::lock_guard guard(flight_lock);
        ++in_flight;
      }
      slots->enter(slot_of(c), ConnectionSlots::Phase::Body);
      if (Framing::ambiguous(c)) {
        Response r = error_reply(400, "the request's head can be read in more than one way");
        r.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        ex->request.too_big = true;  // its body, if any, is not read
        return send(c, *ex, r);
      }
      // Refused before the body is read, so a large upload is never taken in.
      const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && std::strtoull(length, nullptr, 10) > config.max_body) {
        ex->request.too_big = true;
        return send(c, *ex, error_reply(413, "the request body is too large"));
      }
      return MHD_YES;
    }
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (*size != 0) {
      std::string& body = ex->request.body;
      if (ex->status == 0 && !ex->request.too_big && body.size() + *size <= config.max_body) {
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
      bool refused = false;
      {
        std::lock_guard guard(ex->job->lock);
        r = std::move(ex->job->response);
        refused = ex->job->refused;
      }
      if (refused) return refuse(c, ex);
      return r ? send(c, *ex, *r) : MHD_NO;
    }
    if (auto r = routes.screen(ex->request)) return send(c, *ex, *r);
    hand_to_worker(c, *ex);
    return MHD_YES;
  }

  // Every callback catches everything: nothing may unwind into
  // libmicrohttpd, and a request that cannot get memory is refused while the
  // server goes on.
  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char* /*version*/, const char* data, std::size_t* size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    try {
      return self->take(c, url, method, data, size, con_cls);
    } catch (...) {
      *size = 0;
      if (*con_cls == nullptr) {
        *con_cls = refused_request();
        return self->refuse(c, nullptr);
      }
      if (*con_cls == refused_request()) return MHD_NO;
      auto* ex = static_cast<Exchange*>(*con_cls);
      // Answered or waiting on a worker already: only closing is left.
      if (ex->status != 0 || ex->job) return MHD_NO;
      return self->refuse(c, ex);
    }
  }

  static void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode /*why*/) {
    auto* self = static_cast<Impl*>(cls);
    if (*con_cls == refused_request()) {
      *con_cls = nullptr;
      try {
        self->log.request("-", "-", 503, std::chrono::milliseconds(0));
      } catch (...) {  // no memory for the line either
      }
      return;
    }
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex == nullptr) return;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ex->start);
    ConnectionSlots::Slot* slot = c != nullptr ? slot_of(c) : nullptr;
    // A request cut off for its deadline is logged as timed out.
    const unsigned status = ex->status == 0 && self->slots->was_cut(slot) ? 408 : ex->status;
    try {
      self->log.request(ex->method, ex->log_path, status, took);
    } catch (...) {  // no memory for the line: the request still ends
    }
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
      const int fd = info != nullptr ? info->connect_fd : -1;
      try {
        *socket_context = self->slots->open(fd);
      } catch (...) {
        // No memory for its slot: a connection without a deadline is not
        // kept; the server sees the end of the stream and closes it.
        *socket_context = nullptr;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->slots->close(static_cast<ConnectionSlots::Slot*>(*socket_context));
      *socket_context = nullptr;
    }
  }

  // libmicrohttpd's error lines, kept only while it starts (the first one).
  static void on_error(void* cls, const char* format, va_list args) {
    auto* self = static_cast<Impl*>(cls);
    if (!self->starting || self->start_error[0] != '\0') return;
    std::vsnprintf(self->start_error.data(), self->start_error.size(), format, args);
  }
};

// ---- Server ----

namespace {

// Descriptors open now (the log, the listening socket to come aside).
rlim_t open_descriptors() {
  rlim_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// How many connections fit in the open-file limit, which is raised towards
// its hard limit where that helps. A connection holds its socket and the
// duplicate its deadline keeps, and libmicrohttpd may hold as many again
// shut down and not yet closed; each request on a worker may hold a cloud
// connection, a Redis connection and two files (a cache and its
// replacement). Beside those the process keeps room for what it opens now and
// then: libcurl and the libraries it loads, the CA file, name lookups.
struct DescriptorFit {
  unsigned connections;
  rlim_t limit;
};
DescriptorFit fit_descriptors(unsigned wanted, unsigned workers) {
  constexpr rlim_t kPerConnection = 4;
  constexpr rlim_t kPerJob = 4;
  constexpr rlim_t kSpare = 16;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {wanted, RLIM_INFINITY};
  const rlim_t fixed = open_descriptors() + kSpare;
  // Up to twice `n` connections, each with at most one request on a worker.
  const auto cost = [&](rlim_t n) { return fixed + kPerConnection * n + kPerJob * std::min<rlim_t>(2 * n, workers); };
  if (limit.rlim_cur < cost(wanted)) {
    limit.rlim_cur = std::min(cost(wanted), limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  rlim_t n = wanted;
  while (n > 1 && cost(n) > limit.rlim_cur) --n;
  return {static_cast<unsigned>(n), limit.rlim_cur};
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

  const DescriptorFit fit =
      fit_descriptors(std::max(1U, d.config.max_connections), d.config.workers + d.config.local_workers);
  const unsigned max_open = fit.connections;
  if (max_open < d.config.max_connections) {
    d.log.note("serving at most " + std::to_string(max_open) + " connections: the process may open " +
               std::to_string(fit.limit) +
               " files (ulimit -n), and keeps room for its own files and the cloud's connections");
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
  setup.flags |= MHD_USE_ERROR_LOG;
  setup.options.push_back({MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::on_error), &d});
  const auto undo = [&d] {
    d.local_workers.reset();
    d.workers.reset();
    d.slots.reset();
    if (d.no_memory != nullptr) MHD_destroy_response(d.no_memory);
    d.no_memory = nullptr;
  };
  try {
    d.no_memory = Impl::make_refusal();
    if (d.no_memory == nullptr) throw std::bad_alloc();
    d.slots = std::make_unique<ConnectionSlots>(limits, [&d](std::string_view text) { d.log.note(text); });
    d.workers = std::make_unique<Workers>(d.config.workers, "worker");
    d.local_workers = std::make_unique<Workers>(d.config.local_workers, "local worker");
  } catch (...) {
    undo();
    throw;
  }
  d.start_error[0] = '\0';
  d.starting = true;
  const httpd::Daemon started = httpd::start_daemon(setup);
  d.starting = false;
  if (started.daemon == nullptr) {
    undo();
    const std::string where = d.config.bind + ":" + std::to_string(d.config.port);
    if (!started.reason.empty()) throw std::runtime_error("cannot listen on " + where + ": " + started.reason);
    // Its own word names the cause: threads it could not make, say.
    if (d.start_error[0] != '\0') {
      std::string why(d.start_error.data());
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      throw std::runtime_error("cannot start the web server on " + where + ": " + why);
    }
    throw std::runtime_error("cannot listen on " + where +
                             (d.tls() ? " (or the TLS certificate and key do not fit together)" : ""));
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
  for (const auto& job : left) {
    try {
      Impl::finish(*job, error_reply(503, "the server is stopping"));
    } catch (...) {
      Impl::finish(*job, std::nullopt, true);
    }
  }
  guard.lock();
  d.flight_done.wait_for(guard, std::chrono::seconds(left.empty() ? 0 : 2), [&] { return d.in_flight == 0; });
  guard.unlock();
  MHD_stop_daemon(d.daemon);
  d.daemon = nullptr;
  // A job given up above may still be waiting on the cloud; it no longer
  // touches any connection.
  d.workers.reset();
  d.local_workers.reset();
  d.slots.reset();
  MHD_destroy_response(d.no_memory);
  d.no_memory = nullptr;
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::origin() const { return impl_->routes.origin(); }

}  // namespace vardo::app::serve
