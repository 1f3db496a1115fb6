// What the module's guards must not keep: the shared session store out of
// use, memory run out, a thread being ended; and a session key that another
// request of the same browser removed between this one's look and its
// removal.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <new>
#include <set>

#include "operation_cases.hpp"

namespace vardo {
namespace {

using cases::record;
using cases::RecordingHost;

constexpr const char* kProductBayFlag = "get_product_bay";

// The cloud as far as these operations read it: a catalogue holding "demo",
// a purchase list, and every status answer saying done.
fake::Answer cloud(const fake::Post& post) {
  if (post.url.ends_with("/get_product_list")) return R"([{"name": "demo", "id": 7}])";
  if (post.url.ends_with("/get_order_list_byuser")) return R"([{"pid": 7}])";
  if (post.url.ends_with("/get_product_discount")) return R"({"price": 9})";
  return R"({"status": true, "msg": "done"})";
}

struct Host2 : RecordingHost {
  Host2() {
    files[sid_path()] = cases::kSid;
    login(record());
    files["data/userInfo.json"] = "{}";  // what get_plugin_price looks for
    responder = cloud;
  }
};

// One operation as the page calls it.
struct Call {
  const char* op;
  std::map<std::string, std::string> get{};
  std::optional<Json> plugin_name{};
};

Json perform(Host host, const Call& c) {
  std::vector<Arg> args;
  if (c.plugin_name) {
    args.emplace_back(*c.plugin_name);
  } else {
    args.emplace_back(Get(c.get));
  }
  return vardo::call(host, c.op, args);
}

std::string name_of(const Call& c) { return std::string(c.op) + (c.plugin_name ? " by name" : ""); }

// The kind an operation ends with; Unknown when it gives a result.
ErrorKind kind_of(const std::function<void()>& run) {
  try {
    run();
  } catch (...) {
    return classify(std::current_exception());
  }
  return ErrorKind::Unknown;
}

// ---- The store out of use ----

// A session whose calls fail as `raise` says: every call, or only those that
// change it (Redis full: reads answer, writes are refused).
class FailingSession : public fake::FakeSession {
 public:
  enum class Fails { Everything, Writes };
  FailingSession(Fails fails, std::function<void()> raise) : fails_(fails), raise_(std::move(raise)) {}
  bool contains(const std::string& key) override {
    if (fails_ == Fails::Everything) raise_();
    return FakeSession::contains(key);
  }
  std::optional<Json> get(const std::string& key) override {
    if (fails_ == Fails::Everything) raise_();
    return FakeSession::get(key);
  }
  void set(const std::string& key, const Json& value) override {
    raise_();
    FakeSession::set(key, value);
  }
  void remove(const std::string& key) override {
    raise_();
    FakeSession::remove(key);
  }

