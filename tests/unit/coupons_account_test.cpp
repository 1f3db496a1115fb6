// Coupon offers, the time until which they are hidden, and the account
// queries and settings, against the fake host.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include "fake_host.hpp"

namespace vardo {
namespace {

using fake::Answer;
using fake::Fail;
using fake::FakeHost;
using fake::status;

const std::string kIgnoreFile = "data/ignore_coupon_time.pl";
constexpr double kNow = 1'700'000'000.25;  // a quarter second into 1700000000

Get get_from(const std::map<std::string, std::string>& params) {
  Get get = Get::empty();
  for (const auto& [name, value] : params) get.set(name, value);
  return get;
}

// ---- Hiding coupon offers ----

const std::string kForGood = "忽略成功,以后将不会显示优惠券信息.";
std::string until(const std::string& date) { return "忽略成功,【" + date + "】 之前将不再给你显示优惠券信息."; }
const std::string kMissing = "缺少参数limit_time或参数不能为空!";
const std::string kPast = "时间不能小于当前时间!";

struct IgnoreCase {
  std::string name;
  std::optional<std::string> limit_time;  // nullopt: not in the request
  Json result;                            // ignored when the call throws
  std::string file_after;                 // the file holds "-100" before every case
  bool throws = false;
  bool write_fails = false;
};

void PrintTo(const IgnoreCase& row, std::ostream* out) { *out << row.name; }

// One row per case reads better than one field per line.
// clang-format off
const std::vector<IgnoreCase> kIgnoreCases{
    {"HiddenForGood", "-100", status(true, kForGood), "-100"},
    {"OneHourAhead", "1700003600", status(true, until("date(1700003600)")), "1700003600"},
    {"NextWholeSecond", "1700000001", status(true, until("date(1700000001)")), "1700000001"},
    {"CurrentWholeSecondHasPassed", "1700000000", status(false, kPast), "-100"},
    {"SpacesAroundAPastMoment", " 42 ", status(false, kPast), "-100"},
    {"ZeroShowsOffersAgain", "0", status(true, kForGood), "0"},
    {"OtherNegativeIsStoredAsIs", "-5", status(true, kForGood), "-5"},
    {"Absent", {}, status(false, kMissing), "-100"},
    {"Empty", "", status(false, kMissing), "-100"},
    {"NotANumber", "abc", nullptr, "-100", true},
    {"DecimalPoint", "1700003600.5", nullptr, "-100", true},
    // A write that did not happen is not reported as hidden.
    {"FailedWriteIsAnError", "1700003600", nullptr, "-100", true, true},
};
// clang-format on

class IgnoreCouponTime : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoreCouponTime, Case) {
  const IgnoreCase& c = GetParam();
  FakeHost fake;
  fake.clock = kNow;
  fake.files[kIgnoreFile] = "-100";
  if (c.write_fails) fake.failing_writes.insert(kIgnoreFile);
  Get get = c.limit_time ? get_from({{"limit_time", *c.limit_time}}) : Get::empty();
  Host host = fake.host();

  if (c.throws) {
    EXPECT_ANY_THROW(call(host, "ignore_coupon_time", {get}));
  } else {
    EXPECT_EQ(call(host, "ignore_coupon_time", {get}), c.result);
  }
  EXPECT_EQ(fake.files[kIgnoreFile], c.file_after);
  EXPECT_TRUE(fake.posts.empty());
}

INSTANTIATE_TEST_SUITE_P(Coupons, IgnoreCouponTime, ::testing::ValuesIn(kIgnoreCases),
                         [](const auto& row) { return row.param.name; });

struct HiddenCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file
  int hidden;
  double clock = kNow;
  bool unreadable = false;
};

void PrintTo(const HiddenCase& row, std::ostream* out) { *out << row.name; }

