// Session, cache and browser sessions kept in Redis: the stores against a
// private redis-server started by the test, and two `panelauth serve`
// processes sharing one Redis and one sandbox cloud. Skipped where
// redis-server is not installed.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/serve/serve_redis.hpp"
#include "redis_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace vardo::testing {
namespace {

namespace fs = std::filesystem;
using native::RedisAddress;
using native::RedisCache;
using native::RedisClient;
using native::RedisError;
using native::RedisSession;

// ---- The address of --redis ----

TEST(RedisAddressTest, TakesTheTwoFormsAndRefusesTheRest) {
  struct Good {
    const char* url;
    const char* canonical;
  };
  for (const Good& c : std::vector<Good>{{"redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
                                         {"redis://localhost", "redis://localhost:6379/0"},
                                         {"redis://cache.internal:7000/3", "redis://cache.internal:7000/3"},
                                         {"redis://[::1]:6380/2", "redis://[::1]:6380/2"},
                                         {"unix:///run/redis/redis.sock", "unix:///run/redis/redis.sock"},
                                         {"unix:///run/redis.sock?db=4", "unix:///run/redis.sock?db=4"}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedisAddress::parse(c.url).describe(), c.canonical);
  }
  const char* bad[] = {"",
                       "127.0.0.1:6379",
                       "http://127.0.0.1/",
                       "rediss://127.0.0.1:6379/0",
                       "redis://",
                       "redis://:6379/0",
                       "redis://h:0/0",
                       "redis://h:65536/0",
                       "redis://h:port/0",
                       "redis://h:/0",
                       "redis://h/db1",
                       "redis://[::1/0",
                       "unix://run/redis.sock",
                       "unix:///run/redis.sock?database=1",
                       "redis://:hunter2secret@127.0.0.1/0",
                       "redis://admin:hunter2secret@127.0.0.1/0"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    try {
      RedisAddress::parse(url);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2secret"), std::string::npos) << e.what();
    }
  }
}

// ---- The same table for the memory stores and the Redis ones ----

struct Stores {
  std::unique_ptr<Session> session;
  std::unique_ptr<Cache> cache;
};

class StoreSemantics : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      stores_ = {std::make_unique<native::MemorySession>(), std::make_unique<native::MemoryCache>()};
      return;
    }
    SKIP_WITHOUT_REDIS();
    auto client = shared_redis().client();
    const std::string prefix = fresh_prefix();
    stores_ = {std::make_unique<RedisSession>(client, prefix + "session:a", std::chrono::seconds(60)),
               std::make_unique<RedisCache>(client, prefix)};
  }
  Session& session() { return *stores_.session; }
  Cache& cache() { return *stores_.cache; }

 private:
  Stores stores_;
};

TEST_P(StoreSemantics, AbsentKeysReadAsAbsentAndOnlyTheSessionRefusesTheirRemoval) {
  EXPECT_FALSE(session().contains("get_product_list"));
  EXPECT_EQ(session().get("get_product_list"), std::nullopt);
  EXPECT_THROW(session().remove("get_product_list"), SessionKeyError);
  EXPECT_TRUE(cache().get("_buy_code_id").is_null());
  EXPECT_NO_THROW(cache().remove("_buy_code_id"));
}

TEST_P(StoreSemantics, ValuesRoundTripWithOrderAndUnicode) {
  const std::vector<std::pair<const char*, Json>> values = {
      {"true", true},
      {"false", false},
      {"integer", 1706000000},
      {"float", 0.1},
      {"null", nullptr},
      {"empty text", ""},
      {"text", "中文 ✓ 😀 \"quoted\" \\ line\r\nbreak"},
      {"list", Json::array({3, 2, 1})},
      {"ordered object", Json::parse(R"({"z": 1, "a": [null, 1.5], "m": {"y": "é", "b": true}})")},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    session().set("k", value);
    EXPECT_TRUE(session().contains("k"));
    const auto read = session().get("k");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(dumps(*read), dumps(value)) << "changed or reordered";
    cache().set("k", value);
    EXPECT_EQ(dumps(cache().get("k")), dumps(value));
  }
  session().remove("k");
  EXPECT_FALSE(session().contains("k"));
  EXPECT_THROW(session().remove("k"), SessionKeyError) << "removed twice";
  cache().remove("k");
  EXPECT_TRUE(cache().get("k").is_null());
}

