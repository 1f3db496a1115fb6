// HTTPS front of the sandbox: libmicrohttpd in thread-per-connection mode, so
// a Slow or Hang fault blocks only its own connection.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "httpd/daemon.hpp"
#include "sandbox/files.hpp"
#include "sandbox/form.hpp"
#include "sandbox/hostile.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/store.hpp"
#include "sandbox/tls.hpp"

namespace vardo::sandbox {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::uint64_t kHugeSize = 64ULL << 20;
// Fault rules are set by the control path, one per suffix: a bound keeps a
// driver that sends a new suffix each time from growing the table.
constexpr std::size_t kMaxFaultRules = 256;

// What one recorded request holds, as counted against max_recorded_bytes.
std::size_t held_bytes(const RecordedRequest& r) {
  std::size_t n = sizeof r + r.path.size();
  for (const auto& [k, v] : r.fields) n += sizeof(std::pair<std::string, std::string>) + k.size() + v.size();
  return n;
}

// The body of one request, gathered across the handler's upload calls.
struct Upload {
  std::string body;
  // Stays set for the rest of the request, so pieces that arrive after the overflow are not
  // gathered either.
  bool too_big = false;
};

MHD_Result send(MHD_Connection* c, unsigned status, const std::string& body, const char* type = kJsonType) {
  // The body is often a temporary of the caller, while MHD may send after this returns, hence the
  // copy.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result rc = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return rc;
}

MHD_Result send_json(MHD_Connection* c, unsigned status, const Json& value) { return send(c, status, value.dump()); }

// Takes over cls. If no response can be made it is freed here; otherwise MHD calls free_cls when
// the response goes away, so callers must not touch cls after this call.
MHD_Result send_reader(MHD_Connection* c, std::uint64_t size, std::size_t block, MHD_ContentReaderCallback read,
                       void* cls, MHD_ContentReaderFreeCallback free_cls) {
  MHD_Response* r = MHD_create_response_from_callback(size, block, read, cls, free_cls);
  if (!r) {
    free_cls(cls);
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kJsonType);
  const MHD_Result rc = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return rc;
}

// A TCP reset rather than an orderly close. MHD shuts the socket down (FIN)
// before closing it, so the RST is sent first: connecting a TCP socket to
// AF_UNSPEC aborts it on Linux. Linger zero covers the case where that fails.
MHD_Result reset(MHD_Connection* c) {
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    const linger l{1, 0};
    setsockopt(info->connect_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)connect(info->connect_fd, &unspec, sizeof unspec);
  }
  return MHD_NO;
}

// State of one Slow answer, owned by its MHD response and released through trickle_free. It points
// back to Impl to notice a stop.
struct Trickle {
  Sandbox::Impl* impl;
  std::string body;
  std::size_t chunk;
  std::chrono::milliseconds pause;
};

// Makes the bytes on demand, so the 64 MiB are not held in memory. The total is 67108864 letters
// plus two quotes; with full reads of 262144 bytes the last call has pos 67108864 and n 2, and
// writes one letter and the closing quote.
ssize_t huge_read(void* /*cls*/, std::uint64_t pos, char* buf, std::size_t max) {
  const std::uint64_t total = kHugeSize + 2;
  if (pos >= total) return MHD_CONTENT_READER_END_OF_STREAM;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, total - pos));
  std::memset(buf, 'a', n);
  if (pos == 0) buf[0] = '"';
  if (pos + n == total) buf[n - 1] = '"';
  return static_cast<ssize_t>(n);
}

void no_free(void* /*cls*/) {}

}  // namespace

struct Sandbox::Impl {
  Options opt;
  Paths paths;
  Certificates certs;
  Json account;
  std::unique_ptr<Store> store;
  // Non-null while the daemon runs; start() and stop() decide by it whether there is work to do.
  MHD_Daemon* daemon = nullptr;
  std::uint16_t port = 0;

