#include "hosts/redis/redis_client.hpp"

#include <fcntl.h>
#include <hiredis.h>
#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>

namespace vardo::native {

// ---- RedisAddress ----

namespace {

// A URL that may hold a password is never echoed in a message.
std::string shown(std::string_view url) {
  return url.find('@') == std::string_view::npos ? "'" + std::string(url) + "'" : "the URL given";
}

// A decimal number in [low, high], all of the text; nothing otherwise.
std::optional<int> number_in(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

constexpr int kMaxDb = 65535;

}  // namespace

RedisAddress RedisAddress::parse(std::string_view url) {
  constexpr std::string_view kTcp = "redis://";
  constexpr std::string_view kUnix = "unix://";
  const std::string usage =
      "--redis takes a Redis URL, redis://HOST[:PORT][/DB] or unix:///PATH[?db=N], not " + shown(url);
  RedisAddress a;
  if (url.starts_with("rediss://")) {
    throw std::invalid_argument("TLS to Redis (rediss://) is not supported: use a unix socket or a Redis on this host");
  }
  if (url.starts_with(kUnix)) {
    std::string_view rest = url.substr(kUnix.size());
    const auto query = rest.find('?');
    const std::string_view path = rest.substr(0, query);
    if (path.size() < 2 || path.front() != '/') {
      throw std::invalid_argument("a unix socket URL takes an absolute path, as in unix:///run/redis/redis.sock");
    }
    if (query != std::string_view::npos) {
      const std::string_view q = rest.substr(query + 1);
      const auto db = q.starts_with("db=") ? number_in(q.substr(3), 0, kMaxDb) : std::nullopt;
      if (!db) throw std::invalid_argument(usage);
      a.db = *db;
    }
    a.socket_path = path;
    return a;
  }
  if (!url.starts_with(kTcp)) throw std::invalid_argument(usage);
  std::string_view rest = url.substr(kTcp.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) {
    throw std::invalid_argument(
        "the Redis URL must not hold a user name or password: give the password in VARDO_REDIS_PASSWORD");
  }
  // HOST, or [IPV6]; then the port, if any, after a colon.
  std::string_view after_host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument(usage);
    a.host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) after_host = authority.substr(colon);
  }
  if (a.host.empty() || a.host.find_first_of("?#/ ") != std::string::npos) throw std::invalid_argument(usage);
  if (!after_host.empty()) {
    const auto port = after_host.starts_with(':') ? number_in(after_host.substr(1), 1, 65535) : std::nullopt;
    if (!port) throw std::invalid_argument(usage);
    a.port = *port;
  }
  if (slash != std::string_view::npos) {
    const std::string_view db_text = rest.substr(slash + 1);
    if (!db_text.empty()) {
      const auto db = number_in(db_text, 0, kMaxDb);
      if (!db) throw std::invalid_argument(usage);
      a.db = *db;
    }
  }
  return a;
}

std::string RedisAddress::describe() const {
  if (!socket_path.empty()) return "unix://" + socket_path + (db != 0 ? "?db=" + std::to_string(db) : "");
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "redis://" + name + ":" + std::to_string(port) + "/" + std::to_string(db);
}

// ---- The connection pool ----

namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// The connection itself failed (as opposed to Redis answering with an error).
struct ConnectionLost {
  std::string why;
  bool timed_out = false;
};

ConnectionLost lost(const redisContext* c, int saved_errno) {
  const bool timed_out = c->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK);
  return ConnectionLost{timed_out ? "no answer in time" : std::string(c->errstr), timed_out};
}

// hiredis writes with write(2): on a connection that Redis has closed, that
// raises SIGPIPE, which would end the whole process. The signal is held back
// in this thread while it talks to Redis and discarded if it came.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{};
        sigtimedwait(&pipe_, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// An error answer as its code word alone ("WRONGTYPE", "NOAUTH", ...): the
// rest of Redis's text may quote what it was sent.
std::string code_word(const redisReply& r) {
  const std::string text(r.str, r.len);
  return text.substr(0, text.find(' '));
}

RedisReply copy(const redisReply& r, std::string& error) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.type = r.type == REDIS_REPLY_STRING ? RedisReply::Type::String : RedisReply::Type::Status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(copy(*r.element[i], error));
      break;
    case REDIS_REPLY_ERROR:
      if (error.empty()) error = code_word(r);
      break;
    default: break;
  }
  return out;
}

struct Exchanged {
  std::vector<RedisReply> replies;
  std::vector<std::string> errors;  // per command: the error code word, or empty
};

// The answers came to more than the call allows.
struct TooLarge {};

// The reader turned down what came (not the Redis protocol).
ConnectionLost garbled(const redisContext* c) {
  return ConnectionLost{std::string("not a Redis answer (") + c->reader->errstr + ")", false};
}

// The next answer, reading as it comes and counting every byte against
// `budget`: a Redis that sends more is not read on, so it cannot fill this
// process however much it sends.
redisReply* next_reply(redisContext* c, std::size_t& budget) {
  void* raw = nullptr;
  if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) throw garbled(c);
  while (raw == nullptr) {
    const std::size_t before = c->reader->len;
    if (redisBufferRead(c) != REDIS_OK) throw lost(c, errno);
    const std::size_t got = c->reader->len - before;
    if (got > budget) throw TooLarge{};
    budget -= got;
    if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) throw garbled(c);
  }
  return static_cast<redisReply*>(raw);
}