// Keys reach the store as they are: a key that looks like protocol text
// neither breaks the command nor writes anything else.
TEST_P(StoreSemantics, KeysAreTakenLiterally) {
  const std::vector<std::string> keys = {"with space", "\r\n*3\r\n$3\r\nSET\r\n$1\r\nx\r\n$1\r\ny\r\n", "中文", "",
                                         std::string("nul\0inside", 10)};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    session().set(keys[i], static_cast<int>(i));
    cache().set(keys[i], static_cast<int>(i));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(session().get(keys[i]), Json(i));
    EXPECT_EQ(cache().get(keys[i]), Json(i));
  }
  EXPECT_FALSE(session().contains("x"));
  EXPECT_TRUE(cache().get("x").is_null());
  if (GetParam() == "redis") {
    EXPECT_TRUE(shared_redis().client()->run({"GET", "x"}).nil());
  }
}

TEST_P(StoreSemantics, ConcurrentCallersEachReadTheirOwnWrites) {
  constexpr int kThreads = 4, kKeys = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        session().set(key, i * 10 + t);
        cache().set(key, Json::array({t, i}));
        if (session().get(key) != Json(i * 10 + t) || cache().get(key) != Json::array({t, i})) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(session().contains(std::to_string(t) + ":" + std::to_string(kKeys - 1)));
}

// Two requests of one browser clearing the same flag: each key goes once,
// to one of them, and the other is told it was gone, never with an error.
TEST_P(StoreSemantics, DiscardRemovesEachKeyOnceAndNeverFails) {
  constexpr int kThreads = 4, kKeys = 40;
  for (int i = 0; i < kKeys; ++i) session().set(std::to_string(i), true);
  std::atomic<int> removed{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kKeys; ++i) {
        try {
          removed += session().discard(std::to_string(i)) ? 1 : 0;
        } catch (...) {
          ++failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(removed.load(), kKeys);
  for (int i = 0; i < kKeys; ++i) EXPECT_FALSE(session().contains(std::to_string(i)));
  EXPECT_FALSE(session().discard("never set"));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreSemantics, ::testing::Values("memory", "redis"),
                         [](const auto& backend) { return backend.param; });

// ---- What only Redis does ----

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_REDIS(); }
};

// Two clients stand for two processes: what one writes, the other reads,
// over TCP or the unix socket alike; keys of other sessions and other
// prefixes are apart.
TEST_F(RedisStoreTest, TwoClientsShareOneStore) {
  const std::string prefix = fresh_prefix();
  auto a = shared_redis().client();
  auto b = client_for(shared_redis().socket_url(), "");
  RedisSession a_session(a, prefix + "session:1", std::chrono::seconds(60));
  RedisSession b_session(b, prefix + "session:1", std::chrono::seconds(60));
  RedisSession other_session(b, prefix + "session:2", std::chrono::seconds(60));

  a_session.set("get_product_list", true);
  EXPECT_EQ(b_session.get("get_product_list"), Json(true));
  EXPECT_FALSE(other_session.contains("get_product_list"));
  b_session.remove("get_product_list");
  EXPECT_THROW(a_session.remove("get_product_list"), SessionKeyError) << "already removed through the other";

  RedisCache a_cache(a, prefix), b_cache(b, prefix), elsewhere(b, fresh_prefix());
  a_cache.set("_buy_code_id", "oid-1");
  EXPECT_EQ(b_cache.get("_buy_code_id"), Json("oid-1"));
  EXPECT_TRUE(elsewhere.get("_buy_code_id").is_null());
  EXPECT_EQ(a->run({"GET", prefix + "cache:_buy_code_id"}).text, R"("oid-1")") << "JSON text under the prefix";
}

TEST_F(RedisStoreTest, ASessionMapExpiresWithItsSession) {
  const std::string prefix = fresh_prefix();
  auto client = shared_redis().client();
  RedisSession timed(client, prefix + "session:timed", std::chrono::seconds(90));
  RedisSession kept(client, prefix + "session:kept", std::chrono::seconds(0));
  timed.set("updateInfo", true);
  kept.set("updateInfo", true);
  const long long ttl = client->run({"TTL", prefix + "session:timed"}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 90);
  EXPECT_EQ(client->run({"TTL", prefix + "session:kept"}).integer, -1) << "no time-out asked for, none set";
}

