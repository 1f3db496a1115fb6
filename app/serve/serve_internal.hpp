// The pieces of the web front, shared between its units (serve_*.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/common/redact.hpp"
#include "codec/json.hpp"
#include "hosts/common/memory_store.hpp"
#include "hosts/common/native_host.hpp"
#include "hosts/common/random.hpp"
#include "hosts/redis/redis_store.hpp"

namespace vardo {
struct OperationInfo;
}

namespace vardo::app::serve {

// ---- Secrets (serve_sessions.cpp) ----

using native::random_hex;

// Equality that takes the same time wherever the first difference is, so a
// guesser learns nothing from how long a refusal took.
bool equal_secret(std::string_view a, std::string_view b);

// The login token of this run, kept in `file` with mode 0600 for the
// operator, never read or written through a symbolic link. A new one (256
// bits) replaces the file's at every start; with `keep`, the one in the file
// is used (made when there is none; the mode narrowed to 0600 if wider).
// Throws std::runtime_error (or std::system_error) when the file cannot be
// made or holds no token.
std::string login_token(const std::filesystem::path& file, bool keep);

// The secret that keys what serve keeps in Redis, kept like the login token
// (mode 0600, never through a symbolic link) but made once: the processes
// that share a panel folder share it, and so their sessions. Throws as
// login_token() does.
std::string session_secret(const std::filesystem::path& file);

// HMAC-SHA-256 of `data` under `key`, in lower-case hex (64 characters).
std::string hmac_hex(std::string_view key, std::string_view data);

// ---- Browser sessions (serve_sessions.cpp) ----

struct BrowserSession {
  std::string id;                    // the cookie value
  std::string csrf;                  // the anti-forgery token the page sends back in X-CSRF-Token
  std::unique_ptr<Session> session;  // the module's map for this browser
  std::chrono::steady_clock::time_point last_used;
};

// Where browser sessions live. Thread-safe. A session unused for longer than
// the idle time is gone.
class SessionStore {
 public:
  explicit SessionStore(std::chrono::seconds idle) : idle_(idle) {}
  virtual ~SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  virtual std::shared_ptr<BrowserSession> create() = 0;
  // The live session with this id, marked as used now; null otherwise.
  virtual std::shared_ptr<BrowserSession> find(std::string_view id) = 0;
  virtual void remove(std::string_view id) = 0;
  std::chrono::seconds idle() const { return idle_; }

 protected:
  const std::chrono::seconds idle_;
};

// In this process (the default). When more than `max_sessions` are open, the
// longest unused is dropped.
class MemorySessionStore final : public SessionStore {
 public:
  explicit MemorySessionStore(std::chrono::seconds idle, std::size_t max_sessions = 256);
  std::shared_ptr<BrowserSession> create() override;
  std::shared_ptr<BrowserSession> find(std::string_view id) override;
  void remove(std::string_view id) override;

 private:
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::size_t max_sessions_;
  std::mutex lock_;
  std::vector<std::shared_ptr<BrowserSession>> sessions_;
};

// The seal of what serve keeps in Redis: HMAC-SHA-256 under the secret.
class SecretSeal final : public native::RedisSeal {
 public:
  explicit SecretSeal(std::string secret) : secret_(std::move(secret)) {}
  std::string tag(std::string_view data) const override { return hmac_hex(secret_, data); }

 private:
  std::string secret_;
};

// In Redis (serve_redis.cpp), shared by every serve process pointed at the
// same Redis and prefix with the same secret. Whoever reads Redis must not
// find a session there, nor make one: a session's keys are named by a keyed
// hash of its id (PREFIX "browser:" NAME, its record; PREFIX "session:" NAME,
// the module's map, each value sealed), the record holds its end time and
// their tag (over the key, the content and the end), and the anti-forgery
// token is a keyed hash of the id, kept nowhere. A record whose tag or time
// does not hold is no session. Both keys expire after the idle time, which
// every use starts again. Every call throws native::RedisError when Redis
// fails.
class RedisSessionStore final : public SessionStore {
 public:
  RedisSessionStore(std::shared_ptr<native::RedisClient> client, std::string prefix, std::chrono::seconds idle,
                    std::string secret);
  std::shared_ptr<BrowserSession> create() override;
  std::shared_ptr<BrowserSession> find(std::string_view id) override;
  void remove(std::string_view id) override;

