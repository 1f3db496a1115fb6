#include "hosts/redis/redis_store.hpp"

#include <string>
#include <utility>

namespace vardo::native {

namespace {

Json decode(std::string_view text, const char* command) {
  try {
    return loads(text);
  } catch (const JsonDecodeError&) {
    throw RedisError(std::string("Redis holds a value that is not JSON (") + command + ")");
  }
}

// The value as kept: its tag first when sealed. `where` names the place
// (the key, and the field of a hash), so a sealed value copied elsewhere
// does not hold there.
std::string sealed(const RedisSeal* seal, const std::string& where, const std::string& text) {
  return seal == nullptr ? text : seal->tag(where + '\0' + text) + text;
}

// The value of an answer; nothing when it is absent or its tag does not hold.
std::optional<Json> unsealed(const RedisSeal* seal, const std::string& where, const RedisReply& reply,
                             const char* command) {
  if (reply.nil()) return std::nullopt;
  if (reply.type != RedisReply::Type::String) {
    throw RedisError(std::string("Redis answered ") + command + " with something other than a value");
  }
  if (seal == nullptr) return decode(reply.text, command);
  const std::size_t size = seal->tag("").size();
  if (reply.text.size() < size) return std::nullopt;
  const std::string_view text = std::string_view(reply.text).substr(size);
  const std::string expected = seal->tag(where + '\0' + std::string(text));
  unsigned char diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff |= static_cast<unsigned char>(expected[i] ^ reply.text[i]);
  if (diff != 0) return std::nullopt;
  return decode(text, command);
}

// The place of a field: the hash's key and the field, told apart whatever
// bytes the field holds.
std::string field_place(const std::string& hash_key, const std::string& field) {
  return hash_key + '\0' + std::to_string(field.size()) + ':' + field;
}

}  // namespace

RedisSession::RedisSession(std::shared_ptr<RedisClient> client, std::string hash_key, std::chrono::seconds ttl,
                           std::shared_ptr<const RedisSeal> seal)
    : client_(std::move(client)), hash_key_(std::move(hash_key)), ttl_(ttl), seal_(std::move(seal)) {}

bool RedisSession::contains(const std::string& key) {
  if (seal_) return get(key).has_value();
  return client_->run({"HEXISTS", hash_key_, key}).integer == 1;
}

std::optional<Json> RedisSession::get(const std::string& key) {
  return unsealed(seal_.get(), field_place(hash_key_, key), client_->run({"HGET", hash_key_, key}), "HGET");
}

void RedisSession::set(const std::string& key, const Json& value) {
  RedisCommand hset{"HSET", hash_key_, key, sealed(seal_.get(), field_place(hash_key_, key), dumps(value))};
  if (ttl_.count() <= 0) {
    client_->run(hset);
    return;
  }
  client_->run_all({std::move(hset), {"EXPIRE", hash_key_, std::to_string(ttl_.count())}});
}

void RedisSession::remove(const std::string& key) {
  if (!discard(key)) throw SessionKeyError(key);
}

// HDEL says how many fields it removed, so absence is seen in the same step:
// two processes removing one field never both find it there.
bool RedisSession::discard(const std::string& key) { return client_->run({"HDEL", hash_key_, key}).integer != 0; }

RedisCache::RedisCache(std::shared_ptr<RedisClient> client, std::string prefix, std::shared_ptr<const RedisSeal> seal)
    : client_(std::move(client)), prefix_(std::move(prefix)), seal_(std::move(seal)) {}

Json RedisCache::get(const std::string& key) {
  const std::string where = key_of(key);
  return unsealed(seal_.get(), where, client_->run({"GET", where}, kMaxValue + 1024), "GET").value_or(Json());
}

void RedisCache::remove(const std::string& key) { client_->run({"DEL", key_of(key)}); }

void RedisCache::set(const std::string& key, const Json& value) {
  const std::string where = key_of(key);
  client_->run({"SET", where, sealed(seal_.get(), where, dumps(value))});
}

}  // namespace vardo::native