// A failure is a RedisError that says what went wrong without quoting what
// was stored or the password.
TEST_F(RedisStoreTest, FailuresAreRedisErrorsThatQuoteNothingStored) {
  const std::string prefix = fresh_prefix();
  const std::string secret = "secret-4f1d";
  auto client = shared_redis().client();
  struct Case {
    const char* name;
    std::function<void()> fails;
  };
  const std::vector<Case> cases = {
      {"a key of another type",
       [&] {
         client->run({"SET", prefix + "session:str", secret});
         RedisSession(client, prefix + "session:str", std::chrono::seconds(60)).get("flag");
       }},
      {"a stored value that is not JSON",
       [&] {
         client->run({"HSET", prefix + "session:raw", "flag", secret + "{"});
         RedisSession(client, prefix + "session:raw", std::chrono::seconds(60)).get("flag");
       }},
      {"a password that Redis does not take",
       [&] { RedisCache(client_for(shared_redis().url(), secret), prefix).get("k"); }},
      {"nobody listening",
       [&] { RedisCache(client_for("redis://127.0.0.1:" + std::to_string(free_port()), ""), prefix).get("k"); }},
      {"no socket file", [&] { RedisCache(client_for("unix:///nonexistent/redis.sock", ""), prefix).set("k", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fails();
      ADD_FAILURE() << "no error";
    } catch (const RedisError& e) {
      const std::string message = e.what();
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
      EXPECT_EQ(message.find(prefix), std::string::npos) << "names a key: " << message;
    }
  }
}

// Redis restarting under a client: calls fail while it is away, and the same
// client works again once it is back, also when its kept connections went
// stale without a failed call in between.
TEST_F(RedisStoreTest, AClientRecoversWhenRedisComesBack) {
  RedisServer server;
  auto client = server.client();
  RedisCache cache(client, "p:");
  RedisSession session(client, "p:session:1", std::chrono::seconds(60));
  // Two connections kept: two threads in a call at once.
  std::thread other([&] { cache.set("k", 1); });
  session.set("k", 1);
  other.join();

  server.stop();
  server.start();
  // Larger than a socket buffer: writing it to a closed connection is where
  // the system would raise SIGPIPE.
  const std::string big(1 << 20, 'v');
  cache.set("big", big);
  EXPECT_EQ(cache.get("big"), Json(big));
  EXPECT_TRUE(cache.get("k").is_null()) << "a Redis without persistence comes back empty";
  EXPECT_FALSE(session.contains("k"));

  server.stop();
  EXPECT_THROW(cache.get("k"), RedisError);
  EXPECT_THROW(session.contains("k"), RedisError);
  EXPECT_THROW(session.remove("k"), RedisError) << "an outage is not an absent key";

  server.start();
  cache.set("k", 2);
  EXPECT_EQ(cache.get("k"), Json(2));
  EXPECT_THROW(session.remove("k"), SessionKeyError);
}

// ---- Two serve processes, one Redis, one sandbox cloud ----

constexpr const char* kPassword = "redis-pw-7c0e9a";

struct Browser {
  std::string cookie;
  std::string csrf;
};

class ServeOverRedis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (redis_server_binary().empty()) return;
    sandbox::Options options;
    options.pay_after_polls = 0;  // paid only when the test says so
    cloud_ = std::make_unique<sandbox::Sandbox>(options);
    cloud_->start();
  }
  static void TearDownTestSuite() { cloud_.reset(); }

  void SetUp() override {
    SKIP_WITHOUT_REDIS();
    cloud_->clear_requests();
    redis_ = std::make_unique<RedisServer>(kPassword);
    fs::create_directories(panel() / "data");
    std::ofstream(panel() / "data" / "userInfo.json") << cloud_->account_record().dump();
    a_ = start("a", redis_->url());
    b_ = start("b", redis_->url());
    ASSERT_TRUE(a_->running() && b_->running()) << a_->errors() << b_->errors();
  }

  void TearDown() override {
    if (!redis_) return;
    a_.reset();  // stops them: their last log lines are written
    b_.reset();
    for (const char* name : {"a", "b"}) {
      for (const fs::path& file :
           {dir_.path() / (std::string(name) + ".log"), dir_.path() / (std::string(name) + ".err"),
            dir_.path() / (std::string(name) + ".out")}) {
        EXPECT_EQ(read_file(file).find(kPassword), std::string::npos) << "the Redis password is in " << file;
      }
    }
  }

  fs::path panel() const { return dir_.path() / "panel"; }

  // A serve process on the shared panel folder, with the Redis password in
  // its environment only.
  std::unique_ptr<ServeProcess> start(const std::string& name, const std::string& url,
                                      const std::string& password = kPassword) {
    ::setenv("VARDO_REDIS_PASSWORD", password.c_str(), 1);
    auto p = std::make_unique<ServeProcess>(
        std::vector<std::string>{"serve", "--port", "0", "--redis", url, "--panel", panel().string(), "--cloud",
                                 cloud_->api_root(), "--home", cloud_->home(), "--ca-file", cloud_->ca_file(), "--log",
                                 (dir_.path() / (name + ".log")).string()},
        dir_.path() / (name + ".err"));
    ::unsetenv("VARDO_REDIS_PASSWORD");
    std::ofstream(dir_.path() / (name + ".out"), std::ios::app) << p->output();
    return p;
  }

  static std::string origin(const ServeProcess& p) {
    const std::string login = p.printed("login URL");
    return login.substr(0, login.find("/login"));
  }

  static Browser log_in(const ServeProcess& p) {
    HttpReply login = http({"GET", p.printed("login URL"), "", {}, "", ""});
    EXPECT_EQ(login.status, 303) << login.body;
    if (login.cookies.empty()) return {};
    Browser b;
    b.cookie = login.cookies[0].substr(0, login.cookies[0].find(';'));
    b.csrf = csrf_of_login(login);
    return b;
  }

  // The secret the processes of the panel share, as the first one made it.
  std::string secret() const { return read_file(panel() / "data" / "panelauth_serve.secret").substr(0, 64); }

  static HttpReply session_of(const ServeProcess& p, const Browser& b) {
    return http({"GET", origin(p) + "/api/session", "", {"X-CSRF-Token: " + b.csrf}, b.cookie, ""});
  }

  static HttpReply call(const ServeProcess& p, const Browser& b, const std::string& operation,
                        const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return http({"POST",
                 origin(p) + "/api/op/" + operation,
                 form(fields),
                 {"X-CSRF-Token: " + b.csrf, "Content-Type: application/x-www-form-urlencoded"},
                 b.cookie,
                 ""});
  }

  int catalogue_requests() const {
    int n = 0;
    for (const auto& r : cloud_->requests()) n += r.path.ends_with("/get_product_list") ? 1 : 0;
    return n;
  }

  static inline std::unique_ptr<sandbox::Sandbox> cloud_;
  ScratchDir dir_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<ServeProcess> a_, b_;
};

