// Account queries and settings, suite sales and edition unbinding through the
// native host against the sandbox cloud over HTTPS, and what each transport's
// operations give when the exchange fails. The sandbox records each request
// as it arrived, so the assertions see the fields in wire order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "cloud_fixture.hpp"

namespace vardo {
namespace {

using sandbox::Fault;
using testing::CloudTest;
using testing::RefusingPort;

using Fields = std::vector<std::pair<std::string, std::string>>;
using Params = std::map<std::string, std::string>;

// Goes out as the `msg` field when an order is placed with no account. The cloud's own refusal is
// a different text, 请先登录, so the two must not be swapped in the expectations.
constexpr const char* kNotLoggedIn = "请先登录Vardo官网用户";
// Bounds the polling loop, so an order that stays unpaid ends in a failed comparison and not in a
// hang.
constexpr int kMaxPolls = 10;  // the sandbox pays on the third poll

// `head` is taken by value, so the caller's list is untouched. Order is kept and repeated names
// are not merged: expectations are compared as sequences, and a field in the wrong place has to
// fail.
Fields operator+(Fields head, const Fields& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Steps share the sandbox's request log and `session_`. `only_request` empties the log, so each
// step has to consume or clear its own requests before the next one is counted. The aliases
// further down reuse this fixture under other suite names.
class AccountHttp : public CloudTest {
 protected:
  // `Params` is a sorted map, so the order in which a test writes its parameters is lost here; the
  // wire order asserted later comes from the operation itself.
  Json run(std::string_view operation, Params params = {}) { return call(operation, {Get(std::move(params))}); }

  std::string key() { return cloud().account_record().at("access_key").get<std::string>(); }
  // Expectations read this after the operation has run, so an identifier written during the call
  // is seen.
  std::string sid() { return testing::read_file(panel() / "data" / "sid.pl"); }

  // What a transport appends to the operation's own fields.
  Fields envelope(const std::optional<std::string>& access_key = std::nullopt) {
    // The order is part of the expectation. Pass `access_key` when the panel's record holds
    // another key than the cloud's; otherwise the cloud's current key is expected.
    return {{"uid", "1001"}, {"serverid", sid()}, {"access_key", access_key.value_or(key())}, {"os", "Windows"}};
  }

  // The one request that the last step made.
  sandbox::RecordedRequest only_request() {
    // `auto` makes a copy, which is why the log can be cleared before the return. With nothing
    // recorded, the count check fails and an empty request is returned, so `back()` is not called
    // on an empty vector.
    auto requests = cloud().requests();
    EXPECT_EQ(requests.size(), 1U);
    cloud().clear_requests();
    return requests.empty() ? sandbox::RecordedRequest{} : requests.back();
  }

  // `is_object()` is tested first because `value()` throws on other JSON types. A bad answer is
  // reported with its text and gives null, so the caller's comparison fails as well.
  Json data_of(const Json& answer) {
    EXPECT_TRUE(answer.is_object() && answer.value("status", false) && answer.contains("data")) << answer.dump();
    return answer.is_object() ? answer.value("data", Json()) : Json();
  }
};

// ---- Account queries and settings ----

struct QueryCase {
  const char* name;
  const char* operation;
  Params params;
  const char* path;
  // Fields expected ahead of the envelope, which can differ from `params`: `pid` goes out as
  // `product_id`, and the `uid` of 7 given to `get_credits` is not sent at all.
  Fields own;
  Json data;  // the `data` of the cloud's answer
};

TEST_F(AccountHttp, QueriesPostTheirFieldsBelowTheApiRoot) {
  const Json claimed = run("get_apply_copon");  // the account's coupons are the ones it claimed
  ASSERT_TRUE(claimed.contains("data")) << claimed.dump();
  // Drops the claim's request, which would otherwise make the first case count two.
  cloud().clear_requests();
  const Json state = cloud().state();
  // The blank and signed rows show that a pid is parsed and written anew: " 7 " is sent as "7",
  // and "+0100000030" loses its plus and leading zero to become "100000030".
  const std::vector<QueryCase> cases{
      {"Credits", "get_credits", {{"uid", "7"}}, "/api/v2/user/get_credits", {}, {{"credits", state.at("credits")}}},
      {"Coupons", "get_coupons", {}, "/api/v2/user/get_coupons", {}, claimed.at("data")},
      {"LastPaidTime",
       "get_last_paid_time",
       {{"pid", "7"}},
       "/api/v2/order/product/get_last_paid_time",
       {{"product_id", "7"}},
       {{"product_id", 7}, {"last_paid_time", 0}}},
      {"LastPaidTimePidInBlanks",
       "get_last_paid_time",
       {{"pid", " 7 "}},
       "/api/v2/order/product/get_last_paid_time",
       {{"product_id", "7"}},
       {{"product_id", 7}, {"last_paid_time", 0}}},
      {"LastPaidTimePidSigned",
       "get_last_paid_time",
       {{"pid", "+0100000030"}},
       "/api/v2/order/product/get_last_paid_time",
       {{"product_id", "100000030"}},
       {{"product_id", 100000030}, {"last_paid_time", 0}}},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = run(c.operation, c.params);
    const auto request = only_request();
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.fields, c.own + envelope());
    EXPECT_EQ(data_of(answer), c.data);
  }
}

struct BadNumberCase {
  const char* operation;
  const char* name;
  std::optional<std::string> value;  // nothing: the parameter is absent
};

// Blanks around a number are accepted elsewhere, but a blank inside it ("1 2"), a fraction or a
// hex prefix is not. An empty `suite_id` is an error too, while an absent one means 0 in the
// catalogue test.
TEST_F(AccountHttp, ParameterThatIsNotAnIntegerIsAnErrorAndNothingIsSent) {
  const std::vector<BadNumberCase> cases{
      {"get_last_paid_time", "pid", "x7"},    {"get_last_paid_time", "pid", "7.0"},
      {"get_last_paid_time", "pid", ""},      {"get_last_paid_time", "pid", std::nullopt},
      {"get_pay_unbind_count", "pid", "abc"}, {"get_pay_unbind_count", "pid", "0x10"},
      {"get_suite_list", "suite_id", "abc"},  {"get_suite_list", "suite_id", ""},
      {"get_suite_list", "suite_id", "1 2"},
  };
  for (const BadNumberCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.name + "=" + c.value.value_or("(absent)"));
    Params params;
    // An absent parameter leaves the map without the key, which is a different case from an empty
    // text.
    if (c.value) params[c.name] = *c.value;
    EXPECT_THROW(run(c.operation, params), ModuleError);
    // The log is not cleared between cases, so one stray request would fail the later cases as
    // well.
    EXPECT_TRUE(cloud().requests().empty());
  }
}

struct SettingCase {
  const char* name;
  const char* operation;
  Params params;
  Fields own;
  bool cached_copy;  // the session holds `updateInfo` before the call
  bool wrong_key;    // the record's key is not the account's: the cloud refuses
  Json expected;
};

TEST_F(AccountHttp, SettingsDropTheSessionsCopyOfTheAccountOnAnyAnswer) {
  const Json done{{"status", true}, {"msg", "设置成功"}};
  const Json refused{{"status", false}, {"msg", "用户身份验证失败"}};
  const std::vector<SettingCase> cases{
      {"Rec", "set_user_rec", {}, {}, true, false, done},
      {"RecWithNothingCached", "set_user_rec", {}, {}, false, false, done},
      {"AdviserStatusAsText", "set_user_adviser", {{"status", " 01"}}, {{"status", " 01"}}, true, false, done},
      {"RefusalIsAnAnswerToo", "set_user_adviser", {{"status", "1"}}, {{"status", "1"}}, true, true, refused},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    login();
    // Stays empty unless the case spoils the key; `envelope` then falls back to the cloud's own.
    std::optional<std::string> stored_key;
    if (c.wrong_key) {
      stored_key = "not-the-key";
      // The change is made to a copy and written to the panel's file, so the cloud keeps the real
      // key and the two disagree.
      Json record = cloud().account_record();
      record["access_key"] = *stored_key;
      testing::write_file(user_file(), record.dump());
    }
    if (c.cached_copy) session_.set("updateInfo", Json{{"uid", 1001}});
    EXPECT_EQ(run(c.operation, c.params), c.expected);
    const auto request = only_request();
    EXPECT_EQ(request.path, std::string("/api/wpanel/") + c.operation);
    EXPECT_EQ(request.fields, c.own + envelope(stored_key));
    // Holds for the refused case too: what drops the copy is getting an answer, not getting a
    // success.
    EXPECT_FALSE(session_.contains("updateInfo"));
  }
  EXPECT_EQ(cloud().state().at("user_rec"), true);
  // Depends on the order of the cases. " 01" is stored first, blank included, since `status` is
  // passed on as text; the later "1" is refused and must not replace it.
  EXPECT_EQ(cloud().state().at("adviser"), " 01") << "the refused request changed nothing";
}

// ---- Suites ----

using SuitesHttp = AccountHttp;

TEST_F(SuitesHttp, CatalogueIsAskedByIntegerIdAndOneSuiteIsPickedOut) {
  const Json catalogue = run("get_suite_list");
  EXPECT_EQ(only_request().fields, Fields({{"suite_id", "0"}}) + envelope());
  ASSERT_TRUE(catalogue.is_array());
  // Has to stop the test here, because the cases below index up to `at(2)`.
  ASSERT_EQ(catalogue.size(), 3U);

  // Each row is the text given, the id sent and the answer expected. " 3 " is sent as "3" and
  // picks the third entry; 0, -0 and the unknown id 9 give the whole catalogue.
  const std::vector<std::tuple<const char*, const char*, Json>> cases{
      {"0", "0", catalogue},         {"-0", "0", catalogue},       {"2", "2", catalogue.at(1)},
      {" 3 ", "3", catalogue.at(2)}, {"+1", "1", catalogue.at(0)}, {"9", "9", catalogue},
  };
  for (const auto& [given, sent, expected] : cases) {
    SCOPED_TRACE(std::string("suite_id '") + given + "'");
    EXPECT_EQ(run("get_suite_list", {{"suite_id", given}}), expected);
    const auto request = only_request();
    EXPECT_EQ(request.path, "/api/sale_suite/index");
    EXPECT_EQ(request.fields, Fields({{"suite_id", sent}}) + envelope());
  }
}

TEST_F(SuitesHttp, OrderStartsFromTheRecordAndIsPaidAfterPolling) {
  // The record's own members first (the identifier is given to it on the way),
  // then the order's, then the envelope overwrites the identity where it stands.
  const Json order = run("create_suite_order", {{"suite_id", "1"}, {"cycle", "12"}});
  auto request = only_request();
  EXPECT_EQ(request.path, "/api/sale_suite/buy");
  // Differs from `envelope()` in order, because these names already stand in the record and are
  // overwritten in place. `os` is the one envelope field that is new, so it comes last.
  const Fields identity{{"uid", "1001"}, {"username", "sandbox_demo"}, {"access_key", key()}, {"serverid", sid()}};
  EXPECT_EQ(
      request.fields,
      identity + Fields({{"suite_id", "1"}, {"cycle", "12"}, {"_ajax", "1"}, {"order_id", "0"}, {"os", "Windows"}}));
  const Json placed = data_of(order);
  EXPECT_EQ(placed.value("suite_id", Json()), 1);
  EXPECT_EQ(placed.value("cycle", Json()), 12);
  EXPECT_EQ(placed.value("price", Json()), 499.0);
  // `dump()` gives bare digits for a JSON number; a JSON string would keep its quotes and no
  // longer match the id.
  const std::string order_id = placed.at("order_id").dump();

  // Asking again with the order's id gives the same order back.
  const Json again = run("create_suite_order", {{"suite_id", "1"}, {"cycle", "12"}, {"order_id", order_id}});
  EXPECT_EQ(
      only_request().fields,
      identity +
          Fields({{"suite_id", "1"}, {"cycle", "12"}, {"_ajax", "1"}, {"order_id", order_id}, {"os", "Windows"}}));
  EXPECT_EQ(data_of(again).value("order_id", Json()), placed.at("order_id"));
  // The order belongs to its suite: another suite does not get it.
  EXPECT_EQ(run("create_suite_order", {{"suite_id", "2"}, {"cycle", "12"}, {"order_id", order_id}}),
            Json({{"status", false}, {"msg", "订单不存在"}}));
  // Discards the refused order's request, so that the first poll finds one request and not two.
  only_request();

  Json result = Json::object();
  // `result` starts as an empty object, so `value()` can be asked before the first poll. With
  // payment on the third poll, the loop ends after three rounds.
  for (int i = 0; i < kMaxPolls && !result.value("status", false); ++i) {
    result = run("get_suite_pay_result", {{"order_id", order_id}});
    request = only_request();
    EXPECT_EQ(request.path, "/api/sale_suite/payResult");
    EXPECT_EQ(request.fields, Fields({{"order_id", order_id}}) + envelope());
  }
  EXPECT_EQ(result, Json({{"status", true}, {"msg", "支付成功"}}));
  const Json state = cloud().state();
  std::vector<std::int64_t> granted;
  for (const Json& purchase : state.at("purchases")) granted.push_back(purchase.at("pid").get<std::int64_t>());
  // The comparison is exact: a further purchase, or the same three in another order, fails.
  EXPECT_EQ(granted, (std::vector<std::int64_t>{100000101, 100000103, 100000108})) << "the suite's plugins";
}

TEST_F(SuitesHttp, OrderWithoutAccountCarriesTheNotLoggedInFields) {
  logout();
  EXPECT_EQ(run("create_suite_order", {{"suite_id", "2"}, {"cycle", "1"}}),
            Json({{"status", false}, {"msg", "请先登录"}}));
  // With no record to overwrite, `uid` and `serverid` are appended after the order's fields, and
  // no `access_key` is sent. The boolean `status` travels as the text "False".
  EXPECT_EQ(only_request().fields, (Fields({{"status", "False"},
                                            {"msg", kNotLoggedIn},
                                            {"suite_id", "2"},
                                            {"cycle", "1"},
                                            {"_ajax", "1"},
                                            {"order_id", "0"},
                                            {"uid", "0"},
                                            {"serverid", ""},
                                            {"os", "Windows"}})));
}

// ---- Edition unbinding ----

using UnbindHttp = AccountHttp;

TEST_F(UnbindHttp, UnbindingSpendsTheCountUntilTheCloudRefusesThenABoughtPackRefillsIt) {
  // Makes one request and consumes it. The default of -1 keeps a missing count from passing as 0.
  const auto left = [&] {
    const Json answer = run("rest_unbind_count", {{"pid", "1"}});
    const auto request = only_request();
    EXPECT_EQ(request.path, "/api/v2/authorization_v1/rest_unbind_count");
    EXPECT_EQ(request.fields, envelope());
    return data_of(answer).value("rest_unbind_count", -1);
  };
  int count = left();
  // At zero the loop below would not run, and the test would show nothing about spending.
  ASSERT_GT(count, 0) << "the sandbox's account starts with unbindings to spend";
  EXPECT_EQ(count, cloud().state().at("unbind_left"));

  while (count > 0) {
    const Json answer = run("unbind_authorization", {{"pid", "100000030"}, {"force", "1"}});
    const auto request = only_request();
    EXPECT_EQ(request.path, "/api/v2/authorization_v1/unbind_authorization");
    EXPECT_EQ(request.fields, envelope()) << "the envelope is the whole body";
    EXPECT_EQ(answer.value("msg", ""), "解绑成功");
    // `--count` gives the expected value and also advances the loop, so each unbinding must lower
    // the cloud's count by exactly one.
    EXPECT_EQ(data_of(answer).value("rest_unbind_count", -1), --count);
  }
  EXPECT_EQ(run("unbind_authorization"), Json({{"status", false}, {"msg", "解绑次数已用完，请购买解绑次数"}}));
  // The refused call left its request in the log, and `left()` expects to find just its own.
  cloud().clear_requests();
  EXPECT_EQ(left(), 0);

  const Json pack = run("get_pay_unbind_count", {{"pid", " 100000030"}});
  const auto request = only_request();
  EXPECT_EQ(request.path, "/api/v2/order/unbind_count/create");
  EXPECT_EQ(request.fields, Fields({{"product_id", "100000030"}}) + envelope());
  ASSERT_EQ(pack.value("status", false), true) << pack.dump();
  // Payment is marked directly in the sandbox, without polling. `oid` and `count` stand at the top
  // level of this answer, not under `data`.
  ASSERT_TRUE(cloud().mark_paid(pack.at("oid").get<std::string>()));
  // Equal to the pack's size because the count had been spent down to 0.
  EXPECT_EQ(left(), pack.at("count"));
}

// ---- Failed exchanges, one operation of each transport ----

enum class Failure {
  Null,           // the transport's null, returned as it is
  ConnectFailed,  // the status result of an unreachable cloud
  PanelError,     // the host's PanelError
  HostError,      // any other error to the host
};

struct Road {
  const char* operation;
  Params params;
  Failure failure;
};

struct Condition {
  const char* name;
  std::optional<Fault> fault;  // nothing: the cloud does not accept connections at all
};

using FaultsHttp = AccountHttp;

// Runs every road under every condition, 36 calls in all. The expected failure belongs to the road
// alone: garbage, a reset and a refused connection must look the same to the caller.
TEST_F(FaultsHttp, FailedExchangeGivesEachOperationsOwnFailure) {
  const std::vector<Road> roads{
      {"get_order_status", {}, Failure::Null},
      {"get_credits", {}, Failure::Null},
      {"set_user_rec", {}, Failure::ConnectFailed},
      {"get_suite_pay_result", {{"order_id", "880001"}}, Failure::ConnectFailed},
      {"create_plugin_other_order", {{"pid", "100000101"}, {"cycle", "1"}, {"type", "0"}}, Failure::PanelError},
      {"get_order_stat", {{"oid", "880001"}, {"type", "0"}}, Failure::HostError},
  };
  const std::vector<Condition> conditions{
      {"html", Fault::Html},
      {"empty", Fault::Empty},
      {"not_json", Fault::NotJson},
      {"reset", Fault::Reset},
      {"unicode_space", Fault::UnicodeSpace},
      {"unreachable", std::nullopt},
  };
  // Must outlive the loop, since both addresses of the second host point at it.
  const RefusingPort refusing;
  native::Settings away = settings();
  away.cloud_api = refusing.url() + "/api/";
  away.home = refusing.url();
  std::ostringstream away_output;
  native::NativeHost unreachable(away, away_output);
  // Both hosts share one session, so the `updateInfo` check below works for either.
  unreachable.bind_session(&session_);

  for (const Condition& condition : conditions) {
    cloud().set_fault(condition.fault.value_or(Fault::None));
    Host host = condition.fault ? native_host().host() : unreachable.host();
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.operation) + " with " + condition.name);
      // Set again before each call, so that its survival says something about that call.
      session_.set("updateInfo", true);
      Failure got = Failure::Null;
      Json result;
      try {
        result = vardo::call(host, road.operation, {Get(road.params)});
        // Anything but the connection message is first taken as `Null`; the check below then
        // demands a real null, so an unexpected answer cannot slip through.
        got = result == Json({{"status", false}, {"msg", "连接服务器失败!"}}) ? Failure::ConnectFailed : Failure::Null;
        if (got == Failure::Null) {
          EXPECT_EQ(result, nullptr);
        }
      } catch (const PanelError& e) {
        // Handlers are tried in order, so this narrower one stands ahead of `std::exception`,
        // which would count the error as `HostError`.
        got = Failure::PanelError;
        EXPECT_EQ(std::string(e.what()).find(key()), std::string::npos) << "the access key reached the message";
      } catch (const std::exception& e) {
        got = Failure::HostError;
        EXPECT_EQ(std::string(e.what()).find(key()), std::string::npos) << "the access key reached the message";
      }
      EXPECT_EQ(got, road.failure) << result.dump();
      EXPECT_TRUE(session_.contains("updateInfo")) << "a failed setting left the session as it was";
    }
  }
  EXPECT_EQ(output() + away_output.str(), "") << "these transports fail silently";
}

