// The account record and the installation identifier, against the fake host.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.hpp"

namespace vardo {
namespace {

using fake::FakeHost;

const std::string kSid64 = std::string(64, 'a');
const Json kNotLoggedIn = fake::status(false, "请先登录Vardo官网用户");

struct RecordCase {
  std::string name;
  std::optional<std::string> record;  // file content; nullopt: no file
  bool unreadable = false;
  Json expected;                       // result of create_serverid
  std::optional<std::string> written;  // the record file after the call, when rewritten
};

class CreateServerid : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CreateServerid, ReturnsRecordOrNotLoggedIn) {
  const RecordCase& c = GetParam();
  FakeHost fake;
  fake.files[fake.sid_path()] = kSid64;
  if (c.record) fake.files[fake.user_path()] = *c.record;
  if (c.unreadable) fake.unreadable.insert(fake.user_path());
  Host host = fake.host();
  panelAuth object(host);

  Json result = object.create_serverid(Get::none());

  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(result.dump(), c.expected.dump()) << "key order";
  std::vector<std::pair<std::string, std::string>> expected_writes;
  if (c.written) expected_writes.emplace_back(fake.user_path(), *c.written);
  EXPECT_EQ(fake.writes, expected_writes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateServerid,
    ::testing::Values(
        RecordCase{"NoRecord", std::nullopt, false, kNotLoggedIn, std::nullopt},
        RecordCase{"EmptyObject", "{}", false, kNotLoggedIn, std::nullopt},
        RecordCase{"Null", "null", false, kNotLoggedIn, std::nullopt},
        RecordCase{"Zero", "0", false, kNotLoggedIn, std::nullopt},
        RecordCase{"NotJson", "{uid: 1", false, kNotLoggedIn, std::nullopt},
        RecordCase{"Unreadable", "{}", true, kNotLoggedIn, std::nullopt},
        RecordCase{"NumberRecord", "42", false, kNotLoggedIn, std::nullopt},
        RecordCase{"AddsServeridLast", R"({"uid": 7, "access_key": "k", "username": "李雷"})", false,
                   Json::parse(R"({"uid": 7, "access_key": "k", "username": "李雷", "serverid": ")" + kSid64 + "\"}"),
                   R"({"uid": 7, "access_key": "k", "username": "\u674e\u96f7", "serverid": ")" + kSid64 + "\"}"},
        RecordCase{"EmptyServeridKept", R"({"uid": 7, "serverid": "", "access_key": "k"})", false,
                   Json::parse(R"({"uid": 7, "serverid": "", "access_key": "k"})"), std::nullopt},
        RecordCase{"StatusRecordReturnedAsIs", R"({"status": true, "serverid": "x"})", false,
                   Json::parse(R"({"status": true, "serverid": "x"})"), std::nullopt}),
    [](const auto& row) { return row.param.name; });

TEST(CreateServerid, NewIdentifierGoesToSidFileAndRecord) {
  FakeHost fake;
  fake.login({{"uid", 1}, {"access_key", "k"}});
  Host host = fake.host();
  panelAuth object(host);
  Json result = object.create_serverid(Get::none());
  ASSERT_TRUE(result.contains("serverid"));
  EXPECT_EQ(result["serverid"], fake.files[fake.sid_path()]) << "the new identifier is the one stored in sid.pl";
  EXPECT_EQ(Json::parse(fake.files[fake.user_path()])["serverid"], result["serverid"]);
}