TEST_F(ServeOverRedis, ABrowserLoggedInThroughOneProcessIsServedByTheOther) {
  const Browser me = log_in(*a_);
  HttpReply seen_by_b = session_of(*b_, me);
  ASSERT_EQ(seen_by_b.status, 200) << seen_by_b.body;
  EXPECT_FALSE(seen_by_b.json().contains("csrf")) << "handed out at login only";

  // The session flag set through A spares B the catalogue request.
  HttpReply first = call(*a_, me, "get_business_plugin");
  ASSERT_EQ(first.status, 200) << first.body;
  HttpReply second = call(*b_, me, "get_business_plugin");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json(), first.json());
  EXPECT_EQ(catalogue_requests(), 1);

  // Each use through either process starts the idle time again.
  auto redis = redis_->client();
  const std::string id = me.cookie.substr(me.cookie.find('=') + 1);
  const app::serve::RedisSessionStore names(redis, "panelauth:", std::chrono::seconds(60), secret());
  const std::vector<std::string> keys = {names.record_key(id), names.map_key(id)};
  for (const auto& key : keys) redis->run({"EXPIRE", key, "100"});
  ASSERT_EQ(call(*b_, me, "get_ignore_time").status, 200);
  for (const auto& key : keys) {
    EXPECT_GT(redis->run({"TTL", key}).integer, 100) << key;
  }

  // Another browser has a map of its own, wherever it logged in.
  const Browser other = log_in(*b_);
  ASSERT_EQ(call(*a_, other, "get_business_plugin").status, 200);
  EXPECT_EQ(catalogue_requests(), 2);

  // The anti-forgery token of the session holds in both; logging out
  // through B ends the session for A.
  EXPECT_EQ(call(*b_, Browser{me.cookie, other.csrf}, "get_ignore_time").status, 403);
  EXPECT_EQ(http({"POST", origin(*b_) + "/api/logout", "", {"X-CSRF-Token: " + me.csrf}, me.cookie, ""}).status, 200);
  EXPECT_EQ(call(*a_, me, "get_ignore_time").status, 401);
  EXPECT_EQ(call(*a_, other, "get_ignore_time").status, 200);
}

