// Every key serve keeps in Redis, and how what it keeps there is sealed.
// Whoever else reaches that Redis reads nothing that opens a session and
// writes nothing that is taken for one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/redis/redis_store.hpp"

namespace vardo::native {

// HMAC-SHA-256 of `data` under `key`, in lower-case hex (64 characters).
std::string hmac_hex(std::string_view key, std::string_view data);

// The seal of what serve keeps in Redis: HMAC-SHA-256 under the secret.
class SecretSeal final : public RedisSeal {
 public:
  explicit SecretSeal(std::string secret) : secret_(std::move(secret)) {}
  std::string tag(std::string_view data) const override { return hmac_hex(secret_, data); }

 private:
  std::string secret_;
};

// The keys under a prefix of the caller's choice, with a secret that the
// processes sharing them share:
//   PREFIX "cache:" K        the process cache's key K (RedisCache::key_of)
//   PREFIX "browser:" NAME   a browser session's record, "v1 END TAG"
//   PREFIX "session:" NAME   the module's map of that session (RedisSession,
//                            each value sealed by seal())
// NAME is a keyed hash of the session's id, so the id is kept nowhere; END
// is when the session ends (Unix seconds) and TAG a keyed hash over the
// record's key and content. The session's anti-forgery token is a keyed hash
// of its id, kept nowhere either. Each use of the secret has a label of its
// own, so that no derived value can stand for another.
class RedisSchema {
 public:
  RedisSchema(std::string prefix, std::string secret);

  std::string record_key(std::string_view id) const;
  std::string map_key(std::string_view id) const;
  // The record of the session `id` that ends at `end`.
  std::string record(std::string_view id, long long end) const;
  // The end of `text` read from record_key(id) when it is a record made
  // here for that id; nothing for anything else (planted, copied from
  // another key, of another secret).
  std::optional<long long> record_end(std::string_view id, std::string_view text) const;
  std::string csrf_of(std::string_view id) const;
  const std::shared_ptr<const SecretSeal>& seal() const { return seal_; }

 private:
  std::string name_of(std::string_view id) const;

  std::string prefix_;
  std::string secret_;
  std::shared_ptr<const SecretSeal> seal_;
};

}  // namespace vardo::native
