// Browser sessions kept in Redis, shared by every serve process pointed at
// the same Redis, prefix and secret; and how serve reaches that Redis.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/serve/serve_sessions.hpp"
#include "hosts/redis/redis_client.hpp"
#include "hosts/redis/redis_schema.hpp"
#include "hosts/redis/redis_store.hpp"

namespace vardo::app::serve {

using native::SecretSeal;

// In Redis (serve_redis.cpp), shared by every serve process pointed at the
// same Redis and prefix with the same secret, under the keys of
// native::RedisSchema. A record whose tag or time does not hold is no
// session. Both keys expire after the idle time, which every use starts
// again. Every call throws native::RedisError when Redis fails.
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
  std::string record_key(std::string_view id) const { return schema_.record_key(id); }
  std::string map_key(std::string_view id) const { return schema_.map_key(id); }
  std::string record(std::string_view id, long long end) const { return schema_.record(id, end); }
  std::string csrf_of(std::string_view id) const { return schema_.csrf_of(id); }

 private:
  std::shared_ptr<native::RedisClient> client_;
  native::RedisSchema schema_;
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

}  // namespace vardo::app::serve
