// The browser sessions' store as `panelauth serve` (a child process) meets
// it: a private Redis made full, refused by its access rules or stopped
// while a browser uses the page; and many polls of one payment from one
// browser at once, with sessions in memory and in Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "redis_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace vardo::testing {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

class ServeStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox::Options options;
    options.pay_after_polls = kPayOnPoll;
    cloud_ = std::make_unique<sandbox::Sandbox>(options);
    cloud_->start();
  }
  static void TearDownTestSuite() { cloud_.reset(); }

  void SetUp() override {
    fs::create_directories(panel() / "data");
    std::ofstream(panel() / "data" / "userInfo.json") << cloud_->account_record().dump();
  }

  fs::path panel() const { return dir_.path() / "panel"; }

  // A serve on the panel folder, its sessions in this Redis or in memory.
  std::unique_ptr<ServeProcess> start_serve(const std::string& redis_url = "") {
    std::vector<std::string> args = {"serve",
                                     "--port",
                                     "0",
                                     "--panel",
                                     panel().string(),
                                     "--cloud",
                                     cloud_->api_root(),
                                     "--home",
                                     cloud_->home(),
                                     "--ca-file",
                                     cloud_->ca_file(),
                                     "--log",
                                     (dir_.path() / "serve.log").string()};
    if (!redis_url.empty()) args.insert(args.end(), {"--redis", redis_url});
    return std::make_unique<ServeProcess>(args, dir_.path() / "serve.err");
  }

  static constexpr int kPayOnPoll = 6;
  static inline std::unique_ptr<sandbox::Sandbox> cloud_;
  ScratchDir dir_;
};

// ---- Redis that cannot be used ----

// One operation as the page sends it; `uses_store`: it reads or writes the
// session or the cache in the state the test puts it in (nothing cached yet
// in the browser's session, the payment paid).
struct PageCall {
  std::string op;
  Fields fields;
  bool uses_store = false;
};

std::vector<PageCall> page_calls(const std::string& name, const std::string& pid, const std::string& paid_oid) {
  return {
      {"get_business_plugin", {}, true},
      {"get_plugin_list", {}, true},
      {"get_plugin_info", {{"pluginName", name}}, true},
      {"get_plugin_price", {{"pluginName", name}}, true},
      {"flush_pay_status", {}, true},
      {"check_pay_status", {{"id", paid_oid}}, true},
      {"get_plugin_price", {{"pid", pid}}},
      {"get_voucher_plugin", {{"pid", pid}}},
      {"create_order_voucher_plugin", {{"pid", pid}, {"code", "no-such-voucher"}}},
      {"get_re_order_status_plugin", {{"pid", pid}}},
      {"get_buy_code", {{"pid", pid}, {"cycle", "1"}}},
      {"create_plugin_other_order", {{"pid", pid}, {"cycle", "1"}, {"type", "1"}}},
      {"get_order_stat", {{"oid", "no-such-order"}, {"type", "1"}}},
      {"get_ignore_time", {}},
      {"ignore_coupon_time", {{"limit_time", "0"}}},
      {"get_coupon_list", {}},
      {"get_apply_copon", {}},
      {"get_credits", {}},
      {"get_coupons", {}},
      {"get_last_paid_time", {{"pid", pid}}},
      {"rest_unbind_count", {}},
      {"create_order", {{"cycle", "1"}}},
      {"get_order_status", {}},
      {"get_re_order_status", {}},
      {"get_product_discount_by", {}},
      {"get_voucher", {}},
      {"create_order_voucher", {{"code", "no-such-voucher"}}},
      {"get_suite_list", {}},
      {"create_suite_order", {{"suite_id", "1"}, {"cycle", "1"}}},
      {"get_suite_pay_result", {{"order_id", "no-such-order"}}},
  };
}

std::string label(const PageCall& c) { return c.op + (c.fields.empty() ? "" : " " + form(c.fields)); }

// A way for Redis to be out of use, and back. `lookup_fails`: the session
// lookup of every request meets it, so every request does.
struct Outage {
  const char* name;
  std::function<void(RedisServer&)> enter;
  std::function<void(RedisServer&)> leave;
  bool lookup_fails;
};

void acl(RedisServer& redis, const char* rule) { redis.client()->run({"ACL", "SETUSER", "default", rule}); }

