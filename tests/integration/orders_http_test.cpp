// Orders and their status through the native host against the sandbox cloud
// over HTTPS: edition orders and vouchers at the invite root, plugin orders at
// the home site, and the queries that follow them. The sandbox records each
// request as it arrived, so the assertions see the fields in wire order.
#include <gtest/gtest.h>

#include <map>

#include "cloud_fixture.hpp"
#include "hosts/common/http_client.hpp"
#include "text_lines.hpp"

namespace vardo {
namespace {

using sandbox::Fault;
using testing::CloudTest;

using Fields = std::vector<std::pair<std::string, std::string>>;
using Params = std::map<std::string, std::string>;

constexpr const char* kNotLoggedIn = "请先登录Vardo官网用户";
constexpr const char* kHomeFailed = "连接官网失败，请检查网络状况!";
constexpr int kMaxPolls = 10;  // the sandbox pays on the third poll

Fields operator+(Fields head, const Fields& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Every member of `expected` is in `answer` with that value; the rest of the
// answer (order numbers, payment codes, times) is the cloud's to choose.
::testing::AssertionResult has_members(const Json& answer, const Json& expected) {
  if (!answer.is_object()) return ::testing::AssertionFailure() << "not an object: " << answer.dump();
  for (const auto& [key, value] : expected.items()) {
    if (!answer.contains(key) || answer.at(key) != value)
      return ::testing::AssertionFailure()
             << "member '" << key << "' is not " << value.dump() << " in " << answer.dump();
  }
  return ::testing::AssertionSuccess();
}

using test_support::lines_of;

class OrdersHttp : public CloudTest {
 protected:
  Json run(std::string_view operation, Params params = {}) { return call(operation, {Get(std::move(params))}); }

  std::string key() { return cloud().account_record().at("access_key").get<std::string>(); }
  std::string sid() { return testing::read_file(panel() / "data" / "sid.pl"); }

  // What a transport appends to the operation's own fields.
  Fields envelope() { return {{"uid", "1001"}, {"serverid", sid()}, {"access_key", key()}, {"os", "Windows"}}; }

  // The panel keeps more about the user than the cloud asks for; the home
  // site gets all of it, each value as the host's runtime writes it as text,
  // and a member named like an order field is overwritten where it stands.
  void login_with_profile() {
    testing::write_file(user_file(), R"({"uid": 1001, "username": "sandbox_demo", "access_key": ")" + key() +
                                         R"(", "vip": true, "nickname": "管理员", "phone": null, "cycle": 6})");
  }
  // That record as the home site receives it, `cycle` holding the order's.
  Fields profile(const std::string& cycle) {
    return {{"uid", "1001"},  {"username", "sandbox_demo"}, {"access_key", key()},
            {"vip", "True"},  {"nickname", "管理员"},       {"phone", "None"},
            {"cycle", cycle}, {"serverid", sid()}};
  }

  // The one request that the last step made.
  sandbox::RecordedRequest only_request() {
    auto requests = cloud().requests();
    EXPECT_EQ(requests.size(), 1U);
    cloud().clear_requests();
    return requests.empty() ? sandbox::RecordedRequest{} : requests.back();
  }

