// The account record and the installation identifier, against the recording
// host.
#include <algorithm>

#include "operation_cases.hpp"

namespace vardo::cases {
namespace {

using fake::FakeHost;

// Exactly 64 word characters, so it counts as a valid stored identifier. It is a fixed text, which
// lets a case tell an identifier that was reused from one that was newly made.
const std::string kSid64 = std::string(64, 'a');
const Json kNotLoggedIn = fake::status(false, "请先登录Vardo官网用户");

// ---- create_serverid: the record as stored, or not logged in ----

// The record file holds `record` (none: no file) and sid.pl a valid
// identifier; `written` is the record file after the call, when rewritten.
Case with_record(const char* name, std::optional<std::string> record, Json result,
                 std::optional<std::string> written = std::nullopt) {
  // The case is not marked as logged in, because the record file is what varies here: setup puts
  // it in place itself, or leaves it out for std::nullopt.
  return {.name = name,
          .op = "create_serverid",
          .logged_in = false,
          .setup =
              [record = std::move(record)](RecordingHost& fake) {
                // With a valid identifier already in sid.pl no new one has to be stored, so the
                // only write a case can expect is that of the record.
                fake.files[fake.sid_path()] = kSid64;
                if (record) fake.files[fake.user_path()] = *record;
              },
          .result = std::move(result),
          .check =
              [written = std::move(written)](RecordingHost& fake, const Outcome&) {
                // The whole list of writes is compared, so rewriting a record that needed no
                // change fails a case just as a missing write does.
                std::vector<std::pair<std::string, std::string>> expected;
                if (written) expected.emplace_back(fake.user_path(), *written);
                EXPECT_EQ(fake.writes, expected);
              }};
}

const std::vector<Case> kRecordCases{
    with_record("NoRecord", std::nullopt, kNotLoggedIn),
    with_record("EmptyObject", "{}", kNotLoggedIn),
    with_record("Null", "null", kNotLoggedIn),
    with_record("Zero", "0", kNotLoggedIn),
    with_record("NotJson", "{uid: 1", kNotLoggedIn),
    preceded_by(with_record("Unreadable", "{}", kNotLoggedIn),
                [](RecordingHost& fake) { fake.unreadable.insert(fake.user_path()); }),
    with_record("NumberRecord", "42", kNotLoggedIn),
    with_record("AddsServeridLast", R"({"uid": 7, "access_key": "k", "username": "李雷"})",
                J((R"({"uid": 7, "access_key": "k", "username": "李雷", "serverid": ")" + kSid64 + "\"}").c_str()),
                R"({"uid": 7, "access_key": "k", "username": "\u674e\u96f7", "serverid": ")" + kSid64 + "\"}"),
    with_record("EmptyServeridKept", R"({"uid": 7, "serverid": "", "access_key": "k"})",
                J(R"({"uid": 7, "serverid": "", "access_key": "k"})")),
    with_record("StatusRecordReturnedAsIs", R"({"status": true, "serverid": "x"})",
                J(R"({"status": true, "serverid": "x"})")),
};

class CreateServerid : public ::testing::TestWithParam<Case> {};
TEST_P(CreateServerid, ReturnsRecordOrNotLoggedIn) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, CreateServerid, ::testing::ValuesIn(kRecordCases), case_name);

// The record has no "serverid" and there is no sid.pl, so one call has to make an identifier and
// store it twice. The three places, the result, sid.pl and the record file, must agree.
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
Case raising_writes(const char* name, bool sid_stored, std::vector<std::string> failing) {
  // The result is marked as varying because a case without a stored identifier gets a new one on
  // each run; the check therefore looks at the record's members one by one.
  return {.name = name,
          .op = "create_serverid",
          .logged_in = false,
          .setup =
              [sid_stored, failing](RecordingHost& fake) {
                // A stored identifier is reused without being written, which leaves the record as
                // the only write that can fail in that case.
                if (sid_stored) fake.files[fake.sid_path()] = kSid64;
                fake.login({{"uid", 1}, {"access_key", "k"}, {"username", "u"}});
                for (const auto& path : failing) fake.failing_writes.insert(path);
              },
          .result_varies = true,
          .check =
              [sid_stored, failing](RecordingHost& fake, const Outcome& out) {
                const Json& record = out.result;
                // The assertion ends the check early, since the lines below index into the record
                // and need it to be an object with that key.
                ASSERT_TRUE(record.is_object() && record.contains("serverid")) << record.dump();
                EXPECT_FALSE(record.contains("status"));
                EXPECT_EQ(record["uid"], 1);
                const std::string id = record["serverid"].get<std::string>();
                if (sid_stored) {
                  EXPECT_EQ(id, kSid64);
                }
                EXPECT_TRUE(is_installation_identifier(id)) << id;
                // The count is asserted first because the loop indexes `printed` by the positions
                // in `failing`. That list must therefore name the paths in the order in which they
                // are written, sid.pl before the record.
                ASSERT_EQ(fake.printed.size(), failing.size());
                for (std::size_t i = 0; i < failing.size(); ++i)
                  EXPECT_EQ(fake.printed[i], "error: disk full: " + failing[i])
                      << "the cause, in the order of the writes";
                // A failed write must not be listed among the writes. In SidWriteFails the record
                // still gets through, and it must carry the same identifier the caller received.
                for (const auto& [path, text] : fake.writes) {
                  EXPECT_EQ(std::count(failing.begin(), failing.end(), path), 0) << path;
                  if (path == fake.user_path()) {
                    EXPECT_EQ(Json::parse(text)["serverid"], id);
                  }
                }

                // Every transport sends the identity, not the not-logged-in envelope.
                fake.answer(Json{{"status", true}});
                Host host = fake.host();
                (void)call(host, "send_cloud", {Json("get_product_list"), Json::object()});
                ASSERT_EQ(fake.posts.size(), 1U);
                const Json& sent = fake.posts[0].data;
                EXPECT_EQ(sent["uid"], 1);
                EXPECT_EQ(sent["access_key"], "k");
                // Only the length is compared: when the first identifier could not be stored, this
                // second call need not come to the same one.
                EXPECT_EQ(sent["serverid"].get<std::string>().size(), 64U);
              }};
}