// A write that raises (a full disk, a read-only folder) does not make the
// account a stranger: the record goes on with its new identifier, to the
// caller and into the request, and the cause is reported on the module's
// output; what could be written is written.
TEST(CreateServerid, RaisingWritesStillGiveTheRecordAndReportTheCause) {
  struct Case {
    const char* name;
    bool sid_stored;  // sid.pl holds a valid identifier before
    std::vector<std::string> failing;
    std::size_t reports;
  };
  FakeHost paths;
  const Case cases[] = {
      {"RecordWriteFails", true, {paths.user_path()}, 1},
      {"SidWriteFails", false, {paths.sid_path()}, 1},
      {"BothFail", false, {paths.sid_path(), paths.user_path()}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    if (c.sid_stored) fake.files[fake.sid_path()] = kSid64;
    fake.login({{"uid", 1}, {"access_key", "k"}, {"username", "u"}});
    for (const auto& path : c.failing) fake.failing_writes.insert(path);
    Host host = fake.host();
    panelAuth object(host);

    Json record = object.create_serverid(Get::none());
    ASSERT_TRUE(record.is_object() && record.contains("serverid")) << record.dump();
    EXPECT_FALSE(record.contains("status"));
    EXPECT_EQ(record["uid"], 1);
    const std::string id = record["serverid"].get<std::string>();
    if (c.sid_stored) {
      EXPECT_EQ(id, kSid64);
    }
    EXPECT_TRUE(is_installation_identifier(id)) << id;
    ASSERT_EQ(fake.printed.size(), c.reports);
    for (std::size_t i = 0; i < c.reports; ++i)
      EXPECT_EQ(fake.printed[i], "error: disk full: " + c.failing[i]) << "the cause, in the order of the writes";
    for (const auto& [path, text] : fake.writes) {
      EXPECT_EQ(std::count(c.failing.begin(), c.failing.end(), path), 0) << path;
      if (path == fake.user_path()) {
        EXPECT_EQ(Json::parse(text)["serverid"], id);
      }
    }

    // Every transport sends the identity, not the not-logged-in envelope.
    fake.answer(Json{{"status", true}});
    Json params = Json::object();
    object.send_cloud("get_product_list", params);
    ASSERT_EQ(fake.posts.size(), 1U);
    const Json& sent = fake.posts[0].data;
    EXPECT_EQ(sent["uid"], 1);
    EXPECT_EQ(sent["access_key"], "k");
    EXPECT_EQ(sent["serverid"].get<std::string>().size(), 64U);
  }
}

struct SidCase {
  std::string name;
  std::optional<std::string> stored;
  bool force;
  bool kept;  // the stored text is returned as is
};

class GetServerid : public ::testing::TestWithParam<SidCase> {};

TEST_P(GetServerid, ReusesOnlyWellFormedIdentifiers) {
  const SidCase& c = GetParam();
  FakeHost fake;
  if (c.stored) fake.files[fake.sid_path()] = *c.stored;
  Host host = fake.host();
  Json id = panelAuth(host).get_serverid(c.force);
  ASSERT_TRUE(id.is_string());
  if (c.kept) {
    EXPECT_EQ(id, *c.stored);
    EXPECT_TRUE(fake.writes.empty());
  } else {
    const std::string& text = id.get_ref<const std::string&>();
    EXPECT_EQ(text.size(), 64U);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_NE(id, c.stored.value_or(""));
    ASSERT_EQ(fake.writes.size(), 1U);
    EXPECT_EQ(fake.writes[0], std::make_pair(fake.sid_path(), text));
  }
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetServerid,
    ::testing::Values(SidCase{"Missing", std::nullopt, false, false}, SidCase{"Valid", kSid64, false, true},
                      SidCase{"ValidWithFinalLineFeed", kSid64 + "\n", false, true},
                      SidCase{"TwoLineFeeds", kSid64 + "\n\n", false, false},
                      SidCase{"CarriageReturn", kSid64 + "\r\n", false, false},
                      SidCase{"Short63", std::string(63, 'a'), false, false},
                      SidCase{"Long65", std::string(65, 'a'), false, false},
                      SidCase{"Hyphen", std::string(32, 'a') + "-" + std::string(31, 'a'), false, false},
                      SidCase{"UnicodeWordCharacters", repeat("é", 32) + repeat("字", 32), false, true},
                      SidCase{"Underscores", std::string(64, '_'), false, true},
                      SidCase{"ForceReplacesValid", kSid64, true, false}),
    [](const auto& row) { return row.param.name; });

TEST(GetServerid, UnreadableFileIsAnErrorAndNotLoggedInThroughCreateServerid) {
  FakeHost fake;
  fake.unreadable.insert(fake.sid_path());
  fake.login({{"uid", 1}, {"access_key", "k"}});
  Host host = fake.host();
  panelAuth object(host);
  EXPECT_THROW(object.get_serverid(), ModuleError);
  EXPECT_EQ(object.create_serverid(Get::none()), kNotLoggedIn);
}

}  // namespace
}  // namespace vardo
