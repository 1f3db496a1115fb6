// The five transports against the fake host, for what only a scripted host
// can show: every kind of answer body, the caller's map, the record as the
// caller's map. The envelope, the roots, the identifier and the failures
// that both hosts can give are in the shared suite
// (tests/integration/public_contract_test.cpp), run against this fake and
// the native host alike.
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
  bool trims_and_reports;
};

const std::vector<Road> kRoads{
    {.name = "send_cloud", .trims_and_reports = true},        {.name = "send_cloud_pro", .trims_and_reports = false},
    {.name = "send_cloud_v2", .trims_and_reports = false},    {.name = "send_cloud_wpanel", .trims_and_reports = false},
    {.name = "send_cloud_suite", .trims_and_reports = false},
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

TEST_P(Transport, TheCallersMapIsExtendedInPlace) {
  fake.answer({{"ok", 1}});
  Json params = Json::object();
  EXPECT_EQ(call("get_product_list", params), Json({{"ok", 1}}));
  ASSERT_EQ(fake.posts.size(), 1U);
  EXPECT_EQ(params, fake.posts[0].data);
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

INSTANTIATE_TEST_SUITE_P(Roads, Transport, ::testing::ValuesIn(kRoads), [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace vardo