  // Polls `operation` until the cloud says paid; each poll is one request.
  Json poll_until_paid(std::string_view operation, const Params& params) {
    Json answer;
    for (int i = 0; i < kMaxPolls; ++i) {
      answer = run(operation, params);
      if (answer.is_object() && answer.value("status", false)) break;
      EXPECT_TRUE(has_members(answer, {{"status", false}, {"msg", "未支付"}}));
    }
    return answer;
  }
};

// ---- Edition orders and vouchers at the invite root ----

struct InviteCase {
  const char* name;
  const char* operation;
  Params params;
  Fields own;     // the operation's fields, before the envelope
  Json expected;  // members of the cloud's answer
};

TEST_F(OrdersHttp, EditionRequestsCarryTheirOwnFieldsThenTheEnvelope) {
  const std::vector<InviteCase> cases{
      {"CycleDefaultsToTextOne",
       "create_order",
       {},
       {{"cycle", "1"}},
       {{"status", true}, {"cycle", 1}, {"price", 39.9}}},
      {"CycleAsGiven", "create_order", {{"cycle", "12"}}, {{"cycle", "12"}}, {{"status", true}, {"cycle", 12}}},
      {"CycleTheCloudDoesNotSell", "create_order", {{"cycle", "2"}}, {{"cycle", "2"}}, {{"msg", "购买周期不正确"}}},
      {"CodeDefaultsToTextOne", "create_order_voucher", {}, {{"code", "1"}}, {{"msg", "代金券不存在"}}},
      {"PluginVoucherIsNotForTheEdition",
       "create_order_voucher",
       {{"code", "VCH-WAF-3M"}, {"cycle", "3"}},
       {{"code", "VCH-WAF-3M"}},
       {{"status", false}, {"msg", "代金券不适用于专业版"}}},
  };
  for (const InviteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = run(c.operation, c.params);
    const auto request = only_request();
    EXPECT_EQ(request.path, std::string("/api/invite/") + c.operation);
    EXPECT_EQ(request.fields, c.own + envelope());
    EXPECT_TRUE(has_members(answer, c.expected));
  }
}

TEST_F(OrdersHttp, EditionOrderIsFollowedUntilPaidThenRenewedByVoucher) {
  const Json order = run("create_order", {{"cycle", "3"}});
  ASSERT_TRUE(has_members(order, {{"status", true}, {"cycle", 3}, {"price", 109.0}}));
  cloud().clear_requests();

  // The status queries ignore whatever the browser sends.
  const Params noise{{"cycle", "9"}, {"oid", order.at("oid").get<std::string>()}, {"type", "1"}};
  const Json paid = poll_until_paid("get_order_status", noise);
  ASSERT_TRUE(has_members(paid, {{"status", true}, {"msg", "支付成功"}}));
  const auto polls = cloud().requests();
  EXPECT_GT(polls.size(), 1U);
  for (const auto& request : polls) {
    EXPECT_EQ(request.path, "/api/invite/get_order_status");
    EXPECT_EQ(request.fields, envelope());
  }
  cloud().clear_requests();
  const std::int64_t paid_until = paid.at("endtime").get<std::int64_t>();

  // A voucher of the edition extends the paid time and counts as a renewal.
  Json renewed = run("create_order_voucher", {{"code", "VCH-PRO-1M"}});
  EXPECT_EQ(only_request().fields, Fields({{"code", "VCH-PRO-1M"}}) + envelope());
  ASSERT_TRUE(has_members(renewed, {{"status", true}, {"msg", "续费成功"}}));
  EXPECT_EQ(renewed.at("endtime").get<std::int64_t>(), paid_until + std::int64_t{30} * 24 * 3600);

  EXPECT_EQ(run("get_re_order_status", noise), Json({{"status", true}, {"msg", "续费成功"}}));
  const auto query = only_request();
  EXPECT_EQ(query.path, "/api/invite/get_re_order_status");
  EXPECT_EQ(query.fields, envelope());

  EXPECT_EQ(run("create_order_voucher", {{"code", "VCH-PRO-1M"}}), Json({{"status", false}, {"msg", "代金券已使用"}}))
      << "a voucher is spent once";
}

TEST_F(OrdersHttp, VoucherListAlwaysAsksForTheEditionsUnusedVouchers) {
  // The cloud's own account of the edition's unused vouchers.
  const Json state = cloud().state();
  Json unused = Json::array();
  for (const Json& voucher : state.at("vouchers")) {
    if (voucher.at("product_id") == 100000030 && voucher.at("status") == 0) unused.push_back(voucher);
  }
  ASSERT_FALSE(unused.empty()) << "the sandbox's account starts with edition vouchers";

  const std::vector<std::pair<const char*, Params>> asks{
      {"NoParameters", {}},
      {"OtherProductAndUsedOnes", {{"product_id", "100000101"}, {"status", "1"}}},
      {"PluginAndPid", {{"pid", "100000101"}, {"code", "VCH-WAF-3M"}}},
  };
  for (const auto& [name, params] : asks) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run("get_voucher", params), unused);
    const auto request = only_request();
    EXPECT_EQ(request.path, "/api/invite/get_voucher");
    EXPECT_EQ(request.fields, Fields({{"product_id", "100000030"}, {"status", "0"}}) + envelope());
  }
}