  mutable std::mutex mu;  // recorded, recorded_bytes, faults, slow_delay
  std::deque<RecordedRequest> recorded;
  std::size_t recorded_bytes = 0;
  struct Rule {
    Fault fault;
    int times;
  };
  std::map<std::string, Rule> faults;
  std::chrono::milliseconds slow_delay{1500};
  std::atomic<std::size_t> connections{0};

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Waits up to `d`; true when the sandbox is stopping meanwhile.
  bool wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu);
    // The predicate ignores spurious wake-ups and makes the call return at once if the stop came
    // before the wait.
    return stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // The newest request is kept whatever its size; the oldest go first.
  void record(RecordedRequest r) {
    std::lock_guard lock(mu);
    recorded_bytes += held_bytes(r);
    recorded.push_back(std::move(r));
    const std::size_t max_count = std::max<std::size_t>(opt.max_recorded, 1);
    while (recorded.size() > 1 && (recorded.size() > max_count || recorded_bytes > opt.max_recorded_bytes)) {
      recorded_bytes -= held_bytes(recorded.front());
      recorded.pop_front();
    }
  }

  void forget_requests() {
    std::lock_guard lock(mu);
    recorded.clear();
    recorded_bytes = 0;
  }

  // False when the table of rules is full and `suffix` would be a new one.
  bool set_fault(Fault f, std::string suffix, int times) {
    std::lock_guard lock(mu);
    if (f == Fault::None || times == 0) {
      if (suffix.empty()) {
        faults.clear();
      } else {
        faults.erase(suffix);
      }
      return true;
    }
    if (faults.size() >= kMaxFaultRules && !faults.contains(suffix)) return false;
    faults[std::move(suffix)] = Rule{f, times};
    return true;
  }

  Fault take_fault(const std::string& path) {
    std::lock_guard lock(mu);
    auto best = faults.end();
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // For /api/Plugin/get_product_list, a rule for get_product_list (16 characters) beats one
      // for the empty suffix. Two different suffixes of one path cannot have equal length, so map
      // order does not matter.
      if (path.ends_with(it->first) && (best == faults.end() || it->first.size() > best->first.size())) best = it;
    }
    if (best == faults.end()) return Fault::None;
    // Copied before the count is lowered, because the erase below invalidates best. With times 2
    // the first request leaves 1 and the second removes the rule; -1 is not lowered.
    const Fault f = best->second.fault;
    if (best->second.times > 0 && --best->second.times == 0) faults.erase(best);
    return f;
  }

  MHD_Result respond(MHD_Connection* c, const std::string& path, const std::string& method, const Upload& up);
  MHD_Result answer_api(MHD_Connection* c, const std::string& path, const Fields& fields);
  MHD_Result control(MHD_Connection* c, const std::string& path, const Fields& fields);
  Held held() const;

  // MHD calls this several times per request: first with the headers only, when the Upload is
  // made, then for each piece of body, then with size 0, when the answer is due.
  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char* /*version*/, const char* data, std::size_t* size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    if (*con_cls == nullptr) {
      *con_cls = new Upload;
      return MHD_YES;
    }
    auto* up = static_cast<Upload*>(*con_cls);
    if (*size != 0) {
      // Tested before appending, so the body held never exceeds max_body. An oversized upload is
      // still read to its end, and respond() then answers 413.
      if (up->body.size() + *size > self->opt.max_body) {
        up->too_big = true;
        up->body.clear();
      } else if (!up->too_big) {
        up->body.append(data, *size);
      }
      *size = 0;
      return MHD_YES;
    }
    return self->respond(c, url ? url : "", method ? method : "", *up);
  }

  // Runs when a request ends, whether answered or cut off, and so frees the Upload on both paths.
  static void on_completed(void* /*cls*/, MHD_Connection* /*c*/, void** con_cls, MHD_RequestTerminationCode /*why*/) {
    delete static_cast<Upload*>(*con_cls);
    *con_cls = nullptr;
  }

  static void on_connection(void* cls, MHD_Connection* /*c*/, void** /*socket_context*/,
                            MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) ++static_cast<Impl*>(cls)->connections;
  }

  static ssize_t trickle_read(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    auto* t = static_cast<Trickle*>(cls);
    if (pos >= t->body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    // The pause comes before each piece, the first included. A stop ends the body with an error,
    // so the client sees a broken answer and not a short complete one.
    if (t->impl->wait_or_stop(t->pause)) return MHD_CONTENT_READER_END_WITH_ERROR;
    const std::size_t n = std::min({t->chunk, max, t->body.size() - static_cast<std::size_t>(pos)});
    std::memcpy(buf, t->body.data() + pos, n);  // NOLINT(bugprone-not-null-terminated-result): bytes, not a C string
    return static_cast<ssize_t>(n);
  }

  static void trickle_free(void* cls) { delete static_cast<Trickle*>(cls); }
};

