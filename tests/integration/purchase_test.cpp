// A plugin purchase from catalogue to paid through the panelauth command, one
// process per step as a web host would call it, against the sandbox cloud.
#include <gtest/gtest.h>

#include <thread>

#include "command_runner.hpp"

namespace vardo {
namespace {

using testing::Outcome;

class Purchase : public testing::CommandTest {
 protected:
  // Cloud requests made by one step, by path.
  std::vector<std::string> requests_of(const std::function<void()>& step) {
    cloud().clear_requests();
    step();
    std::vector<std::string> paths;
    for (const auto& r : cloud().requests()) paths.push_back(r.path);
    return paths;
  }

  // What Python's json.dumps writes for the value printed by the command.
  std::string python_dumps(const Json& value) {
    const auto file = panel() / "value.json";
    testing::write_file(file, value.dump());
    int status = -1;
    std::string out = testing::run_process(
        "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\"))))' "
        "'" +
            file.string() + "'",
        &status);
    EXPECT_EQ(status, 0);
    return out;
  }
  std::string data_file(const char* name) { return testing::read_file(panel() / "data" / name); }
};

using Paths = std::vector<std::string>;

TEST_F(Purchase, FromCatalogueToPaidAndListed) {
  // 1. The catalogue: asked once per session, then read from its cache file.
  Json catalogue;
  EXPECT_EQ(requests_of([&] { catalogue = ok("get_business_plugin"); }), Paths{"/api/Plugin/get_product_list"});
  ASSERT_TRUE(catalogue.is_array());
  EXPECT_EQ(data_file("product_list.pl"), python_dumps(catalogue)) << "the cache file is in the host runtime's form";
  EXPECT_EQ(requests_of([&] { EXPECT_EQ(ok("get_business_plugin"), catalogue); }), Paths{});
  EXPECT_EQ(session_json().value("get_product_list", false), true);

  // 2. The price, by the plugin's name, resolved through the warm catalogue.
  const Json& plugin = catalogue.at(0);
  const std::string name = plugin.at("name").get<std::string>();
  const std::string pid = plugin.at("id").dump();
  Json price;
  EXPECT_EQ(requests_of([&] { price = ok("get_plugin_price pluginName=" + name); }),
            Paths{"/api/Plugin/get_product_discount"});
  EXPECT_TRUE(price.is_object()) << price.dump();
  EXPECT_EQ(cloud().requests().at(0).field("pid"), pid);

  // 3. The payment code: one order request with the panel version.
  Json order;
  EXPECT_EQ(requests_of([&] { order = ok("get_buy_code pid=" + pid + " cycle=1"); }),
            Paths{"/api/Plugin/create_order"});
  const auto sent = cloud().requests().at(0).fields;
  ASSERT_GE(sent.size(), 4U);
  EXPECT_EQ(sent[0], std::make_pair(std::string("pid"), pid));
  EXPECT_EQ(sent[2], std::make_pair(std::string("num"), std::string("1")));
  EXPECT_EQ(sent[3].first, "version");
  ASSERT_TRUE(order.contains("data") && order.contains("oid")) << order.dump();
  const std::string oid = order.at("oid").get<std::string>();

  // The host's web layer remembers the payment in its cache; paid clears it.
  testing::write_file(cache_file(), Json{{"_buy_code_id", "order-" + oid}, {"order-" + oid, order}}.dump());
  ok("get_plugin_list");  // the purchased list is warm before the payment
  EXPECT_EQ(session_json().value("get_product_bay", false), true);

  // 4. Polling: one request per poll until the cloud says paid.
  Json answer;
  int polls = 0;
  do {
    Paths paths = requests_of([&] { answer = ok("check_pay_status id=" + oid); });
    ++polls;
    if (!equals_true(answer.value("status", Json(false)))) {
      EXPECT_EQ(paths, Paths{"/api/Plugin/check_product_pays"});
    } else {
      // 5. Paid: the purchased list is fetched anew in the same call.
      EXPECT_EQ(paths, (Paths{"/api/Plugin/check_product_pays", "/api/Plugin/get_order_list_byuser"}));
    }
  } while (!equals_true(answer.value("status", Json(false))) && polls < 10);
  ASSERT_TRUE(equals_true(answer.at("status"))) << answer.dump();
  EXPECT_GT(polls, 1) << "the sandbox pays after a few polls";

  EXPECT_FALSE(session_json().contains("get_product_bay")) << "the flag is removed after the refresh";
  EXPECT_EQ(Json::parse(testing::read_file(cache_file())), Json::object()) << "both payment entries are removed";

  // 6. The purchased list now holds the plugin, and its cache file is in the
  // host runtime's form.
  Json bought;
  EXPECT_EQ(requests_of([&] { bought = ok("get_plugin_list"); }), Paths{"/api/Plugin/get_order_list_byuser"});
  ASSERT_TRUE(bought.is_array()) << bought.dump();
  EXPECT_NE(bought.dump().find(name), std::string::npos) << bought.dump();
  EXPECT_EQ(data_file("product_bay.pl"), python_dumps(bought));
}

TEST_F(Purchase, HiddenCouponOffersCostNoRequest) {
  Json catalogue = ok("get_business_plugin");
  const std::string pid = catalogue.at(0).at("id").dump();

  Json shown;
  EXPECT_EQ(requests_of([&] { shown = ok("get_coupon_list"); }), Paths{"/api/Plugin/get_coupon_list"});
  Json order = ok("get_buy_code pid=" + pid + " cycle=1");
  ASSERT_TRUE(order.contains("is_coupon"));
  EXPECT_TRUE(truthy(order["is_coupon"])) << "the sandbox offers coupons with orders";

  EXPECT_EQ(ok("ignore_coupon_time limit_time=-100"),
            Json({{"status", true}, {"msg", "忽略成功,以后将不会显示优惠券信息."}}));
  EXPECT_EQ(data_file("ignore_coupon_time.pl"), "-100");
  EXPECT_EQ(requests_of([&] { EXPECT_EQ(ok("get_coupon_list"), Json::array()); }), Paths{});
  EXPECT_EQ(ok("get_ignore_time"), 1);
  EXPECT_EQ(requests_of([&] { order = ok("get_buy_code pid=" + pid + " cycle=1"); }),
            Paths{"/api/Plugin/create_order"});
  EXPECT_EQ(order.at("is_coupon"), Json::array());

  // Hidden until a time: shown again once that time has passed. The moment
  // leaves room for two commands on a loaded machine (sanitizers, CI), and the
  // wait is for the clock to pass it, not a fixed sleep.
  const auto soon = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(6));
  Json hidden = ok("ignore_coupon_time limit_time=" + std::to_string(soon.count()));
  EXPECT_EQ(hidden.value("status", false), true) << hidden.dump();
  const bool still_before = std::chrono::system_clock::now().time_since_epoch() < soon;
  EXPECT_EQ(ok("get_ignore_time"), 1) << (still_before ? "" : "(the moment passed before the check)");
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(soon + std::chrono::milliseconds(300)));
  EXPECT_EQ(ok("get_ignore_time"), 0);
}

