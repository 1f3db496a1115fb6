// Browser sessions kept in Redis, so that several serve processes behind one
// address share them (`panelauth serve --redis URL`). Redis is not trusted
// with them: the keys and records are native::RedisSchema's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "app/serve/serve_redis.hpp"

namespace vardo::app::serve {

namespace {

constexpr std::size_t kIdBytes = 16;

// Only ids this server could have made reach Redis: a cookie is the
// browser's text.
bool is_session_id(std::string_view id) {
  return id.size() == kIdBytes * 2 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string read_password_file(const std::filesystem::path& file) {
  const std::string named = "the Redis password file " + file.string();
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    throw std::runtime_error(
        "cannot open " + named + ": " +
        (error == ELOOP ? std::string("a symbolic link is not followed") : std::generic_category().message(error)));
  }
  // What is checked is what is read: the same open file.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error(named + " is not a regular file");
  // As ssh does with a private key: a secret others may read is no longer one.
  if ((st.st_mode & 077) != 0) {
    throw std::runtime_error(named + " may be read or changed by others than its owner: chmod 600 it");
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    throw std::runtime_error(named + " belongs to another user: it must be this user's (or root's)");
  }
  constexpr std::size_t kMax = 4096;
  std::string text(kMax + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + named + ": " + std::generic_category().message(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMax) throw std::runtime_error(named + " is longer than 4 KiB");
  text.resize(size);
  std::string password = std::move(text);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  if (password.empty() || password.find_first_of("\r\n") != std::string::npos) {
    throw std::runtime_error(named + " must hold the password alone, on one line");
  }
  return password;
}

std::shared_ptr<native::RedisClient> connect_redis(const native::RedisAddress& address, const RedisLogin& login) {
  native::RedisOptions options;
  options.address = address;
  options.user = login.user;
  options.password = login.password;
  options.password_source = login.source;
  auto client = std::make_shared<native::RedisClient>(std::move(options));
  try {
    client->run({"PING"});
  } catch (const native::RedisError& e) {
    throw native::RedisError("cannot use Redis at " + address.describe() + ": " + e.what());
  }
  return client;
}

RedisSessionStore::RedisSessionStore(std::shared_ptr<native::RedisClient> client, std::string prefix,
                                     std::chrono::seconds idle, std::string secret)
    : SessionStore(idle), client_(std::move(client)), schema_(std::move(prefix), std::move(secret)) {}

std::shared_ptr<BrowserSession> RedisSessionStore::create() {
  auto s = std::make_shared<BrowserSession>();
  s->id = random_hex(kIdBytes);
  s->csrf = csrf_of(s->id);
  s->last_used = std::chrono::steady_clock::now();
  // NX: an id already taken (by chance, with 128 random bits) is never shared.
  const native::RedisReply set = client_->run(
      {"SET", record_key(s->id), record(s->id, unix_now() + idle_.count()), "EX", std::to_string(idle_.count()), "NX"});
  if (set.nil()) throw std::runtime_error("a new session id was already taken; log in again");
  s->session = std::make_unique<native::RedisSession>(client_, map_key(s->id), idle_, schema_.seal());
  return s;
}

std::shared_ptr<BrowserSession> RedisSessionStore::find(std::string_view id) {
  // The lookup is by key, not by comparing ids one by one: how long it takes
  // tells a guesser nothing about how close a guess came.
  if (!is_session_id(id)) return nullptr;
  const std::string key = record_key(id);
  const std::string idle = std::to_string(idle_.count());
  const auto replies = client_->run_all({{"GET", key}, {"EXPIRE", key, idle}, {"EXPIRE", map_key(id), idle}});
  const native::RedisReply& got = replies[0];
  if (got.type != native::RedisReply::Type::String) return nullptr;

  // A record of ours for this key, and its end still to come; anything else
  // (planted, copied from another key, kept from before a logout) is no
  // session.
  const std::optional<long long> end = schema_.record_end(id, got.text);
  const long long now = unix_now();
  if (!end || *end < now) return nullptr;

  // Used now: the record is sealed again with a later end (its keys' time
  // was renewed above). XX: a logout in between is not undone. A Redis that
  // is full (noeviction) refuses this write but still serves what it holds:
  // the session then ends at its sealed end, which can only be sooner, and
  // the requests that need no store go on being answered.
  try {
    client_->run({"SET", key, record(id, now + idle_.count()), "EX", idle, "XX"});
  } catch (const native::RedisError&) {
    // refused (full): served until the sealed end; gone: the next use says so
  }
  auto s = std::make_shared<BrowserSession>();
  s->id = id;
  s->csrf = csrf_of(id);
  s->session = std::make_unique<native::RedisSession>(client_, map_key(id), idle_, schema_.seal());
  s->last_used = std::chrono::steady_clock::now();
  return s;
}

void RedisSessionStore::remove(std::string_view id) {
  if (!is_session_id(id)) return;
  client_->run({"DEL", record_key(id), map_key(id)});
}

}  // namespace vardo::app::serve