MHD_Result Sandbox::Impl::respond(MHD_Connection* c, const std::string& path, const std::string& method,
                                  const Upload& up) {
  if (up.too_big) return send_json(c, MHD_HTTP_CONTENT_TOO_LARGE, Json{{"status", false}, {"msg", "请求内容过大"}});
  const Fields fields = parse_form(up.body);
  if (path.starts_with("/sandbox/")) {
    if (method != "POST")
      return send_json(c, MHD_HTTP_METHOD_NOT_ALLOWED, Json{{"status", false}, {"msg", "POST only"}});
    return control(c, path, fields);
  }
  if (!path.starts_with("/api/"))
    return send_json(c, MHD_HTTP_NOT_FOUND, Json{{"status", false}, {"msg", "not found"}});
  record(RecordedRequest{path, fields});
  if (method != "POST") {
    return send_json(c, MHD_HTTP_METHOD_NOT_ALLOWED, Json{{"status", false}, {"msg", "请使用POST请求"}});
  }
  return answer_api(c, path, fields);
}

MHD_Result Sandbox::Impl::answer_api(MHD_Connection* c, const std::string& path, const Fields& fields) {
  const std::string sub = path.substr(5);
  switch (take_fault(path)) {
    case Fault::None: return send_json(c, MHD_HTTP_OK, store->answer(sub, fields));
    case Fault::Html:
      return send(c, MHD_HTTP_OK,
                  "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
                  "<body><h1>502 Bad Gateway</h1><hr><p>nginx</p></body></html>\n",
                  "text/html; charset=utf-8");
    case Fault::Empty: return send(c, MHD_HTTP_OK, "");
    case Fault::NotJson: return send(c, MHD_HTTP_OK, "ok", "text/plain; charset=utf-8");
    case Fault::UnicodeSpace:
      // U+00A0 and U+3000 around the JSON: white space to Unicode, not to JSON.
      return send(c, MHD_HTTP_OK,
                  "\xC2\xA0\xE3\x80\x80\n" + store->answer(sub, fields).dump() + "\n\xE3\x80\x80\xC2\xA0");
    case Fault::Slow: {
      std::string body = store->answer(sub, fields).dump();
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu);
        delay = slow_delay;
      }
      const std::size_t pieces = std::clamp<std::size_t>(body.size(), 1, 10);
      auto* t = new Trickle{this, std::move(body), 0, delay / static_cast<long>(pieces)};
      t->chunk = (t->body.size() + pieces - 1) / pieces;
      return send_reader(c, t->body.size(), 1024, &Impl::trickle_read, t, &Impl::trickle_free);
    }
    case Fault::Hang: {
      std::unique_lock lock(stop_mu);
      stop_cv.wait(lock, [&] { return stopping; });
      return MHD_NO;
    }
    case Fault::Reset: return reset(c);
    case Fault::Huge: return send_reader(c, kHugeSize + 2, std::size_t{256} * 1024, &huge_read, nullptr, &no_free);
    case Fault::Http500Json:
      return send_json(c, MHD_HTTP_INTERNAL_SERVER_ERROR, Json{{"status", false}, {"msg", "server error"}});
    case Fault::ExecuteThenReset: store->answer(sub, fields); return reset(c);
    case Fault::Echo: {
      Json echoed = Json::object();
      for (const auto& [name, value] : fields) echoed[name] = value;
      return send_json(c, MHD_HTTP_OK, Json{{"status", true}, {"msg", "ok"}, {"data", echoed}});
    }
    case Fault::Hostile: return send(c, MHD_HTTP_OK, hostile_body(sub, store->answer(sub, fields), fields));
  }
  return MHD_NO;
}