// ---- Plugin orders at the home site ----

TEST_F(OrdersHttp, HomeSiteOrderFromCreationToPaidThenRenewed) {
  login_with_profile();
  const Json order = run("create_plugin_other_order", {{"pid", "100000103"}, {"cycle", "1"}, {"type", "0"}});
  auto request = only_request();
  EXPECT_EQ(request.path, "/api/Pluginother/create_order");
  EXPECT_EQ(request.fields, profile("1") + Fields({{"pid", "100000103"}}));
  ASSERT_TRUE(has_members(order, {{"status", true}})) << order.dump();
  const std::string oid = order.at("data").at("order_id").dump();

  const Json paid = poll_until_paid("get_order_stat", {{"oid", oid}, {"type", ""}});
  EXPECT_EQ(paid, Json({{"status", true}, {"msg", "支付成功"}}));
  request = cloud().requests().back();
  EXPECT_EQ(request.path, "/api/Pluginother/order_stat");
  EXPECT_EQ(request.fields, profile("6") + Fields({{"order_id", oid}}));
  cloud().clear_requests();

  // Bought, so the home site accepts a renewal of it.
  const Json renewal = run("create_plugin_other_order", {{"pid", "100000103"}, {"cycle", "3"}, {"type", "1"}});
  request = only_request();
  EXPECT_EQ(request.path, "/api/Pluginother/renew_order");
  EXPECT_EQ(request.fields, profile("3") + Fields({{"pid", "100000103"}, {"renew", "1"}}));
  ASSERT_TRUE(has_members(renewal, {{"status", true}})) << renewal.dump();
  const std::string renewal_oid = renewal.at("data").at("order_id").dump();

  EXPECT_EQ(run("get_order_stat", {{"oid", renewal_oid}, {"type", "1"}}), Json({{"status", false}, {"msg", "未支付"}}));
  request = only_request();
  EXPECT_EQ(request.path, "/api/Pluginother/re_order_stat");
  EXPECT_EQ(request.fields, profile("6") + Fields({{"order_id", renewal_oid}})) << "no renew field in the query";

  // Asked as a new order, the renewal is not one.
  EXPECT_EQ(run("get_order_stat", {{"oid", renewal_oid}, {"type", "01"}}),
            Json({{"status", false}, {"msg", "订单不存在"}}));
  EXPECT_EQ(only_request().path, "/api/Pluginother/order_stat");
}

TEST_F(OrdersHttp, HomeSiteOrderTypeIsComparedAsText) {
  const std::vector<std::pair<const char*, bool>> types{{"1", true},   {"01", false}, {"", false},    {"1.0", false},
                                                        {" 1", false}, {"0", false},  {"true", false}};
  for (const auto& [type, renewal] : types) {
    SCOPED_TRACE(std::string("type '") + type + "'");
    // A plugin this account never bought: a renewal of it is refused.
    const Json answer = run("create_plugin_other_order", {{"pid", "100000105"}, {"cycle", "1"}, {"type", type}});
    const auto request = only_request();
    const Fields record{{"uid", "1001"}, {"username", "sandbox_demo"}, {"access_key", key()}, {"serverid", sid()}};
    const Fields order{{"pid", "100000105"}, {"cycle", "1"}};
    if (renewal) {
      EXPECT_EQ(request.path, "/api/Pluginother/renew_order");
      EXPECT_EQ(request.fields, record + order + Fields({{"renew", "1"}}));
      EXPECT_EQ(answer, Json({{"status", false}, {"msg", "该插件尚未购买，无法续费"}}));
    } else {
      EXPECT_EQ(request.path, "/api/Pluginother/create_order");
      EXPECT_EQ(request.fields, record + order);
      EXPECT_TRUE(has_members(answer, {{"status", true}})) << answer.dump();
    }
  }
}