  // The keys of the session with this id, its record's content until `end`
  // (Unix seconds) and its anti-forgery token: what this store writes and
  // expects, for the tests that look into Redis.
  std::string record_key(std::string_view id) const;
  std::string map_key(std::string_view id) const;
  std::string record(std::string_view id, long long end) const;
  std::string csrf_of(std::string_view id) const;

 private:
  std::string name_of(std::string_view id) const;

  std::shared_ptr<native::RedisClient> client_;
  std::string prefix_;
  std::string secret_;
  std::shared_ptr<const SecretSeal> seal_;
};

// Who serve is to Redis: a password (AUTH PASSWORD) or an ACL user and its
// password (AUTH USER PASSWORD); `source` names where they came from.
struct RedisLogin {
  std::string user;
  std::string password;
  std::string source = "VARDO_REDIS_PASSWORD";
};

// The Redis at `address`, logged in as `login`, checked with a PING. Throws
// native::RedisError when Redis cannot be reached or refuses the login.
std::shared_ptr<native::RedisClient> connect_redis(const native::RedisAddress& address, const RedisLogin& login);

// The password in `file`, which only its owner (this user, or root) may
// read or write: a regular file, not a symbolic link, holding one line.
// Throws std::runtime_error saying what is wrong, never quoting the file.
std::string read_password_file(const std::filesystem::path& file);

// ---- The log (serve_log.cpp) ----

using app::Redactor;

// One line per request: time, method, path, status, duration. Only what the
// server itself chose to pass is written; callers never pass query strings,
// form values, cookies or tokens.
class AccessLog {
 public:
  AccessLog(std::ostream& out, const Redactor& redact) : out_(out), redact_(redact) {}
  void request(std::string_view method, std::string_view path, unsigned status, std::chrono::milliseconds took);
  // A line of the module's own output (the transport's error text).
  void module_line(std::string_view text);
  void note(std::string_view text);

 private:
  void write(std::string_view text);
  std::ostream& out_;
  const Redactor& redact_;
  std::mutex lock_;
};

// The stream the native host writes the module's output to: each message
// (one line, flushed) becomes a module line of the access log, a line feed
// inside it escaped.
class ModuleOutput : public std::streambuf {
 public:
  explicit ModuleOutput(AccessLog& log) : log_(log) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  AccessLog& log_;
  std::string line_;
};

// ---- Operations (serve_api.cpp) ----

// The row of the operation by this name when the browser may call it; null otherwise.
const OperationInfo* exposed_operation(std::string_view operation);
bool exposed(std::string_view operation);

// The names exposed, in registry order.
std::vector<std::string> exposed_operations();

struct Reply {
  unsigned status;
  std::string body;  // JSON text
  // A cloud exchange of the call gave no usable answer (WatchedCall): an
  // empty result is then "no answer", a full one a stored copy.
  bool cloud_failed = false;
  // When the stored data file the call read last (the module's caches,
  // data/...) was written, in Unix seconds.
  std::optional<std::int64_t> stored_at;
};

// Calls an exposed operation with the form fields as its request
// parameters. An error to the host becomes {"error": message} with 400
// (bad parameters), 502 (the cloud or the host's exchange failed) or 500.
// The account's key is masked in the text, result or error alike.
Reply call_operation(const native::NativeHost& host, Session* session, const OperationInfo& operation,
                     const std::map<std::string, std::string>& fields, const Redactor& redact);

// The QR code of `text` as an SVG document. Throws std::invalid_argument when
// the text is empty, longer than kMaxQrText bytes or holds a NUL.
inline constexpr std::size_t kMaxQrText = 1024;
std::string qr_svg(std::string_view text);

// application/x-www-form-urlencoded: fields by name (the last duplicate
// wins); nothing when an escape is malformed or a value is not UTF-8.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body);

// ---- The page (web_assets.cpp, generated from app/web/ at build time) ----

struct WebAsset {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view body;
};
std::span<const WebAsset> web_assets();

// ---- Connection slots and workers (serve_slots.cpp) ----

struct SlotLimits {
  std::chrono::seconds headers{10};  // from connecting (or the end of the previous request) to the last header
  std::chrono::seconds body{30};     // from the last header to the end of the body
  std::chrono::seconds reply{60};    // for the client to take the whole answer
  std::size_t max_open = 512;
};

// The server's connections and the deadline of the request each is sending.
// A connection past its deadline is shut down; when more than max_open are
// open, the one that has been sending its request the longest gives way.
// Phases are told by the server's threads; a sweeper thread enforces them.
// Thread-safe.
class ConnectionSlots {
 public:
  enum class Phase {
    Headers,   // waiting for the request line and headers (or the next request)
    Body,      // reading the body
    Working,   // the request is being carried out: no deadline of ours
    Replying,  // sending the answer
  };
  struct Slot;