TEST_F(FaultsHttp, ServerErrorWithAJsonBodyIsTheCloudsAnswer) {
  // Stays set for the whole test. Unlike the faults above, this one has a JSON body, which is
  // handed back whatever the HTTP status.
  cloud().set_fault(Fault::Http500Json);
  const Json answer{{"status", false}, {"msg", "server error"}};
  for (const char* operation : {"get_order_status", "get_credits", "get_coupons", "rest_unbind_count"})
    EXPECT_EQ(run(operation), answer) << operation;
  // An error object comes back as it is, although a normal answer here is an array to pick from.
  EXPECT_EQ(run("get_suite_list", {{"suite_id", "0"}}), answer);
  EXPECT_EQ(run("get_order_stat", {{"oid", "1"}, {"type", "1"}}), answer);
  EXPECT_EQ(run("create_plugin_other_order", {{"pid", "1"}, {"cycle", "1"}, {"type", "1"}}), answer);
  session_.set("updateInfo", true);
  EXPECT_EQ(run("set_user_adviser", {{"status", "0"}}), answer);
  // An object with members counts as true even when its `status` is false, so the session's copy
  // goes, whereas a failed exchange keeps it.
  EXPECT_FALSE(session_.contains("updateInfo")) << "any true-valued answer counts";
}

}  // namespace
}  // namespace vardo
