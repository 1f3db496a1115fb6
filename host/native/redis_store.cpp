#include "host/native/redis_store.hpp"

#include <string>
#include <utility>

namespace vardo::native {

namespace {

Json decode(const RedisReply& reply, const char* command) {
  // Callers handle nil first, since here it would count as a wrong type. The messages carry the
  // command name only, never the stored text.
  if (reply.type != RedisReply::Type::String) {
    throw RedisError(std::string("Redis answered ") + command + " with something other than a value");
  }
  try {
    return loads(reply.text);
  } catch (const JsonDecodeError&) {
    throw RedisError(std::string("Redis holds a value that is not JSON (") + command + ")");
  }
}

}  // namespace

RedisSession::RedisSession(std::shared_ptr<RedisClient> client, std::string hash_key, std::chrono::seconds ttl)
    : client_(std::move(client)), hash_key_(std::move(hash_key)), ttl_(ttl) {}

bool RedisSession::contains(const std::string& key) { return client_->run({"HEXISTS", hash_key_, key}).integer == 1; }

std::optional<Json> RedisSession::get(const std::string& key) {
  const RedisReply reply = client_->run({"HGET", hash_key_, key});
  if (reply.nil()) return std::nullopt;
  return decode(reply, "HGET");
}

void RedisSession::set(const std::string& key, const Json& value) {
  RedisCommand hset{"HSET", hash_key_, key, dumps(value)};
  // With no positive ttl the write sends no EXPIRE. With 3600, HSET and EXPIRE 3600 go out
  // together on one connection, restarting the countdown for the whole hash, not just this field.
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

RedisCache::RedisCache(std::shared_ptr<RedisClient> client, std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)) {}

Json RedisCache::get(const std::string& key) {
  const RedisReply reply = client_->run({"GET", key_of(key)});
  // A stored JSON null and an absent key both read as null.
  return reply.nil() ? Json() : decode(reply, "GET");
}

void RedisCache::remove(const std::string& key) { client_->run({"DEL", key_of(key)}); }

void RedisCache::set(const std::string& key, const Json& value) { client_->run({"SET", key_of(key), dumps(value)}); }

}  // namespace vardo::native