// One row per case reads better than one field per line.
// clang-format off
const std::vector<HiddenCase> kHiddenCases{
    {"NoFile", {}, 0},
    {"HiddenForGood", "-100", 1},
    {"HiddenForGoodWithLineEnd", "-100\n", 1},
    {"FutureMoment", "1700000001", 1},
    {"SpacedFutureMoment", " 1700000001 \n", 1},
    {"MomentJustBeforeItComes", "1700003600", 1, 1'700'003'599.999},
    {"MomentWhenItComes", "1700003600", 0, 1'700'003'600.0},
    {"CurrentWholeSecondHasPassed", "1700000000", 0},
    {"PastMoment", "42", 0},
    {"Zero", "0", 0},
    {"OtherNegative", "-5", 0},
    {"NotANumber", "never", 0},
    {"Unreadable", {}, 0, kNow, true},
};
// clang-format on

class GetIgnoreTime : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(GetIgnoreTime, Case) {
  const HiddenCase& c = GetParam();
  FakeHost fake;
  fake.clock = c.clock;
  if (c.file) fake.files[kIgnoreFile] = *c.file;
  if (c.unreadable) fake.unreadable.insert(kIgnoreFile);
  Host host = fake.host();
  Json result = call(host, "get_ignore_time", {Get::empty()});
  EXPECT_TRUE(result.is_number_integer()) << result.dump();  // a number, not a boolean
  EXPECT_EQ(result, c.hidden);
}

INSTANTIATE_TEST_SUITE_P(Coupons, GetIgnoreTime, ::testing::ValuesIn(kHiddenCases),
                         [](const auto& row) { return row.param.name; });

TEST(Coupons, StoredMomentHidesUntilItComes) {
  FakeHost fake;
  fake.clock = kNow;
  Host host = fake.host();
  call(host, "ignore_coupon_time", {get_from({{"limit_time", "1700003600"}})});
  EXPECT_EQ(call(host, "get_coupon_list", {Get::empty()}), Json::array());
  EXPECT_TRUE(fake.posts.empty());
  fake.clock = 1'700'003'600.5;
  fake.answer(Json::parse(R"([{"id": 3}])"));
  EXPECT_EQ(call(host, "get_coupon_list", {Get::empty()}), Json::parse(R"([{"id": 3}])"));
  EXPECT_EQ(fake.posts.size(), 1U);
}

// ---- Cloud requests: coupon list, apply_coupon, account queries and settings ----

struct Expected {
  std::string url;
  Json fields;  // before the envelope
};

Json with_envelope(Json fields) {
  fields["uid"] = 7;
  fields["serverid"] = "sid";
  fields["access_key"] = "KEY-never-shown";
  fields["os"] = "Windows";
  return fields;
}

const std::string kApi = "https://cloud.test/api/";
const std::string kLost = "连接服务器失败!";
const Json kOk = Json::parse(R"({"status": true, "msg": "设置成功"})");
const Json kRefused = Json::parse(R"({"status": false, "msg": "未登录"})");

struct OpCase {
  std::string name;
  std::string op;
  std::map<std::string, std::string> params;
  std::vector<Answer> answers;
  std::vector<Expected> posts;
  Json result;  // ignored when the call throws
  bool throws = false;
  bool update_info_after = true;  // the session holds updateInfo before every case
  std::optional<std::string> ignore_file = std::nullopt;
  bool update_info_before = true;
  bool with_session = true;
};

void PrintTo(const OpCase& row, std::ostream* out) { *out << row.name; }

// One row per case reads better than one field per line.
// clang-format off
const std::vector<OpCase> kOpCases{
    {"CouponsHiddenForGoodAskNothing", "get_coupon_list", {}, {}, {}, Json::array(), false, true, "-100"},
    {"CouponsHiddenUntilLaterAskNothing", "get_coupon_list", {}, {}, {}, Json::array(), false, true, "1700003600"},
    {"CouponsShownPassedOn", "get_coupon_list", {}, {R"([{"id":1}])"}, {{kApi + "Plugin/get_coupon_list", {}}},
     Json::parse(R"([{"id":1}])"), false, true, "0"},
    {"CouponsCloudDownIsAnEmptyList", "get_coupon_list", {}, {Fail{}}, {{kApi + "Plugin/get_coupon_list", {}}},
     Json::array()},
    {"CouponsFalseAnswerIsAnEmptyList", "get_coupon_list", {}, {"false"}, {{kApi + "Plugin/get_coupon_list", {}}},
     Json::array()},
    {"ApplyPassedOn", "get_apply_copon", {}, {kOk.dump()}, {{kApi + "Plugin/apply_coupon", {}}}, kOk},
    {"ApplyIgnoresHiddenOffers", "get_apply_copon", {}, {kOk.dump()}, {{kApi + "Plugin/apply_coupon", {}}}, kOk, false,
     true, "-100"},
    {"ApplyCloudDownIsAnError", "get_apply_copon", {}, {Fail{}}, {{kApi + "Plugin/apply_coupon", {}}}, nullptr, true},
    {"ApplyZeroIsAnError", "get_apply_copon", {}, {"0"}, {{kApi + "Plugin/apply_coupon", {}}}, nullptr, true},
    {"CreditsPassedOn", "get_credits", {}, {R"({"credits":100})"}, {{kApi + "v2/user/get_credits", {}}},
     {{"credits", 100}}},
    {"CreditsCloudDown", "get_credits", {}, {Fail{}}, {{kApi + "v2/user/get_credits", {}}}, nullptr},
    {"AccountCouponsPassedOn", "get_coupons", {}, {R"([{"code":"C1"}])"}, {{kApi + "v2/user/get_coupons", {}}},
     Json::parse(R"([{"code":"C1"}])")},
    {"LastPaidTimeSendsAnInteger", "get_last_paid_time", {{"pid", "7"}}, {R"({"time":1690000000})"},
     {{kApi + "v2/order/product/get_last_paid_time", {{"product_id", 7}}}}, {{"time", 1690000000}}},
    {"LastPaidTimeSpacedSignedPid", "get_last_paid_time", {{"pid", " -7\n"}}, {"{}"},
     {{kApi + "v2/order/product/get_last_paid_time", {{"product_id", -7}}}}, nullptr},
    {"LastPaidTimeBadPidSendsNothing", "get_last_paid_time", {{"pid", "x7"}}, {}, {}, nullptr, true},
    {"LastPaidTimeWithoutPidSendsNothing", "get_last_paid_time", {}, {}, {}, nullptr, true},
    {"SetUserRecClearsUpdateInfo", "set_user_rec", {}, {kOk.dump()}, {{kApi + "wpanel/set_user_rec", {}}}, kOk, false,
     false},
    {"SetUserRecRefusalAlsoClears", "set_user_rec", {}, {kRefused.dump()}, {{kApi + "wpanel/set_user_rec", {}}},
     kRefused, false, false},
    {"SetUserRecWithoutUpdateInfo", "set_user_rec", {}, {kOk.dump()}, {{kApi + "wpanel/set_user_rec", {}}}, kOk, false,
     false, {}, false},
    {"SetUserRecWithoutSession", "set_user_rec", {}, {kOk.dump()}, {{kApi + "wpanel/set_user_rec", {}}}, kOk, false,
     true, {}, true, false},
    {"SetUserRecCloudDownKeepsUpdateInfo", "set_user_rec", {}, {Fail{}}, {{kApi + "wpanel/set_user_rec", {}}},
     status(false, kLost)},
    {"SetUserAdviserSendsStatusText", "set_user_adviser", {{"status", "1"}}, {kOk.dump()},
     {{kApi + "wpanel/set_user_adviser", {{"status", "1"}}}}, kOk, false, false},
    {"SetUserAdviserWithoutStatusSendsNothing", "set_user_adviser", {}, {}, {}, nullptr, true},
    {"SetUserAdviserEmptyAnswer", "set_user_adviser", {{"status", "0"}}, {"{}"},
     {{kApi + "wpanel/set_user_adviser", {{"status", "0"}}}}, status(false, kLost)},
};
// clang-format on

class AccountOperation : public ::testing::TestWithParam<OpCase> {};

TEST_P(AccountOperation, Case) {
  const OpCase& c = GetParam();
  FakeHost fake;
  fake.clock = kNow;
  fake.login({{"uid", 7}, {"access_key", "KEY-never-shown"}, {"serverid", "sid"}});
  if (c.ignore_file) fake.files[kIgnoreFile] = *c.ignore_file;
  if (c.update_info_before) fake.session.values["updateInfo"] = {{"credits", 1}};
  for (const auto& answer : c.answers) fake.answers.push_back(answer);
  Host host = fake.host(c.with_session);
  Get get = get_from(c.params);

  if (c.throws) {
    EXPECT_THROW(call(host, c.op, {get}), ModuleError);
  } else {
    EXPECT_EQ(call(host, c.op, {get}), c.result);
  }
  ASSERT_EQ(fake.posts.size(), c.posts.size());
  for (std::size_t i = 0; i < c.posts.size(); ++i) {
    EXPECT_EQ(fake.posts[i].url, c.posts[i].url);
    EXPECT_EQ(fake.posts[i].data.dump(),
              with_envelope(c.posts[i].fields.is_null() ? Json::object() : c.posts[i].fields).dump());
  }
  EXPECT_EQ(fake.session.contains("updateInfo"), c.update_info_before && c.update_info_after);
}

INSTANTIATE_TEST_SUITE_P(Account, AccountOperation, ::testing::ValuesIn(kOpCases),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace vardo