// Used only for its path names. It has to be defined above the table, because objects at namespace
// scope are initialised in the order of their definitions in the file.
const FakeHost kPaths;
const std::vector<Case> kRaisingWrites{
    raising_writes("RecordWriteFails", true, {kPaths.user_path()}),
    raising_writes("SidWriteFails", false, {kPaths.sid_path()}),
    raising_writes("BothFail", false, {kPaths.sid_path(), kPaths.user_path()}),
};

class CreateServeridRaisingWrites : public ::testing::TestWithParam<Case> {};
TEST_P(CreateServeridRaisingWrites, StillGiveTheRecordAndReportTheCause) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, CreateServeridRaisingWrites, ::testing::ValuesIn(kRaisingWrites), case_name);

// ---- get_serverid: a stored identifier reused only when well formed ----

std::string repeat(const std::string& unit, int times) {
  // `unit` may take several bytes, so `times` counts characters rather than bytes: "é" repeated 32
  // times is 32 characters but 64 bytes.
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// sid.pl holds `stored` (none: no file); `kept`: the stored text is the
// answer as it is, else a new identifier replaces it.
Case with_sid(const char* name, std::optional<std::string> stored, bool force, bool kept) {
  // `force` becomes the single argument true; without it the operation is called with no arguments
  // at all.
  return {.name = name,
          .op = "get_serverid",
          .args = force ? std::vector<Json>{true} : std::vector<Json>{},
          .logged_in = false,
          .setup =
              [stored](RecordingHost& fake) {
                if (stored) fake.files[fake.sid_path()] = *stored;
              },
          .result_varies = true,
          .check =
              [stored, kept](RecordingHost& fake, const Outcome& out) {
                const Json& id = out.result;
                ASSERT_TRUE(id.is_string()) << id.dump();
                // A row with `kept` must give a `stored` text, which is dereferenced here. The
                // answer is compared with all of it, including a final line feed.
                if (kept) {
                  EXPECT_EQ(id, *stored);
                  EXPECT_TRUE(fake.writes.empty());
                  return;
                }
                const std::string& text = id.get_ref<const std::string&>();
                EXPECT_EQ(text.size(), 64U);
                EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
                EXPECT_NE(id, stored.value_or(""));
                // One write and no more: the new identifier, exactly as returned, with no line
                // feed added.
                ASSERT_EQ(fake.writes.size(), 1U);
                EXPECT_EQ(fake.writes[0], std::make_pair(fake.sid_path(), text));
              }};
}

// The length is counted in characters: 32 "é" and 32 "字" make 64 characters in 160 bytes and are
// kept. One final line feed is tolerated, a second one or a carriage return is not. The Hyphen row
// is 32 + 1 + 31 = 64 characters long, so it is the hyphen that gets it replaced, not its length.
const std::vector<Case> kSidCases{
    with_sid("Missing", std::nullopt, false, false),
    with_sid("Valid", kSid64, false, true),
    with_sid("ValidWithFinalLineFeed", kSid64 + "\n", false, true),
    with_sid("TwoLineFeeds", kSid64 + "\n\n", false, false),
    with_sid("CarriageReturn", kSid64 + "\r\n", false, false),
    with_sid("Short63", std::string(63, 'a'), false, false),
    with_sid("Long65", std::string(65, 'a'), false, false),
    with_sid("Hyphen", std::string(32, 'a') + "-" + std::string(31, 'a'), false, false),
    with_sid("UnicodeWordCharacters", repeat("é", 32) + repeat("字", 32), false, true),
    with_sid("Underscores", std::string(64, '_'), false, true),
    with_sid("ForceReplacesValid", kSid64, true, false),
};

class GetServerid : public ::testing::TestWithParam<Case> {};
TEST_P(GetServerid, ReusesOnlyWellFormedIdentifiers) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, GetServerid, ::testing::ValuesIn(kSidCases), case_name);