MHD_Result Sandbox::Impl::control(MHD_Connection* c, const std::string& path, const Fields& fields) {
  const auto field = [&](std::string_view name) { return field_of(fields, name).value_or(""); };
  Json out;
  if (path == "/sandbox/pay") {
    out = store->mark_paid(field("id")) ? Json{{"status", true}, {"msg", "paid"}}
                                        : Json{{"status", false}, {"msg", "no such payment"}};
  } else if (path == "/sandbox/fault") {
    const auto f = parse_fault(field("mode"));
    const auto times = to_int(field("times"));
    if (!f) return send_json(c, MHD_HTTP_BAD_REQUEST, Json{{"status", false}, {"msg", "unknown fault mode"}});
    if (!set_fault(*f, field("suffix"), times ? static_cast<int>(*times) : -1))
      return send_json(c, MHD_HTTP_BAD_REQUEST, Json{{"status", false}, {"msg", "too many fault rules"}});
    out = Json{{"status", true}, {"msg", std::string(fault_name(*f))}};
  } else if (path == "/sandbox/slow") {
    const auto ms = to_int(field("ms"));
    if (!ms || *ms < 0) return send_json(c, MHD_HTTP_BAD_REQUEST, Json{{"status", false}, {"msg", "bad ms"}});
    std::lock_guard lock(mu);
    slow_delay = std::chrono::milliseconds(*ms);
    out = Json{{"status", true}, {"msg", "ok"}};
  } else if (path == "/sandbox/requests") {
    out = Json::array();
    std::lock_guard lock(mu);
    for (const auto& r : recorded) {
      Json pairs = Json::array();
      for (const auto& [k, v] : r.fields) pairs.push_back(Json::array({k, k == "access_key" ? "***" : v}));
      out.push_back(Json{{"path", r.path}, {"fields", pairs}});
    }
  } else if (path == "/sandbox/clear") {
    forget_requests();
    out = Json{{"status", true}, {"msg", "ok"}};
  } else if (path == "/sandbox/state") {
    out = store->state();
    out["connections"] = connections.load();
    const Held h = held();
    out["held"] = Json{{"requests", h.requests},
                       {"request_bytes", h.request_bytes},
                       {"open_orders", h.open_orders},
                       {"paid_orders", h.paid_orders}};
  } else {
    return send_json(c, MHD_HTTP_NOT_FOUND, Json{{"status", false}, {"msg", "unknown control path"}});
  }
  return send_json(c, MHD_HTTP_OK, out);
}

Held Sandbox::Impl::held() const {
  Held h;
  if (store) {
    h.open_orders = store->open_orders();
    h.paid_orders = store->paid_orders();
  }
  std::lock_guard lock(mu);
  h.requests = recorded.size();
  h.request_bytes = recorded_bytes;
  return h;
}

// ---- Sandbox -------------------------------------------------------------------

Sandbox::Sandbox(Options o) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(o); }

// Order matters: stopping joins the connection threads before the folder and, after this body, the
// store go away.
Sandbox::~Sandbox() {
  stop();
  cleanup(impl_->paths);
}

void Sandbox::start() {
  Impl& d = *impl_;
  if (d.daemon) return;
  if (d.paths.dir.empty()) d.paths = prepare_state_dir(d.opt.state_dir);
  if (!d.store) {
    d.account = load_or_create_account(d.paths.account);
    d.store = std::make_unique<Store>(d.account, d.opt.pay_after_polls, d.opt.catalogue_size,
                                      Store::Limits{d.opt.max_open_orders, d.opt.max_paid_orders});
  }
  // The CA of the last start on this state, so clients that read ca.pem then
  // still trust this one; a new CA only when there is none that can serve.
  std::string unusable;
  std::optional<Authority> kept = load_authority(d.paths, d.opt.rsa_keys, unusable);
  const bool new_authority = !kept;
  const Authority authority = kept ? std::move(*kept) : make_authority(d.opt.rsa_keys);
  d.certs = issue_certificates(authority, {d.opt.bind}, d.opt.rsa_keys);

  httpd::DaemonSetup setup;
  setup.bind = d.opt.bind;
  setup.port = d.opt.port;
  setup.flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  setup.tls_key_pem = d.certs.key_pem.c_str();
  setup.tls_cert_pem = d.certs.cert_pem.c_str();
  setup.handler = &Impl::on_request;
  setup.handler_cls = &d;
  setup.options = {
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), &d},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), &d},
      {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, 512, nullptr},
  };
  if (!httpd::is_ip_address(setup.bind)) {
    throw std::runtime_error("sandbox: bind address is not an IP address: " + d.opt.bind);
  }
  {
    std::lock_guard lock(d.stop_mu);
    d.stopping = false;
  }
  const httpd::Daemon started = httpd::start_daemon(setup);
  if (!started.daemon) {
    throw std::runtime_error("sandbox: cannot listen on " + d.opt.bind + ":" + std::to_string(d.opt.port));
  }
  d.daemon = started.daemon;
  d.port = started.port;
  // Written only once listening: a second instance that fails to bind must
  // not replace the CA the running one's clients trust.
  if (!new_authority) return;
  try {
    save_authority(d.paths, authority);
  } catch (...) {
    stop();
    throw;
  }
  if (!unusable.empty()) {
    std::cerr << "sandbox: the CA kept in " << d.paths.dir << " is not used (" << unusable
              << "); a new CA is made: clients must trust the new " << d.paths.ca << std::endl;
  }
}

