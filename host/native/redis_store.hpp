// Session and cache kept in Redis, so that several processes of the host
// (several `panelauth serve` behind one address) share them.
//
// Keys all start with a prefix of the caller's choice; values are JSON text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/cache.hpp"
#include "host/native/redis_client.hpp"
#include "host/session.hpp"

namespace vardo::native {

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
  bool discard(const std::string& key) override;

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