  // `note` gets a line now and then on what was closed and why.
  ConnectionSlots(SlotLimits limits, std::function<void(std::string_view)> note);
  ~ConnectionSlots();
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A new connection on socket `fd`, reading its headers. Keeps a duplicate
  // of the descriptor until close().
  Slot* open(int fd);
  void close(Slot* slot);
  void enter(Slot* slot, Phase phase);
  // Whether the connection was shut down here (late, or to make room).
  bool was_cut(const Slot* slot) const;
  // Connections open and not shut down.
  std::size_t live() const;

 private:
  using Clock = std::chrono::steady_clock;
  void cut(Slot& slot);
  void sweep_until_stopped();

  const SlotLimits limits_;
  std::function<void(std::string_view)> note_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::unordered_set<Slot*> slots_;
  std::size_t live_ = 0;
  std::size_t late_ = 0;       // cut for their deadline since the last note
  std::size_t made_room_ = 0;  // cut to make room since the last note
  bool stopping_ = false;
  std::thread sweeper_;
};

// A fixed set of threads that run jobs in the order they were posted. The
// store's operations wait on the cloud; they run here so that the threads
// reading connections never wait on anything.
class Workers {
 public:
  // Throws std::runtime_error, saying so, when the threads cannot all be
  // made (too little memory, or too many threads allowed); none is left.
  Workers(unsigned count, std::string_view name);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Throws (std::bad_alloc) when the job cannot be queued; a job that
  // throws ends there.
  void post(std::function<void()> job);
  // Runs the jobs already posted, then joins the threads.
  void stop();

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// ---- The HTTP server (serve_http.cpp) ----

// What serve finds wrong at start that `doctor` would call fatal, though serve
// still runs: it goes to the log and, through /api/session, onto the page.
struct StartNotice {
  std::string kind;    // "cloud": the placeholder cloud address; "account": no record; "account_unusable"
  std::string detail;  // the address or the record's path, shown as it is
  std::string log;     // the log line, in the command's words
};
std::vector<StartNotice> start_notices(const native::Settings& settings);

struct ServerConfig {
  std::string bind;
  std::uint16_t port = 0;
  std::string tls_cert_pem;  // empty: plain HTTP
  std::string tls_key_pem;
  std::vector<std::string> allow_hosts;
  std::size_t max_body = std::size_t{64} * 1024;
  // Request deadlines and open connections (see ConnectionSlots).
  unsigned header_timeout_s = 10;
  unsigned body_timeout_s = 30;
  unsigned reply_timeout_s = 60;
  unsigned max_connections = 512;
  unsigned connection_timeout_s = 30;                      // idle time, also while an answer waits to be taken
  std::size_t connection_memory = std::size_t{32} * 1024;  // bounds the request line and headers
  unsigned io_threads = 2;                                 // read and write connections; never wait on the cloud
  unsigned workers = 32;  // requests that may reach the cloud carried out at once; more wait their turn
  // The rest (login, session, QR codes, operations that never reach the
  // cloud) have workers of their own: a cloud that does not answer holds
  // none of them up.
  unsigned local_workers = 4;
  bool sandbox = false;
  std::vector<StartNotice> notices;  // shown on the page after login
};

// ---- The route table (serve_routes.cpp) ----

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

class Server {
 public:
  Server(ServerConfig config, native::NativeHost& host, SessionStore& sessions, AccessLog& log, const Redactor& redact,
         std::string login_token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens; throws std::runtime_error when it cannot.
  void start();
  // Stops accepting, waits for the requests in progress (at most `grace`),
  // then closes every connection.
  void shutdown(std::chrono::seconds grace);

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS; the bind address otherwise).
  std::string origin() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardo::app::serve