// ---- get_serverid: the first identifier stored is the installation's ----

// Calls that start at once on a fresh installation all find no sid.pl. The
// first to store its identifier wins; one that comes second (another caller's
// file appeared since its check) takes the winner's instead of its own.
struct FirstCaller {
  const char* name;
  std::optional<std::string> meanwhile;  // another caller's sid.pl, put in place just before this one's
  bool creation_bound;                   // the host offers create_new
  enum { Own, Winners } result;
  bool creation_fails = false;  // create_new throws: the plain write stands in
};

void PrintTo(const FirstCaller& c, std::ostream* os) { *os << c.name; }

class GetServeridFirstCallers : public ::testing::TestWithParam<FirstCaller> {};

TEST_P(GetServeridFirstCallers, TakeTheFirstStoredIdentifier) {
  const FirstCaller& c = GetParam();
  FakeHost fake;
  if (c.meanwhile) fake.created_meanwhile[fake.sid_path()] = *c.meanwhile;
  if (c.creation_fails) fake.failing_creates.insert(fake.sid_path());
  Host host = fake.host();
  if (!c.creation_bound) host.files = nullptr;
  panelAuth object(host);
  const std::string id = object.get_serverid().get<std::string>();
  if (c.result == FirstCaller::Winners) {
    EXPECT_EQ(id, *c.meanwhile);
    EXPECT_TRUE(fake.writes.empty()) << "the winner's file stays as it is";
  } else {
    EXPECT_TRUE(is_installation_identifier(id)) << id;
    EXPECT_NE(id, c.meanwhile.value_or(""));
    EXPECT_EQ(fake.writes, (std::vector<std::pair<std::string, std::string>>{{fake.sid_path(), id}}));
  }
  EXPECT_EQ(fake.files[fake.sid_path()], id) << "what the caller uses is what is stored";
  EXPECT_TRUE(fake.printed.empty()) << "nothing failed that is not made good";
  EXPECT_EQ(fake.creates.size(), c.creation_bound ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetServeridFirstCallers,
    ::testing::Values(FirstCaller{"Alone", std::nullopt, true, FirstCaller::Own},
                      FirstCaller{"Second", std::string(64, 'b'), true, FirstCaller::Winners},
                      FirstCaller{"SecondToOneWithAFinalLineFeed", std::string(64, 'b') + "\n", true,
                                  FirstCaller::Winners},
                      // What was put there is no identifier: replaced, as a stored one of the wrong form is.
                      FirstCaller{"SecondToSomethingElse", "short", true, FirstCaller::Own},
                      FirstCaller{"CreationFails", std::nullopt, true, FirstCaller::Own, true},
                      // A host without the service: the plain replacing write.
                      FirstCaller{"Unbound", std::nullopt, false, FirstCaller::Own}),
    [](const ::testing::TestParamInfo<FirstCaller>& p) { return std::string(p.param.name); });

// Through the record and a transport: the loser's record and request carry
// the winner's identifier.
TEST(CreateServerid, SecondFirstCallerSendsTheWinnersIdentifier) {
  FakeHost fake;
  const std::string winner(64, 'c');
  fake.login({{"uid", 1}, {"access_key", "k"}});
  fake.created_meanwhile[fake.sid_path()] = winner;
  fake.answer(Json{{"status", true}});
  Host host = fake.host();
  (void)call(host, "send_cloud", {Json("get_product_list"), Json::object()});
  ASSERT_EQ(fake.posts.size(), 1U);
  EXPECT_EQ(fake.posts[0].data["serverid"], winner);
  EXPECT_EQ(Json::parse(fake.files[fake.user_path()])["serverid"], winner);
  EXPECT_EQ(fake.files[fake.sid_path()], winner);
}

// Neither a stored identifier of the wrong form nor get_serverid(True) is a
// first identifier: both replace the file, whatever is there.
TEST(GetServerid, ReplacementsDoNotCreate) {
  for (const bool force : {false, true}) {
    FakeHost fake;
    fake.files[fake.sid_path()] = force ? kSid64 : "short";
    Host host = fake.host();
    const std::string id = panelAuth(host).get_serverid(force).get<std::string>();
    EXPECT_TRUE(fake.creates.empty()) << force;
    EXPECT_EQ(fake.files[fake.sid_path()], id) << force;
  }
}

// The same unreadable sid.pl shows in two ways: get_serverid lets the error out, while
// create_serverid turns it into the not-logged-in status even though the account record is there.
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
}  // namespace vardo::cases
