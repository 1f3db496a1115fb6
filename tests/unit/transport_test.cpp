// The five transports against the fake host: the envelope, the roots, the
// decoding rules and the failure reports.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace vardo {
namespace {

using fake::FakeHost;

const std::string kSid = std::string(64, 'b');
const std::string kKey = "CANARY-access-key-0123456789";

// Each transport, called by its name in the registry, with what it is
// expected to do.
struct Road {
  std::string name;
  std::string root;  // below https://cloud.test/api/
  bool trims_and_reports;
};

const std::vector<Road> kRoads{
    {.name = "send_cloud", .root = "Plugin/", .trims_and_reports = true},
    {.name = "send_cloud_pro", .root = "invite/", .trims_and_reports = false},
    {.name = "send_cloud_v2", .root = "", .trims_and_reports = false},
    {.name = "send_cloud_wpanel", .root = "wpanel/", .trims_and_reports = false},
    {.name = "send_cloud_suite", .root = "sale_suite/", .trims_and_reports = false},
};

class Transport : public ::testing::TestWithParam<Road> {
 protected:
  FakeHost fake;
  Json call(const Json& module, Json& params) {
    Host host = fake.host();
    return call_transport(host, GetParam().name, module, params);
  }
  void login() {
    fake.files[fake.sid_path()] = kSid;
    fake.login({{"uid", 1001}, {"username", "demo"}, {"access_key", kKey}, {"serverid", kSid}});
  }
};

TEST_P(Transport, NotLoggedInSendsUidZeroAndEmptyServerid) {
  fake.answer({{"ok", 1}});
  Json params = Json::object();
  EXPECT_EQ(call("get_product_list", params), Json({{"ok", 1}}));
  ASSERT_EQ(fake.posts.size(), 1U);
  EXPECT_EQ(fake.posts[0].url, "https://cloud.test/api/" + GetParam().root + "get_product_list");
  EXPECT_EQ(fake.posts[0].data.dump(), R"({"uid":0,"serverid":"","os":"Windows"})");
  EXPECT_EQ(params, fake.posts[0].data) << "the caller's map is extended in place";
}

TEST_P(Transport, LoggedInEnvelopeFollowsCallerFieldsAndKeepsExistingPositions) {
  login();
  fake.answer({{"ok", 1}});
  Json params = Json::parse(R"({"pid": "5", "uid": "caller", "cycle": 3})");
  call("x", params);
  EXPECT_EQ(fake.posts.at(0).data.dump(), R"({"pid":"5","uid":1001,"cycle":3,"serverid":")" + kSid +
                                              R"(","access_key":")" + kKey + R"(","os":"Windows"})");
}

TEST_P(Transport, CallerMapMayBeTheAccountRecordItself) {
  login();
  fake.answer("[1]");
  Host host = fake.host();
  Json record = panelAuth(host).create_serverid(Get::none());
  call("buy", record);
  EXPECT_EQ(fake.posts.at(0).data.dump(), R"({"uid":1001,"username":"demo","access_key":")" + kKey +
                                              R"(","serverid":")" + kSid + R"(","os":"Windows"})");
}

TEST_P(Transport, MissingIdentityKeySendsNothing) {
  fake.login({{"uid", 1}, {"serverid", kSid}});  // no access_key
  Json params = Json::object();
  EXPECT_EQ(call("x", params), nullptr);
  EXPECT_TRUE(fake.posts.empty());
  EXPECT_EQ(fake.printed.size(), GetParam().trims_and_reports ? 1U : 0U);
}

struct AnswerCase {
  std::string name;
  std::optional<std::string> body;  // nullopt: the exchange fails
  std::optional<Json> decoded;      // nullopt: null from every transport
  bool decodes_only_when_trimmed;
  bool is_failure;  // reported by send_cloud
};