// Sends every command, then reads every answer, so the connection stays in
// step even when a command is refused. Throws ConnectionLost or TooLarge.
Exchanged exchange(redisContext* c, const std::vector<RedisCommand>& commands, std::size_t budget) {
  const SigpipeGuard guard;
  for (const auto& command : commands) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& word : command) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
      throw lost(c, errno);
    }
  }
  for (int done = 0; done == 0;) {
    if (redisBufferWrite(c, &done) != REDIS_OK) throw lost(c, errno);
  }
  Exchanged out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::unique_ptr<redisReply, ReplyFree> reply(next_reply(c, budget));
    std::string error;
    out.replies.push_back(copy(*reply, error));
    out.errors.push_back(std::move(error));
  }
  return out;
}

std::string refusal(const std::string& command, const std::string& code, const std::string& source) {
  std::string text = "Redis refused " + command + " (" + code + ")";
  if (code == "NOAUTH") text += ": it asks for a password (--redis-password-file FILE or VARDO_REDIS_PASSWORD)";
  if (code == "WRONGPASS") text += ": check " + source;
  return text;
}

std::string too_large(const std::string& command, std::size_t limit) {
  return "Redis answered " + command + " with more than " + std::to_string(limit >> 10) +
         " KiB, which is not what was stored there: not read (is this Redis shared with someone else?)";
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

struct RedisClient::Pool {
  RedisOptions options;
  std::mutex lock;
  std::vector<Context> idle;

  Context open() const {
    const timeval tv = to_timeval(options.timeout);
    const RedisAddress& a = options.address;
    Context c(a.socket_path.empty() ? redisConnectWithTimeout(a.host.c_str(), a.port, tv)
                                    : redisConnectUnixWithTimeout(a.socket_path.c_str(), tv));
    if (!c) throw RedisError("Redis is unavailable: out of memory for a connection");
    if (c->err != 0) throw RedisError(std::string("Redis is unavailable: ") + c->errstr);
    // Child processes (a test's redis-server, say) must not inherit it.
    ::fcntl(c->fd, F_SETFD, FD_CLOEXEC);
    if (redisSetTimeout(c.get(), tv) != REDIS_OK) throw RedisError("Redis is unavailable: cannot set a time-out");

    std::vector<RedisCommand> hello;
    if (!options.password.empty()) {
      hello.push_back(options.user.empty() ? RedisCommand{"AUTH", options.password}
                                           : RedisCommand{"AUTH", options.user, options.password});
    }
    if (a.db != 0) hello.push_back({"SELECT", std::to_string(a.db)});
    if (hello.empty()) return c;
    Exchanged answers;
    try {
      answers = exchange(c.get(), hello, options.max_reply);
    } catch (const ConnectionLost& e) {
      throw RedisError("Redis is unavailable: " + e.why);
    } catch (const TooLarge&) {
      throw RedisError(too_large(hello.front().front(), options.max_reply));
    }
    for (std::size_t i = 0; i < hello.size(); ++i) {
      if (answers.errors[i].empty()) continue;
      if (hello[i][0] == "AUTH") {
        throw RedisError("Redis refused the " + std::string(options.user.empty() ? "password" : "user and password") +
                         " in " + options.password_source + " (" + answers.errors[i] + ")");
      }
      throw RedisError(refusal(hello[i][0], answers.errors[i], options.password_source));
    }
    return c;
  }

  Context take() {
    std::lock_guard guard(lock);
    if (idle.empty()) return nullptr;
    Context c = std::move(idle.back());
    idle.pop_back();
    return c;
  }

  void put_back(Context c) {
    std::lock_guard guard(lock);
    if (idle.size() < options.max_idle) idle.push_back(std::move(c));
  }

  void drop_idle() {
    std::vector<Context> old;
    std::lock_guard guard(lock);
    old.swap(idle);
  }
};

RedisClient::RedisClient(RedisOptions options) : pool_(std::make_unique<Pool>()) {
  pool_->options = std::move(options);
}

RedisClient::~RedisClient() = default;

const RedisAddress& RedisClient::address() const { return pool_->options.address; }

RedisReply RedisClient::run(const RedisCommand& command, std::size_t max_reply) {
  return std::move(run_all({command}, max_reply).front());
}

std::vector<RedisReply> RedisClient::run_all(const std::vector<RedisCommand>& commands, std::size_t max_reply) {
  if (commands.empty()) return {};
  Pool& pool = *pool_;
  const std::size_t limit = max_reply != 0 ? max_reply : pool.options.max_reply;
  Context c = pool.take();
  const bool reused = c != nullptr;
  for (int attempt = 0;; ++attempt) {
    if (!c) c = pool.open();
    Exchanged answers;
    try {
      answers = exchange(c.get(), commands, limit);
    } catch (const TooLarge&) {
      // The rest of the answer is still on its way: the connection is
      // closed, never tried again.
      throw RedisError(too_large(commands.front().front(), limit));
    } catch (const ConnectionLost& e) {
      c.reset();
      // A kept connection may have been closed by a restart of Redis since
      // it was last used, and so may every other kept one: try once more on
      // a new connection. Not after a time-out: the command may have run.
      if (reused && attempt == 0 && !e.timed_out) {
        pool.drop_idle();
        continue;
      }
      throw RedisError("Redis is unavailable (" + commands.front().front() + "): " + e.why);
    }
    pool.put_back(std::move(c));
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!answers.errors[i].empty()) {
        throw RedisError(refusal(commands[i].front(), answers.errors[i], pool.options.password_source));
      }
    }
    return std::move(answers.replies);
  }
}

}  // namespace vardo::native