// The module's process cache is the shared one: a payment found paid through
// B clears the pending payment code that another process left there.
TEST_F(ServeOverRedis, APaymentSeenPaidClearsTheSharedCache) {
  const Browser me = log_in(*a_);
  HttpReply order = call(*a_, me, "get_buy_code", {{"pid", "100000101"}, {"cycle", "1"}});
  ASSERT_EQ(order.status, 200) << order.body;
  const std::string oid = order.json().at("oid").get<std::string>();

  auto redis = redis_->client();
  RedisCache left(redis, "panelauth:", std::make_shared<app::serve::SecretSeal>(secret()));
  left.set("_buy_code_id", oid);
  left.set(oid, "qr text");
  HttpReply pending = call(*b_, me, "check_pay_status", {{"id", oid}});
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_FALSE(redis->run({"GET", "panelauth:cache:_buy_code_id"}).nil()) << "not paid yet: kept";

  ASSERT_TRUE(cloud_->mark_paid(oid));
  HttpReply paid = call(*b_, me, "check_pay_status", {{"id", oid}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.json().at("status"), true);
  EXPECT_TRUE(redis->run({"GET", "panelauth:cache:_buy_code_id"}).nil());
  EXPECT_TRUE(redis->run({"GET", "panelauth:cache:" + oid}).nil());
}

TEST_F(ServeOverRedis, RedisGoingAwayGives503AndServingResumesWhenItIsBack) {
  const Browser me = log_in(*a_);
  ASSERT_EQ(call(*b_, me, "get_business_plugin").status, 200);

  redis_->stop();
  struct Case {
    const char* name;
    std::function<HttpReply()> send;
  };
  const std::vector<Case> cases = {
      {"an operation through A", [&] { return call(*a_, me, "get_business_plugin"); }},
      {"an operation through B", [&] { return call(*b_, me, "get_ignore_time"); }},
      {"the session page", [&] { return session_of(*b_, me); }},
      {"a login",
       [&] {
         return http({"GET", a_->printed("login URL"), "", {}, "", ""});
       }},
      {"a logout",
       [&] {
         return http({"POST", origin(*a_) + "/api/logout", "", {"X-CSRF-Token: " + me.csrf}, me.cookie, ""});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = c.send();
    EXPECT_EQ(r.status, 503) << r.body;
    ASSERT_TRUE(r.json().contains("error")) << r.body;
    EXPECT_NE(r.json().at("error").get<std::string>().find("Redis"), std::string::npos) << r.body;
  }
  EXPECT_EQ(call(*b_, me, "get_ignore_time").status, 503) << "each request tries Redis again";

  redis_->start();
  EXPECT_TRUE(a_->running() && b_->running());
  // This Redis keeps nothing across a restart: the old session is gone, and
  // a new one works through either process.
  EXPECT_EQ(call(*a_, me, "get_ignore_time").status, 401);
  const Browser again = log_in(*b_);
  EXPECT_EQ(call(*a_, again, "get_business_plugin").status, 200);
  EXPECT_EQ(call(*b_, again, "get_ignore_time").status, 200);
}

TEST_F(ServeOverRedis, RefusesToStartWithoutAUsableRedis) {
  struct Case {
    const char* name;
    std::string url;
    std::string password;
    int status;
  };
  const std::vector<Case> cases = {
      {"a wrong password", redis_->url(), std::string(kPassword) + "-wrong", 1},
      {"no password", redis_->url(), "", 1},
      {"nobody listening", "redis://127.0.0.1:" + std::to_string(free_port()) + "/0", kPassword, 1},
      {"a password in the URL", "redis://:" + std::string(kPassword) + "@127.0.0.1:1/0", "", 2},
      {"not a Redis URL", "http://127.0.0.1/", kPassword, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start("refused", c.url, c.password);
    EXPECT_FALSE(p->running());
    EXPECT_EQ(p->wait(), c.status);
    EXPECT_NE(p->errors().find("Redis"), std::string::npos) << p->errors();
    EXPECT_EQ(p->errors().find(kPassword), std::string::npos) << p->errors();
    EXPECT_EQ(p->output().find(kPassword), std::string::npos) << p->output();
  }
}

}  // namespace
}  // namespace vardo::testing