const std::vector<AnswerCase> kAnswers{
    {"Object", R"({"a": [1, "二"]})", Json::parse(R"({"a": [1, "二"]})"), false, false},
    {"TrailingLineFeed", "[1, 2]\n", Json::array({1, 2}), false, false},
    {"JsonWhiteSpace", " \t\r\n{\"a\": 1}\r\n", Json({{"a", 1}}), false, false},
    {"NoBreakSpace", "\xC2\xA0{\"a\": 1}", Json({{"a", 1}}), true, false},
    {"IdeographicSpaceAndLineSeparator", "\xE3\x80\x80[3]\xE2\x80\xA8", Json::array({3}), true, false},
    {"TextValue", "\"ok\"", Json("ok"), false, false},
    {"StatusFalseIsAnAnswer", R"({"status": false, "msg": "x"})", Json::parse(R"({"status": false, "msg": "x"})"),
     false, false},
    {"EmptyList", "[]", std::nullopt, false, false},
    {"EmptyObject", "{}", std::nullopt, false, false},
    {"Zero", "0", std::nullopt, false, false},
    {"ZeroFloat", "0.0", std::nullopt, false, false},
    {"False", "false", std::nullopt, false, false},
    {"Null", "null", std::nullopt, false, false},
    {"EmptyText", "\"\"", std::nullopt, false, false},
    {"EmptyBody", "", std::nullopt, false, true},
    {"Html", "<html><body>502 Bad Gateway</body></html>", std::nullopt, false, true},
    {"ExchangeFails", std::nullopt, std::nullopt, false, true},
};

TEST_P(Transport, AnswersDecodeOrGiveNull) {
  login();
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    fake.printed.clear();
    if (c.body) {
      fake.answer_text(*c.body);
    } else {
      fake.fail();
    }
    Json params = Json::object();
    Json result = call("path", params);
    const bool trims = GetParam().trims_and_reports;
    const bool decodes = c.decoded && (trims || !c.decodes_only_when_trimmed);
    EXPECT_EQ(result, decodes ? *c.decoded : Json(nullptr));
    const bool failed = c.is_failure || (c.decoded && !decodes);
    EXPECT_EQ(fake.printed.size(), failed && trims ? 1U : 0U);
    for (const auto& line : fake.printed) EXPECT_EQ(line.find(kKey), std::string::npos) << "key leaked: " << line;
  }
}

TEST_P(Transport, NonTextPathIsAFailure) {
  Json params = Json::object();
  EXPECT_EQ(call(Json(5), params), nullptr);
  EXPECT_TRUE(fake.posts.empty());
}

// Fields that are not a map cannot take the envelope: a failed call like any
// other (null, reported where the road reports), never an error to the
// caller, and nothing sent. The record still gets its identifier first.
TEST_P(Transport, FieldsThatAreNotAMapAreAFailure) {
  fake.files[fake.sid_path()] = kSid;
  fake.login({{"uid", 1001}, {"access_key", kKey}});
  for (Json params : {Json(3), Json(nullptr), Json::array({"uid"}), Json("uid=1")}) {
    fake.printed.clear();
    EXPECT_EQ(call("x", params), nullptr) << params;
    EXPECT_EQ(fake.printed.size(), GetParam().trims_and_reports ? 1U : 0U) << params;
  }
  EXPECT_TRUE(fake.posts.empty());
  EXPECT_EQ(loads(fake.files[fake.user_path()]).value("serverid", ""), kSid);
}

INSTANTIATE_TEST_SUITE_P(Roads, Transport, ::testing::ValuesIn(kRoads), [](const auto& row) { return row.param.name; });

TEST(TransportRoots, PathsAreAppendedWithoutSeparator) {
  FakeHost fake;
  Host host = fake.host();
  panelAuth object(host);
  Json p1 = Json::object();
  Json p2 = Json::object();
  object.send_cloud_v2("v2/user/get_credits", p1);
  object.send_cloud_suite("index", p2);
  ASSERT_EQ(fake.posts.size(), 2U);
  EXPECT_EQ(fake.posts[0].url, "https://cloud.test/api/v2/user/get_credits");
  EXPECT_EQ(fake.posts[1].url, "https://cloud.test/api/sale_suite/index");
}

TEST(TransportRoots, FirstUseGivesTheRecordItsIdentifier) {
  FakeHost fake;
  fake.files[fake.sid_path()] = kSid + "\n";
  fake.login({{"uid", 9}, {"access_key", "k"}});
  fake.answer("[1]");
  Host host = fake.host();
  Json params = Json::object();
  panelAuth(host).send_cloud("get_order_list_byuser", params);
  EXPECT_EQ(fake.posts.at(0).data["serverid"], kSid + "\n") << "a stored identifier is used exactly as stored";
  EXPECT_EQ(fake.files[fake.user_path()], R"({"uid": 9, "access_key": "k", "serverid": ")" + kSid + "\\n\"}");
}

}  // namespace
}  // namespace vardo