TEST_F(OrdersHttp, HomeSiteWithoutAccountGetsTheNotLoggedInResultAsBody) {
  logout();
  const Json refused{{"status", false}, {"msg", "请先登录"}};  // the home site's own answer, passed on
  EXPECT_EQ(run("create_plugin_other_order", {{"pid", "100000101"}, {"cycle", "12"}, {"type", "1"}}), refused);
  auto request = only_request();
  EXPECT_EQ(request.path, "/api/Pluginother/renew_order");
  EXPECT_EQ(
      request.fields,
      (Fields({{"status", "False"}, {"msg", kNotLoggedIn}, {"pid", "100000101"}, {"cycle", "12"}, {"renew", "1"}})));

  EXPECT_EQ(run("get_order_stat", {{"oid", "880001"}, {"type", "0"}}), refused);
  request = only_request();
  EXPECT_EQ(request.path, "/api/Pluginother/order_stat");
  EXPECT_EQ(request.fields, (Fields({{"status", "False"}, {"msg", kNotLoggedIn}, {"order_id", "880001"}})));
  EXPECT_FALSE(std::filesystem::exists(user_file())) << "no record is made up";
}

struct HomeFailureCase {
  Fault fault;
  const char* type;
  const char* path;
};

TEST_F(OrdersHttp, HomeSiteAnswerThatIsNotJsonIsAPanelErrorNamingEndpointAndBody) {
  const std::vector<HomeFailureCase> cases{{Fault::Html, "0", "/api/Pluginother/create_order"},
                                           {Fault::Html, "1", "/api/Pluginother/renew_order"},
                                           {Fault::Empty, "0", "/api/Pluginother/create_order"},
                                           {Fault::NotJson, "1", "/api/Pluginother/renew_order"}};
  native::HttpClient direct(settings());
  for (const HomeFailureCase& c : cases) {
    SCOPED_TRACE(std::string(sandbox::fault_name(c.fault)) + " at " + c.path);
    const std::string url = cloud().home() + c.path;
    cloud().set_fault(Fault::None);
    cloud().set_fault(c.fault, c.path);
    const std::string body = direct.post(url, Json::object());  // what the site sends in this mode
    try {
      run("create_plugin_other_order", {{"pid", "100000101"}, {"cycle", "1"}, {"type", c.type}});
      ADD_FAILURE() << "no error";
    } catch (const PanelError& e) {
      EXPECT_EQ(std::string(e.what()), url + "\n" + body + "\n" + kHomeFailed);
    }
  }
}

TEST_F(OrdersHttp, HomeSiteExchangeThatFailsIsAnErrorWithoutTheKey) {
  cloud().set_fault(Fault::Reset, "/api/Pluginother/create_order");
  try {
    run("create_plugin_other_order", {{"pid", "100000101"}, {"cycle", "1"}, {"type", "0"}});
    ADD_FAILURE() << "no error";
  } catch (const PanelError& e) {
    const auto lines = lines_of(e.what());
    ASSERT_EQ(lines.size(), 3U) << e.what();
    EXPECT_EQ(lines[0], cloud().home() + "/api/Pluginother/create_order");
    EXPECT_FALSE(lines[1].empty()) << "the failure is described";
    EXPECT_EQ(lines[2], kHomeFailed);
    EXPECT_EQ(std::string(e.what()).find(key()), std::string::npos) << "the access key reached the message";
  }

  // The status query lets every failure through to the host as it is.
  for (const Fault fault : {Fault::Reset, Fault::Html}) {
    SCOPED_TRACE(sandbox::fault_name(fault));
    cloud().set_fault(fault, "/api/Pluginother/order_stat");
    try {
      run("get_order_stat", {{"oid", "880001"}, {"type", "0"}});
      ADD_FAILURE() << "no error";
    } catch (const PanelError& e) {
      ADD_FAILURE() << "made into the order's PanelError: " << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find(key()), std::string::npos) << "the access key reached the message";
    }
  }
  EXPECT_EQ(output(), "") << "the home site's failures are not logged by the module";
}

}  // namespace
}  // namespace vardo
