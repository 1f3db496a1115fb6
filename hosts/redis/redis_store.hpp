// Session and cache kept in Redis, so that several processes of the host
// (several `panelauth serve` behind one address) share them.
//
// Keys all start with a prefix of the caller's choice; values are JSON text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/cache.hpp"
#include "api/session.hpp"
#include "hosts/redis/redis_client.hpp"

namespace vardo::native {

// Proof that a value was written by whoever holds a secret that Redis never
// sees, so that what someone else who reaches Redis writes there is not
// taken for ours.
class RedisSeal {
 public:
  virtual ~RedisSeal() = default;
  // A keyed hash of `data`: printable, the same length for every input.
  virtual std::string tag(std::string_view data) const = 0;
};

// The module's map for one browser session: one Redis hash, a field per key.
// Removing an absent key throws vardo::SessionKeyError; every other failure
// is a RedisError. With a seal, each value is kept with its tag (over the
// hash's key, the field and the value), and one whose tag does not hold
// reads as absent.
class RedisSession : public Session {
 public:
  // `hash_key` is the full Redis key of the hash. A non-zero `ttl` is set on
  // the hash again with every write, so the map of an abandoned session goes
  // away by itself.
  RedisSession(std::shared_ptr<RedisClient> client, std::string hash_key, std::chrono::seconds ttl,
               std::shared_ptr<const RedisSeal> seal = nullptr);

  bool contains(const std::string& key) override;
  std::optional<Json> get(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;
  void remove(const std::string& key) override;
  bool discard(const std::string& key) override;

 private:
  std::shared_ptr<RedisClient> client_;
  std::string hash_key_;
  std::chrono::seconds ttl_;
  std::shared_ptr<const RedisSeal> seal_;
};

// The process cache shared through Redis: key K is the Redis key
// PREFIX + "cache:" + K. Absent keys read as null; removing one is harmless.
// With a seal, as for the session: a value whose tag does not hold reads as
// null.
class RedisCache : public Cache {
 public:
  // The module keeps order ids and payment texts here; a host may keep
  // more, so a value may take up to this much (the client's bound holds for
  // the rest).
  static constexpr std::size_t kMaxValue = std::size_t{16} << 20;

  RedisCache(std::shared_ptr<RedisClient> client, std::string prefix, std::shared_ptr<const RedisSeal> seal = nullptr);

  Json get(const std::string& key) override;
  void remove(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;

 private:
  std::string key_of(const std::string& key) const { return prefix_ + "cache:" + key; }
  std::shared_ptr<RedisClient> client_;
  std::string prefix_;
  std::shared_ptr<const RedisSeal> seal_;
};

}  // namespace vardo::native