void Sandbox::stop() {
  Impl& d = *impl_;
  if (!d.daemon) return;
  {
    std::lock_guard lock(d.stop_mu);
    // Changed under stop_mu so that a thread between testing the flag and going to sleep cannot
    // miss the wake-up.
    d.stopping = true;
  }
  // Must precede MHD_stop_daemon, which joins the connection threads: one held by Hang would never
  // finish.
  d.stop_cv.notify_all();
  MHD_stop_daemon(d.daemon);
  d.daemon = nullptr;
}

std::string Sandbox::home() const {
  const std::string& b = impl_->opt.bind;
  // Wildcard addresses can be listened on but do not name a host to a client, so they become
  // loopback. Other IPv6 addresses get brackets, which keep their colons apart from the one before
  // the port.
  std::string host = b == "0.0.0.0"                     ? "127.0.0.1"
                     : b == "::"                        ? "[::1]"
                     : b.find(':') != std::string::npos ? "[" + b + "]"
                                                        : b;
  return "https://" + host + ":" + std::to_string(impl_->port);
}

std::string Sandbox::api_root() const { return home() + "/api/"; }
std::string Sandbox::ca_file() const { return impl_->paths.ca; }
std::string Sandbox::account_file() const { return impl_->paths.account; }
std::string Sandbox::state_dir() const { return impl_->paths.dir; }
std::uint16_t Sandbox::port() const { return impl_->port; }
Json Sandbox::account_record() const { return impl_->account; }
std::size_t Sandbox::connections() const { return impl_->connections.load(); }

std::vector<RecordedRequest> Sandbox::requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->recorded.begin(), impl_->recorded.end()};
}

void Sandbox::clear_requests() { impl_->forget_requests(); }
Held Sandbox::held() const { return impl_->held(); }

void Sandbox::set_fault(Fault f, std::string path_suffix, int times) {
  if (!impl_->set_fault(f, std::move(path_suffix), times)) throw std::length_error("sandbox: too many fault rules");
}

void Sandbox::set_slow_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->slow_delay = d;
}

// The store exists from the first start() on; before that no payment is known and state() gives an
// empty object.
bool Sandbox::mark_paid(const std::string& payment_id) { return impl_->store && impl_->store->mark_paid(payment_id); }

Json Sandbox::state() const { return impl_->store ? impl_->store->state() : Json::object(); }

std::optional<std::string> RecordedRequest::field(std::string_view name) const { return field_of(fields, name); }

namespace {

constexpr std::array<std::pair<Fault, std::string_view>, 13> kFaultNames = {{
    {Fault::None, "none"},
    {Fault::Html, "html"},
    {Fault::Empty, "empty"},
    {Fault::NotJson, "not_json"},
    {Fault::UnicodeSpace, "unicode_space"},
    {Fault::Slow, "slow"},
    {Fault::Hang, "hang"},
    {Fault::Reset, "reset"},
    {Fault::Huge, "huge"},
    {Fault::Http500Json, "http500_json"},
    {Fault::ExecuteThenReset, "execute_then_reset"},
    {Fault::Echo, "echo"},
    {Fault::Hostile, "hostile"},
}};

}  // namespace

std::string_view fault_name(Fault f) {
  for (const auto& [fault, name] : kFaultNames) {
    if (fault == f) return name;
  }
  return "none";
}

std::optional<Fault> parse_fault(std::string_view name) {
  for (const auto& [fault, n] : kFaultNames) {
    if (n == name) return fault;
  }
  return std::nullopt;
}

}  // namespace vardo::sandbox
