// Browser sessions kept in Redis, so that several serve processes behind one
// address share them (`panelauth serve --redis URL`).
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "app/serve_internal.hpp"

namespace vardo::app::serve {

namespace {

constexpr std::size_t kIdBytes = 16;

// Only ids this server could have made reach Redis: a cookie is the
// browser's text, and must not name some other key.
bool is_session_id(std::string_view id) {
  return id.size() == kIdBytes * 2 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::shared_ptr<native::RedisClient> connect_redis(const native::RedisAddress& address) {
  native::RedisOptions options;
  options.address = address;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start-up; nothing here changes the environment
  if (const char* password = std::getenv("VARDO_REDIS_PASSWORD")) options.password = password;
  auto client = std::make_shared<native::RedisClient>(std::move(options));
  try {
    client->run({"PING"});
  } catch (const native::RedisError& e) {
    throw native::RedisError("cannot use Redis at " + address.describe() + ": " + e.what());
  }
  return client;
}

RedisSessionStore::RedisSessionStore(std::shared_ptr<native::RedisClient> client, std::string prefix,
                                     std::chrono::seconds idle)
    : SessionStore(idle), client_(std::move(client)), prefix_(std::move(prefix)) {}

std::string RedisSessionStore::record_key(std::string_view id) const { return prefix_ + "browser:" + std::string(id); }

std::string RedisSessionStore::map_key(std::string_view id) const { return prefix_ + "session:" + std::string(id); }

std::shared_ptr<BrowserSession> RedisSessionStore::create() {
  auto s = std::make_shared<BrowserSession>();
  s->id = random_hex(kIdBytes);
  s->csrf = random_hex(kIdBytes);
  s->last_used = std::chrono::steady_clock::now();
  // NX: an id already taken (by chance, with 128 random bits) is never shared.
  const native::RedisReply set =
      client_->run({"SET", record_key(s->id), s->csrf, "EX", std::to_string(idle_.count()), "NX"});
  if (set.nil()) throw std::runtime_error("a new session id was already taken; log in again");
  s->session = std::make_unique<native::RedisSession>(client_, map_key(s->id), idle_);
  return s;
}

std::shared_ptr<BrowserSession> RedisSessionStore::find(std::string_view id) {
  // The lookup is by key, not by comparing ids one by one: how long it takes
  // tells a guesser nothing about how close a guess came.
  if (!is_session_id(id)) return nullptr;
  const std::string record = record_key(id);
  const std::string map = map_key(id);
  const std::string idle = std::to_string(idle_.count());
  const auto replies = client_->run_all({{"GET", record}, {"EXPIRE", record, idle}, {"EXPIRE", map, idle}});
  if (replies[0].type != native::RedisReply::Type::String) return nullptr;
  auto s = std::make_shared<BrowserSession>();
  s->id = id;
  s->csrf = replies[0].text;
  s->session = std::make_unique<native::RedisSession>(client_, map, idle_);
  s->last_used = std::chrono::steady_clock::now();
  return s;
}

void RedisSessionStore::remove(std::string_view id) {
  if (!is_session_id(id)) return;
  client_->run({"DEL", record_key(id), map_key(id)});
}

}  // namespace vardo::app::serve
