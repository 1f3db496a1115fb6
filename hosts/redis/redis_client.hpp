// A client of Redis: its address, a pool of connections shared between
// threads, and replies as plain values. Every command goes out in argv form:
// keys and values are never formatted into a command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.hpp"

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

// What a reply may hold at most when a command says nothing else: the
// sessions keep flags and the cache order ids, so a larger answer is not
// what was stored, and reading it would let Redis fill this process.
inline constexpr std::size_t kDefaultMaxReply = std::size_t{1} << 20;

struct RedisOptions {
  RedisAddress address;
  std::string user;                                      // an ACL user: AUTH USER PASSWORD (needs the password)
  std::string password;                                  // sent with AUTH when not empty; never written anywhere
  std::string password_source = "VARDO_REDIS_PASSWORD";  // where it came from, for messages
  std::chrono::milliseconds timeout{2000};               // for connecting and for each answer
  std::size_t max_idle = 16;                             // idle connections kept for reuse
  std::size_t max_reply = kDefaultMaxReply;              // bytes the answers to one call may take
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
  RedisReply run(const RedisCommand& command, std::size_t max_reply = 0);
  // Runs the commands in order on one connection, sent together, and gives
  // one reply per command. When a command fails, the others have still run;
  // the first failure is thrown as RedisError. Answers that take more than
  // `max_reply` bytes together (the options' max_reply when 0) are not read
  // on: the connection is closed and RedisError says so.
  std::vector<RedisReply> run_all(const std::vector<RedisCommand>& commands, std::size_t max_reply = 0);

  const RedisAddress& address() const;

  struct Pool;

 private:
  std::unique_ptr<Pool> pool_;
};

}  // namespace vardo::native