const std::vector<Outage>& outages() {
  static const std::vector<Outage> list = {
      {"full, no eviction",
       [](RedisServer& r) {
         auto c = r.client();
         c->run({"SET", "filler", std::string(std::size_t{4} << 20, 'x')});
         c->run({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
         c->run({"CONFIG", "SET", "maxmemory", "1mb"});
       },
       [](RedisServer& r) {
         auto c = r.client();
         c->run({"CONFIG", "SET", "maxmemory", "0"});
         c->run({"DEL", "filler"});
       },
       false},
      {"writes refused", [](RedisServer& r) { acl(r, "-@write"); }, [](RedisServer& r) { acl(r, "+@all"); }, true},
      {"reads refused", [](RedisServer& r) { acl(r, "-@read"); }, [](RedisServer& r) { acl(r, "+@all"); }, true},
      {"the session maps refused", [](RedisServer& r) { acl(r, "-@hash"); }, [](RedisServer& r) { acl(r, "+@all"); },
       false},
      {"stopped", [](RedisServer& r) { r.stop(); }, [](RedisServer& r) { r.start(); }, true},
  };
  return list;
}

// Every operation of the page, while Redis is full, refuses what the serve
// process asks or is gone: 503, so the page says "try again" and never shows
// an empty store as the answer. What needs nothing of the store is served
// while Redis still answers the session lookup. Once Redis is back, the same
// browser (or, after a Redis that kept nothing, a new login) is served as
// before.
TEST_F(ServeStore, EveryOperationOfThePageAnswers503WhileRedisCannotBeUsed) {
  SKIP_WITHOUT_REDIS();
  RedisServer redis;
  auto serve = start_serve(redis.url());
  ASSERT_TRUE(serve->running()) << serve->errors();

  LoggedIn me = log_in_browser(*serve);
  const HttpReply catalogue = me.call("get_business_plugin");
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  const Json plugin = catalogue.json().at(0);
  const std::string name = plugin.at("name").get<std::string>();
  const std::string pid = plugin.at("id").dump();
  const HttpReply order = me.call("get_buy_code", form({{"pid", pid}, {"cycle", "1"}}));
  ASSERT_EQ(order.status, 200) << order.body;
  const std::string oid = order.json().at("oid").get<std::string>();
  ASSERT_TRUE(cloud_->mark_paid(oid));
  const std::vector<PageCall> calls = page_calls(name, pid, oid);

  // What each answers with Redis well, from a session with nothing cached.
  std::vector<HttpReply> normal;
  me = log_in_browser(*serve);
  for (const PageCall& c : calls) normal.push_back(me.call(c.op, form(c.fields)));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_LT(normal[i].status, 500) << label(calls[i]) << ": " << normal[i].body;
  }

  for (const Outage& outage : outages()) {
    SCOPED_TRACE(outage.name);
    me = log_in_browser(*serve);
    ASSERT_FALSE(me.csrf.empty());
    outage.enter(redis);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(label(calls[i]));
      const HttpReply r = me.call(calls[i].op, form(calls[i].fields));
      if (outage.lookup_fails || calls[i].uses_store) {
        EXPECT_EQ(r.status, 503) << r.body;
        if (r.status == 503) {
          EXPECT_NE(r.json().at("error").get<std::string>().find("Redis"), std::string::npos);
        }
      } else {
        EXPECT_EQ(r.status, normal[i].status) << r.body;
      }
    }
    outage.leave(redis);
    ASSERT_TRUE(serve->running()) << serve->errors();

    if (me.call("get_ignore_time").status == 401) me = log_in_browser(*serve);  // a Redis that kept nothing
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE("back: " + label(calls[i]));
      const HttpReply r = me.call(calls[i].op, form(calls[i].fields));
      EXPECT_EQ(r.status, normal[i].status) << r.body;
      if (calls[i].op == "get_business_plugin" || calls[i].op == "get_plugin_info") {
        EXPECT_EQ(r.body, normal[i].body);
      }
    }
  }
}

// ---- One browser, many polls of one payment at once ----

// The page polls a payment while another tab (or a reload) does the same:
// every poll after the payment went through clears the same session flag.
// None of them may turn the paid payment into an error.
class ConcurrentPolls : public ServeStore, public ::testing::WithParamInterface<std::string> {};

TEST_P(ConcurrentPolls, OfOnePaymentAllAnswerAndThePaidOneArrives) {
  std::unique_ptr<RedisServer> redis;
  if (GetParam() == "redis") {
    SKIP_WITHOUT_REDIS();
    redis = std::make_unique<RedisServer>();
  }
  auto serve = start_serve(redis ? redis->url() : "");
  ASSERT_TRUE(serve->running()) << serve->errors();
  const LoggedIn me = log_in_browser(*serve);
  const HttpReply catalogue = me.call("get_business_plugin");
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  const std::string pid = catalogue.json().at(0).at("id").dump();

  constexpr int kThreads = 12, kRounds = 3, kPollsPerThread = 6;
  std::atomic<int> paid{0}, pending{0};
  std::mutex lock;
  std::vector<std::string> wrong;
  for (int round = 0; round < kRounds; ++round) {
    const HttpReply order = me.call("get_buy_code", form({{"pid", pid}, {"cycle", "1"}}));
    ASSERT_EQ(order.status, 200) << order.body;
    const std::string body = form({{"id", order.json().at("oid").get<std::string>()}});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPollsPerThread; ++i) {
          std::string failure;
          try {
            const HttpReply r = me.call("check_pay_status", body);
            if (r.status != 200) {
              failure = std::to_string(r.status) + " " + r.body;
            } else if (r.json().value("status", false)) {
              ++paid;
            } else {
              ++pending;
            }
          } catch (const std::exception& e) {
            failure = e.what();
          }
          if (!failure.empty()) {
            std::lock_guard guard(lock);
            wrong.push_back(failure);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " polls failed, the first: " << wrong.front();
  // Each payment turned paid on one poll; all the later ones found it paid.
  EXPECT_EQ(pending.load(), kRounds * (kPayOnPoll - 1));
  EXPECT_EQ(paid.load(), kRounds * (kThreads * kPollsPerThread - kPayOnPoll + 1));
  // And the purchase is in the refreshed list.
  const HttpReply list = me.call("get_plugin_list");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(pid), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ConcurrentPolls, ::testing::Values("memory", "redis"),
                         [](const auto& sessions) { return sessions.param; });

}  // namespace
}  // namespace vardo::testing
