// Session and cache kept in Redis, so that several processes of the host
// (several `panelauth serve` behind one address) share them.
//
// Keys all start with a prefix of the caller's choice; values are JSON text.
// Every command goes out in argv form: keys and values are never formatted
// into a command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/cache.hpp"
#include "host/session.hpp"

namespace vardo::native {

// Redis could not be reached, refused a command, or holds something that is
// not what was stored. The message names the command and the cause; it never
// holds a key, a stored value or the password.
class RedisError : public StoreUnavailable {
 public:
  using StoreUnavailable::StoreUnavailable;
};

// Where Redis listens: "redis://HOST[:PORT][/DB]" (HOST may be a name, an
// IPv4 address or an IPv6 one in brackets) or "unix:///PATH[?db=N]".
struct RedisAddress {
  std::string host;  // empty for a unix socket
  int port = 6379;
  std::string socket_path;  // empty for TCP
  int db = 0;

  // Throws std::invalid_argument for anything else, and for a URL that holds
  // a password or a user name (the password comes from the environment, so
  // it never shows in a process list); such a URL is not echoed back.
  static RedisAddress parse(std::string_view url);
  // The URL in its canonical form, for messages and logs.
  std::string describe() const;
};

struct RedisOptions {
  RedisAddress address;
  std::string password;                     // sent with AUTH when not empty; never written anywhere
  std::chrono::milliseconds timeout{2000};  // for connecting and for each answer
  std::size_t max_idle = 16;                // idle connections kept for reuse
};

// One answer of Redis. Error answers never come back as a reply: they are
// thrown as RedisError.
struct RedisReply {
  enum class Type { Nil, Integer, String, Status, Array };
  Type type = Type::Nil;
  long long integer = 0;
  std::string text;  // String and Status
  std::vector<RedisReply> elements;

  bool nil() const { return type == Type::Nil; }
};

using RedisCommand = std::vector<std::string>;

// A pool of connections, safe to share between threads: each command takes
// an idle connection (or opens one), and a connection that failed is closed
// rather than reused. Nothing is opened before the first command.
class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command. Throws RedisError.
  RedisReply run(const RedisCommand& command);
  // Runs the commands in order on one connection, sent together, and gives
  // one reply per command. When a command fails, the others have still run;
  // the first failure is thrown as RedisError.
  std::vector<RedisReply> run_all(const std::vector<RedisCommand>& commands);

  const RedisAddress& address() const;

  struct Pool;

 private:
  std::unique_ptr<Pool> pool_;
};

// The module's map for one browser session: one Redis hash, a field per key.
// Removing an absent key throws vardo::SessionKeyError; every other failure
// is a RedisError.
class RedisSession : public Session {
 public:
  // `hash_key` is the full Redis key of the hash. A non-zero `ttl` is set on
  // the hash again with every write, so the map of an abandoned session goes
  // away by itself.
  RedisSession(std::shared_ptr<RedisClient> client, std::string hash_key, std::chrono::seconds ttl);

  bool contains(const std::string& key) override;
  std::optional<Json> get(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;
  void remove(const std::string& key) override;

 private:
  std::shared_ptr<RedisClient> client_;
  std::string hash_key_;
  std::chrono::seconds ttl_;
};

// The process cache shared through Redis: key K is the Redis key
// PREFIX + "cache:" + K. Absent keys read as null; removing one is harmless.
class RedisCache : public Cache {
 public:
  RedisCache(std::shared_ptr<RedisClient> client, std::string prefix);

  Json get(const std::string& key) override;
  void remove(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;

 private:
  std::string key_of(const std::string& key) const { return prefix_ + "cache:" + key; }
  std::shared_ptr<RedisClient> client_;
  std::string prefix_;
};

}  // namespace vardo::native