TEST_F(Purchase, UnreachableCloudKeepsTheEarlierCatalogue) {
  Json catalogue = ok("get_business_plugin");
  ASSERT_TRUE(catalogue.is_array());
  std::filesystem::remove(session_file());  // a new browser session
  cloud().set_fault(sandbox::Fault::Reset);
  Outcome r = run("get_business_plugin");
  EXPECT_EQ(r.status, 3) << "the stored copy, and the status says the cloud did not answer";
  EXPECT_EQ(r.result(), catalogue) << "the earlier session's file is served";
  EXPECT_FALSE(r.err.empty()) << "the failed request is reported";
  EXPECT_EQ(session_json().value("get_product_list", false), true);
  Outcome price = run("get_plugin_price pluginName=no_such_plugin");
  ASSERT_EQ(price.status, 0);
  EXPECT_EQ(price.result().at("msg").get<std::string>().rfind("正在同步信息，请重试!", 0), 0U) << price.out;
  EXPECT_FALSE(session_json().contains("get_product_list")) << "the catalogue is asked again next time";
}

TEST_F(Purchase, RenewalByVoucherRefreshesThePurchasedList) {
  Json catalogue = ok("get_business_plugin");
  const std::string pid = catalogue.at(1).at("id").dump();
  Json vouchers = ok("get_voucher_plugin pid=" + pid);
  ASSERT_TRUE(vouchers.is_object() || vouchers.is_array()) << vouchers.dump();
  const std::string text = vouchers.dump();
  // The sandbox lists the account's vouchers with their codes.
  auto at = text.find("\"code\":\"");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string code = text.substr(at + 8, text.find('"', at + 8) - at - 8);

  ok("get_plugin_list");
  Json renewed;
  Paths paths = requests_of([&] { renewed = ok("create_order_voucher_plugin pid=" + pid + " code=" + code); });
  ASSERT_TRUE(equals_true(renewed.value("status", Json(false)))) << renewed.dump();
  EXPECT_EQ(paths, (Paths{"/api/Plugin/create_order_voucher", "/api/Plugin/get_order_list_byuser"}));
  EXPECT_FALSE(session_json().contains("get_product_bay")) << "the next list read asks the cloud again";
}

}  // namespace
}  // namespace vardo