 private:
  Fails fails_;
  std::function<void()> raise_;
};

class FailingCache : public fake::FakeCache {
 public:
  Json get(const std::string& /*key*/) override { throw StoreUnavailable("the cache store is out of use"); }
  void remove(const std::string& /*key*/) override { throw StoreUnavailable("the cache store is out of use"); }
};

// Every operation that reads or writes the session, in the state that makes
// it do so: no flag set yet, the key to clear present.
const std::vector<Call> kSessionUsers = {
    {"get_plugin_list"},
    {"get_business_plugin"},
    {"get_plugin_info", {}, Json("demo")},
    {"get_plugin_price", {{"pluginName", "demo"}}},
    {"flush_pay_status"},
    {"check_pay_status", {{"id", "oid-1"}}},
    {"get_wx_order_status", {{"wxoid", "wx-1"}}},
    {"create_order_voucher_plugin", {{"pid", "7"}, {"code", "v1"}}},
    {"get_re_order_status_plugin", {{"pid", "7"}}},
    {"set_user_rec"},
    {"set_user_adviser", {{"status", "1"}}},
};

TEST(StoreOutOfUse, ReachesTheHostFromEveryOperationThatUsesTheSession) {
  for (const auto fails : {FailingSession::Fails::Everything, FailingSession::Fails::Writes}) {
    for (const Call& c : kSessionUsers) {
      SCOPED_TRACE(name_of(c) + (fails == FailingSession::Fails::Writes ? ", writes refused" : ", every call refused"));
      Host2 fake;
      FailingSession session(fails, [] { throw StoreUnavailable("the session store is out of use"); });
      session.values["updateInfo"] = true;
      Host host = fake.host();
      host.session = &session;
      EXPECT_EQ(to_text(kind_of([&] { perform(host, c); })), to_text(ErrorKind::Unavailable));
      EXPECT_TRUE(fake.printed.empty()) << "reported as a failed exchange";
    }
  }
  // The cache is read only once a payment is seen paid.
  Host2 fake;
  FailingCache cache;
  Host host = fake.host();
  host.cache = &cache;
  EXPECT_EQ(to_text(kind_of([&] {
              perform(host, {"check_pay_status", {{"id", "oid-1"}}});
            })),
            to_text(ErrorKind::Unavailable));
}

// Only the store's own error goes through: a host session failing in its own
// way (a Python mapping that raises, say) still reads as the operations'
// guards have it, and so do missing files and failed exchanges.
TEST(StoreOutOfUse, OtherFailuresStillGiveTheGuardedResults) {
  auto own_error = [] { throw std::runtime_error("the host's session failed"); };
  struct Row {
    Call call;
    Json result;
  };
  const std::vector<Row> rows = {
      {{"get_plugin_list"}, nullptr},
      {{"get_business_plugin"}, nullptr},
      {{"get_plugin_info", {}, Json("demo")}, nullptr},
      {{"set_user_rec"}, Json{{"status", true}, {"msg", "done"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(name_of(row.call));
    Host2 fake;
    FailingSession session(FailingSession::Fails::Everything, own_error);
    Host host = fake.host();
    host.session = &session;
    EXPECT_EQ(perform(host, row.call), row.result);
  }
  // No session bound at all, and a cloud that does not answer.
  Host2 fake;
  fake.responder = nullptr;
  EXPECT_EQ(perform(fake.host(false), {"get_business_plugin"}), nullptr);
  EXPECT_EQ(perform(fake.host(), {"get_coupons"}), nullptr);
}

// ---- Memory run out ----

class NoMemoryHost : public Host2 {
 public:
  std::string httpPost(const std::string& /*url*/, const Json& /*data*/) override { throw std::bad_alloc(); }
  std::optional<std::string> readFile(const std::string& path) override {
    if (path == "data/ignore_coupon_time.pl") throw std::bad_alloc();
    return Host2::readFile(path);
  }
};

// Memory that ran out is the host's to answer (a refused request, a
// MemoryError), never an absent cloud answer or an empty catalogue.
TEST(MemoryRunOut, ReachesTheHostThroughEveryGuard) {
  const std::vector<Call> calls = {{"get_business_plugin"},
                                   {"get_plugin_list"},
                                   {"get_coupons"},
                                   {"get_plugin_price", {{"pid", "7"}}},
                                   {"create_plugin_other_order", {{"pid", "7"}, {"cycle", "1"}, {"type", "0"}}},
                                   {"get_ignore_time"}};
  for (const Call& c : calls) {
    SCOPED_TRACE(name_of(c));
    NoMemoryHost fake;
    EXPECT_EQ(to_text(kind_of([&] { perform(fake.host(), c); })), to_text(ErrorKind::OutOfMemory));
  }
}

// ---- A thread ended in the middle of a call ----

// A host whose call at `where` ends the calling thread, as pthread_exit and
// cancellation do (and the Python interpreter with its daemon threads).
class EndingHost : public Host2 {
 public:
  explicit EndingHost(std::string where) : where_(std::move(where)) {}
  std::string httpPost(const std::string& url, const Json& data) override {
    if (where_ == "post " + url.substr(url.rfind('/') + 1)) ::pthread_exit(nullptr);
    return Host2::httpPost(url, data);
  }
  std::optional<std::string> readFile(const std::string& path) override {
    if (where_ == "read " + path) ::pthread_exit(nullptr);
    return Host2::readFile(path);
  }
  bool exists(const std::string& path) override {
    if (where_ == "exists " + path) ::pthread_exit(nullptr);
    return Host2::exists(path);
  }
  Json get_plugin_list(bool construct_arg, bool arg) override {
    if (where_ == "plugin") ::pthread_exit(nullptr);
    return Host2::get_plugin_list(construct_arg, arg);
  }
  const std::string& where() const { return where_; }

 private:
  std::string where_;
};

class EndingSession : public fake::FakeSession {
 public:
  bool contains(const std::string& /*key*/) override { ::pthread_exit(nullptr); }
  std::optional<Json> get(const std::string& /*key*/) override { ::pthread_exit(nullptr); }
};

struct Ending {
  Call call;
  const char* where;  // "session": the session's first call
};

struct ThreadRun {
  const Ending* row;
  bool returned = false;
};

void* run_on_thread(void* argument) {
  auto* run = static_cast<ThreadRun*>(argument);
  EndingHost fake(run->row->where);
  EndingSession session;
  Host host = fake.host();
  if (fake.where() == "session") host.session = &session;
  try {
    perform(host, run->row->call);
  } catch (const std::exception&) {  // an error would end the call too, but not the thread
  }
  run->returned = true;
  return nullptr;
}

// Each guard of the module in turn, on the way of a thread being ended: the
// unwinding goes on to the thread's start. A guard that stopped it would
// abort the process ("exception not rethrown"), so each case runs in a child.
TEST(ThreadEndedInACallDeathTest, UnwindsThroughEveryGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Ending> rows = {
      {{"get_coupons"}, "post get_coupons"},                                // the transports
      {{"get_plugin_list"}, "plugin"},                                      // the purchased list
      {{"get_business_plugin"}, "session"},                                 // the catalogue
      {{"get_plugin_price", {{"pid", "7"}}}, "exists data/userInfo.json"},  // the price
      {{"create_plugin_other_order", {{"pid", "7"}, {"cycle", "1"}, {"type", "0"}}}, "post create_order"},  // home site
      {{"get_ignore_time"}, "read data/ignore_coupon_time.pl"},  // coupon offers
      {{"set_user_rec"}, "session"},                             // account settings
  };
  for (const Ending& row : rows) {
    SCOPED_TRACE(name_of(row.call) + " ended at " + row.where);
    EXPECT_EXIT(
        {
          ThreadRun run{&row};
          pthread_t thread{};
          if (pthread_create(&thread, nullptr, &run_on_thread, &run) != 0) std::_Exit(3);
          pthread_join(thread, nullptr);
          std::_Exit(run.returned ? 2 : 0);  // 2: the call came back, so the host call never ended it
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- Two requests of one browser session ----

// Stands for a second request of the same browser: right after this one has
// seen a key, the other removes it.
class RacedSession : public fake::FakeSession {
 public:
  bool contains(const std::string& key) override {
    const bool found = FakeSession::contains(key);
    if (found) values.erase(key);
    return found;
  }
};

TEST(OneSessionTwoRequests, AFlagRemovedBetweenTheLookAndTheRemovalIsNoError) {
  const Json paid{{"status", true}, {"msg", "done"}};
  struct Row {
    Call call;
    Json result;
    const char* cleared;  // the key left absent; null: the refresh set the flag again
  };
  const std::vector<Row> rows = {
      {{"check_pay_status", {{"id", "oid-1"}}}, paid, kProductBayFlag},
      {{"get_wx_order_status", {{"wxoid", "wx-1"}}}, paid, kProductBayFlag},
      {{"flush_pay_status"}, fake::status(true, "状态刷新成功!"), nullptr},
      {{"create_order_voucher_plugin", {{"pid", "7"}, {"code", "v1"}}}, paid, kProductBayFlag},
      {{"get_re_order_status_plugin", {{"pid", "7"}}}, paid, kProductBayFlag},
      {{"set_user_rec"}, paid, "updateInfo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(name_of(row.call));
    Host2 fake;
    RacedSession session;
    session.values = {{kProductBayFlag, true}, {"updateInfo", true}};
    fake.cache.values = {{"_buy_code_id", "oid-1"}, {"oid-1", "qr"}};
    Host host = fake.host();
    host.session = &session;
    Json result;
    ASSERT_NO_THROW(result = perform(host, row.call));
    EXPECT_EQ(result, row.result);
    if (row.cleared != nullptr) {
      EXPECT_FALSE(session.values.contains(row.cleared));
    }
  }
  // The list was still fetched anew and the paid payment's entries cleared.
  Host2 fake;
  RacedSession session;
  Host host = fake.host();
  host.session = &session;
  fake.cache.values = {{"_buy_code_id", "oid-1"}, {"oid-1", "qr"}};
  ASSERT_EQ(perform(host, {"check_pay_status", {{"id", "oid-1"}}}), paid);
  EXPECT_EQ(fake.files.at("data/product_bay.pl"), R"([{"pid": 7}])");
  EXPECT_TRUE(fake.cache.values.empty());
}

}  // namespace
}  // namespace vardo
