// The plugin catalogue against the fake host: the two session-flagged file
// caches (order of the steps they take), the lookup by name, prices with the
// catalogue resynchronisation, and renewal by voucher.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <tuple>
#include <vector>

#include "operation_cases.hpp"

namespace vardo {
namespace {

using fake::Answer;
using fake::Fail;
using fake::FakeHost;
using fake::FakeSession;
using fake::status;

// Ends in a slash, because the operation's path is appended to it directly.
const std::string kPlugin = "https://cloud.test/api/Plugin/";

// Adds the identity members to a copy of the operation's own fields. uid, serverid and access_key
// have to match the record that TracingHost logs in with, or the comparisons of posts fail.
Json with_envelope(Json fields) {
  fields["uid"] = 7;
  fields["serverid"] = "sid";
  fields["access_key"] = "KEY-never-shown";
  fields["os"] = "Windows";
  return fields;
}

struct Expected {
  std::string url;
  Json fields;  // before the envelope
};

// The number of posts is asserted first, since the loop indexes both lists. Payloads are compared
// as text, which tells the number 12 from the text "12" and also 7 from 7.0, which are equal as
// JSON values.
void expect_posts(const FakeHost& fake, const std::vector<Expected>& expected) {
  ASSERT_EQ(fake.posts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fake.posts[i].url, expected[i].url) << "post " << i;
    EXPECT_EQ(fake.posts[i].data.dump(), with_envelope(expected[i].fields).dump()) << "post " << i;
  }
}

// A fake host that also writes down, in order, every step that touches the
// catalogue's files, the cloud, the plugin hook and the session.
class TracingSession : public FakeSession {
 public:
  // Not owned, and dereferenced without a check, so it must be set before the first get or set.
  // TracingHost does this in its constructor.
  std::vector<std::string>* trace = nullptr;
  std::optional<Json> get(const std::string& key) override {
    trace->push_back("session.get " + key);
    return FakeSession::get(key);
  }
  void set(const std::string& key, const Json& value) override {
    trace->push_back("session.set " + key);
    FakeSession::set(key, value);
  }
};

class TracingHost : public FakeHost {
 public:
  // One list shared by the host and its session, so the order between a file step and a session
  // step can be seen. The session keeps a pointer to this member; a copied TracingHost would have
  // a session that still writes to the trace of the first one.
  std::vector<std::string> trace;
  TracingSession traced_session;
  std::optional<std::string> stored_instead;  // a disk that keeps other text than written

  TracingHost() {
    traced_session.trace = &trace;
    // The record already has its "serverid", so sending a request does not have to make and store
    // one, which would add a write to the trace.
    login({{"uid", 7}, {"access_key", "KEY-never-shown"}, {"serverid", "sid"}});
  }
  // The Host points into this object, which must therefore outlive it. Without a session the
  // pointer is null, which stands for a call outside any session.
  Host bound(bool with_session = true) {
    Host h = host();
    h.session = with_session ? &traced_session : nullptr;
    return h;
  }
  bool exists(const std::string& path) override {
    // Looking for other files, such as the account record, is left out of the trace; otherwise the
    // expected steps would depend on how the identity is found.
    if (is_cache(path)) trace.push_back("exists " + path);
    return FakeHost::exists(path);
  }
  std::optional<std::string> readFile(const std::string& path) override {
    if (is_cache(path)) trace.push_back("read " + path);
    return FakeHost::readFile(path);
  }
  void writeFile(const std::string& path, const std::string& text) override {
    // Unlike reads, writes are traced for any path, so an unexpected file shows up. The entry is
    // made before the write is passed on, which is why the rows with a failing write still list a
    // "write" step.
    trace.push_back("write " + path);
    FakeHost::writeFile(path, stored_instead.value_or(text));
  }
  std::string httpPost(const std::string& url, const Json& data) override {
    trace.push_back("post " + url);
    return FakeHost::httpPost(url, data);
  }
  Json get_plugin_list(bool construct_arg, bool arg) override {
    // Writes both arguments into the entry, for example "plugin(false,true)", so that swapped or
    // changed arguments fail the comparison.
    trace.push_back("plugin(" + std::string(construct_arg ? "true" : "false") + "," + (arg ? "true" : "false") + ")");
    return FakeHost::get_plugin_list(construct_arg, arg);
  }

 private:
  // rfind with position 0 can match only at the start, so this is a prefix test. It covers
  // data/product_bay.pl and data/product_list.pl.
  static bool is_cache(const std::string& path) { return path.rfind("data/product", 0) == 0; }
};

// ---- The two file caches ----

struct CacheKind {
  // What differs between the two caches. The steps after the plugin hook are the same for both, so
  // one table of cases serves them, with these names filled in.
  std::string op;
  std::string file;
  std::string flag;
  std::string cloud_path;
  bool calls_plugin;
};

// GoogleTest finds this by its name and uses it to print a parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const CacheKind& kind, std::ostream* out) { *out << kind.op; }

// The flag is not named after the operation. "get_product_list" is the session flag of
// get_business_plugin as well as its cloud path, while get_plugin_list keeps its flag under
// "get_product_bay".
const CacheKind kPluginList{"get_plugin_list", "data/product_bay.pl", "get_product_bay", "get_order_list_byuser", true};
const CacheKind kBusiness{"get_business_plugin", "data/product_list.pl", "get_product_list", "get_product_list", false};

// One id is a number and the other a text. The price cases rely on this to show that an id is sent
// on with the type it has in the catalogue.
const Json kCatalogue = Json::parse(R"([{"name": "备份", "id": 12}, {"name": "Nginx防火墙", "id": "34"}])");
// Byte for byte what the cache file must hold: one line, ASCII only.
const std::string kCatalogueText =
    R"([{"name": "\u5907\u4efd", "id": 12}, {"name": "Nginx\u9632\u706b\u5899", "id": "34"}])";
// Written without spaces after the colons and commas, unlike the text the module stores, so even a
// rewrite with the same content would change the file and be noticed.
const std::string kOldText = R"([{"id":1,"name":"old"}])";
const Json kOld = Json::parse(kOldText);

// One call's state before and after. The flag has three states: true allows the file to be used if
// it exists, while false and absent both ask the cloud without looking for the file. An answer
// with content is written before the flag is set. A failed request or an empty list skips the
// write but still sets the flag, and a failed write leaves it unset. Each path ends by reading the
// file, and that reading is the result.
struct CacheCase {
  std::string name;
  std::optional<Json> flag;         // session value before; nullopt: absent
  std::optional<std::string> file;  // file content before; nullopt: absent
  std::optional<Answer> answer;     // the cloud's answer, when one is asked for
  // Short words that CacheRunner::expand turns into trace entries. The plugin hook is not listed,
  // because it belongs to the kind and not to the case.
  std::vector<std::string> steps;   // flag exists post write set read
  Json result;
  std::optional<std::string> file_after;
  // Absent means that the key must not be in the session at all; a stored false would not pass.
  std::optional<Json> flag_after;
  // An unreadable file counts as existing even with no content given: its row goes from "exists"
  // to "read" without a post and ends in null.
  bool unreadable = false;
  bool write_fails = false;
};

// The stored form of the status answer: the cloud sends 请先登录 as plain characters without spaces
// between members, and the file gets ASCII escapes and a space after each colon and comma.
const std::string kStatusText = R"({"status": false, "msg": "\u8bf7\u5148\u767b\u5f55"})";

void PrintTo(const CacheCase& row, std::ostream* out) { *out << row.name; }

// One row per case reads better than one field per line.
// clang-format off
const std::vector<CacheCase> kCacheCases{
    {"ColdWithoutFile", {}, {}, kCatalogue.dump(), {"flag", "post", "write", "set", "read"}, kCatalogue, kCatalogueText,
     true},
    {"FirstCallOfSessionRewritesEarlierFile", {}, kOldText, kCatalogue.dump(), {"flag", "post", "write", "set", "read"},
     kCatalogue, kCatalogueText, true},
    {"WarmReadsTheFileOnly", true, kOldText, {}, {"flag", "exists", "read"}, kOld, kOldText, true},
    {"FlagTrueButFileMissing", true, {}, kCatalogue.dump(), {"flag", "exists", "post", "write", "set", "read"},
     kCatalogue, kCatalogueText, true},
    {"FlagFalseRefreshesWithoutLookingAtTheFile", false, kOldText, kCatalogue.dump(),
     {"flag", "post", "write", "set", "read"}, kCatalogue, kCatalogueText, true},
    {"CloudDownKeepsEarlierFileAndSetsFlag", {}, kOldText, Fail{}, {"flag", "post", "set", "read"}, kOld, kOldText,
     true},
    {"CloudDownWithoutFile", {}, {}, Fail{}, {"flag", "post", "set", "read"}, nullptr, {}, true},
    {"EmptyListKeepsEarlierFile", {}, kOldText, std::string("[]"), {"flag", "post", "set", "read"}, kOld, kOldText,
     true},
    {"StatusObjectIsStoredAndReturned", {}, {}, std::string(R"({"status":false,"msg":"请先登录"})"),
     {"flag", "post", "write", "set", "read"}, Json::parse(kStatusText), kStatusText, true},
    {"FileNotJsonGivesNull", true, std::string("not json"), {}, {"flag", "exists", "read"}, nullptr,
     std::string("not json"), true},
    {"UnreadableFileGivesNull", true, {}, {}, {"flag", "exists", "read"}, nullptr, {}, true, true},
    // An answer that cannot be stored: the earlier file stays and is returned,
    // and the session is not marked refreshed, so the next read asks again.
    {"FailedWriteLeavesFlagUnset", {}, {}, kCatalogue.dump(), {"flag", "post", "write", "read"}, nullptr, {}, {}, false,
     true},
    {"FailedWriteKeepsEarlierFile", {}, kOldText, kCatalogue.dump(), {"flag", "post", "write", "read"}, kOld, kOldText,
     {}, false, true},
};
// clang-format on

// Runs one cache operation on a tracing host; the trace is written with the
// kind's own names.
class CacheRunner {
 protected:
  // GoogleTest makes a new fixture object for each test, so files, session, answers and trace
  // start afresh each time.
  TracingHost fake;

  // For the business list, {"flag", "exists", "read"} becomes "session.get get_product_list",
  // "exists data/product_list.pl", "read data/product_list.pl". A word that is not one of the six
  // adds nothing, so a misspelt step shows only as a trace that does not match.
  std::vector<std::string> expand(const CacheKind& kind, const std::vector<std::string>& steps) const {
    std::vector<std::string> out;
    if (kind.calls_plugin) out.emplace_back("plugin(false,true)");  // first, on every call
    for (const auto& step : steps) {
      if (step == "flag") out.push_back("session.get " + kind.flag);
      if (step == "exists") out.push_back("exists " + kind.file);
      if (step == "post") out.push_back("post " + kPlugin + kind.cloud_path);
      if (step == "write") out.push_back("write " + kind.file);
      if (step == "set") out.push_back("session.set " + kind.flag);
      if (step == "read") out.push_back("read " + kind.file);
    }
    return out;
  }
  // A Host is bound anew for each call, but the files and the session stay in `fake`, so two calls
  // in one test act as two requests of the same session.
  Json run(const CacheKind& kind, bool with_session = true) {
    Host host = fake.bound(with_session);
    return call(host, kind.op, {Get::empty()});
  }
};

class FileCache : public ::testing::TestWithParam<std::tuple<CacheKind, CacheCase>>, protected CacheRunner {
 protected:
  const CacheKind& kind() const { return std::get<0>(GetParam()); }
  // This hides the base class's run, so the call needs the qualified name.
  Json run(bool with_session = true) { return CacheRunner::run(kind(), with_session); }
};

TEST_P(FileCache, Case) {
  const CacheCase& c = std::get<1>(GetParam());
  // An absent flag is left out rather than stored as false, which keeps the first call of a
  // session apart from one whose flag was turned off.
  if (c.flag) fake.traced_session.values[kind().flag] = *c.flag;
  if (c.file) fake.files[kind().file] = *c.file;
  if (c.unreadable) fake.unreadable.insert(kind().file);
  if (c.write_fails) fake.failing_writes.insert(kind().file);
  if (c.answer) fake.answers.push_back(*c.answer);

  EXPECT_EQ(run(), c.result);
  if (c.write_fails) {
    // The operation itself does not fail when the file cannot be written: it returns what the file
    // holds, and the cause goes to the module's output.
    EXPECT_EQ(fake.printed, std::vector<std::string>{"error: disk full: " + kind().file}) << "the cause is reported";
  }

  // Compared as a whole, so an extra, missing or reordered step fails. This also fixes the number
  // of posts, on which the loop below depends: with no post it checks nothing.
  EXPECT_EQ(fake.trace, expand(kind(), c.steps));
  for (const auto& post : fake.posts) EXPECT_EQ(post.data.dump(), with_envelope(Json::object()).dump());
  auto file = fake.files.find(kind().file);
  // No expected content means no file: an answer that failed to be stored must not leave an empty
  // one behind.
  if (c.file_after) {
    ASSERT_NE(file, fake.files.end());
    EXPECT_EQ(file->second, *c.file_after);
  } else {
    EXPECT_EQ(file, fake.files.end());
  }
  // After a failed request the flag is true as well, so later calls of the session use the earlier
  // file, if there is one, instead of asking again each time.
  auto flag = fake.traced_session.values.find(kind().flag);
  if (c.flag_after) {
    ASSERT_NE(flag, fake.traced_session.values.end());
    EXPECT_EQ(flag->second, *c.flag_after);
  } else {
    EXPECT_EQ(flag, fake.traced_session.values.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FileCache,
                         ::testing::Combine(::testing::Values(kPluginList, kBusiness),
                                            ::testing::ValuesIn(kCacheCases)),
                         [](const auto& row) {
                           // The prefix keeps the names apart, because each case runs once per
                           // kind and GoogleTest requires unique names made of letters, digits and
                           // underscores.
                           return std::string(std::get<0>(row.param).calls_plugin ? "PluginList_" : "Business_") +
                                  std::get<1>(row.param).name;
                         });

// For tests that set up their own state and vary only by the kind of cache.
class FileCacheKind : public ::testing::TestWithParam<CacheKind>, protected CacheRunner {};

// The disk keeps a different text from the one written, so the result tells which of the two the
// operation returned.
TEST_P(FileCacheKind, ReturnsTheFileAsReadBackNotTheAnswer) {
  fake.stored_instead = R"(["as stored"])";
  fake.answer(kCatalogue);
  EXPECT_EQ(run(GetParam()), Json::parse(R"(["as stored"])"));
}

// The first call leaves the file written and the flag true, and the second is served from them
// with the single queued answer already used. The plugin hook is outside the cache and runs both
// times.
TEST_P(FileCacheKind, SecondCallOfTheSessionAsksNoCloud) {
  fake.answer(kCatalogue);
  EXPECT_EQ(run(GetParam()), kCatalogue);
  EXPECT_EQ(run(GetParam()), kCatalogue);
  EXPECT_EQ(fake.posts.size(), 1U);
  EXPECT_EQ(fake.plugin_calls.size(), GetParam().calls_plugin ? 2U : 0U);
}

// The file is there and readable, so a null result shows that it is not used as a fallback when
// there is no session to hold the flag.
TEST_P(FileCacheKind, UnboundSessionGivesNullWithoutAsking) {
  fake.files[GetParam().file] = kOldText;
  EXPECT_EQ(run(GetParam(), false), nullptr);
  EXPECT_TRUE(fake.posts.empty());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FileCacheKind, ::testing::Values(kPluginList, kBusiness),
                         [](const auto& row) { return row.param.calls_plugin ? "PluginList" : "Business"; });

// The flag is false and an answer is waiting, so the cache would refresh if it were reached. The
// trace ending at the plugin call shows that the session was not even read.
TEST(PluginList, RaisingHostPluginStopsBeforeTheCache) {
  TracingHost fake;
  fake.plugin_raises = true;
  fake.traced_session.values["get_product_bay"] = false;
  fake.answer(kCatalogue);
  Host host = fake.bound();
  EXPECT_EQ(call(host, "get_plugin_list", {Get::empty()}), nullptr);
  EXPECT_EQ(fake.trace, std::vector<std::string>{"plugin(false,true)"});
  EXPECT_EQ(fake.traced_session.values["get_product_bay"], false);
}

// The list is warm and no answer is queued, so both forms of the argument must be served from the
// file alone.
TEST(BusinessPlugin, NullInPlaceOfRequestParametersBehavesTheSame) {
  TracingHost fake;
  fake.traced_session.values["get_product_list"] = true;
  fake.files["data/product_list.pl"] = kCatalogueText;
  Host host = fake.bound();
  EXPECT_EQ(call(host, "get_business_plugin", {Json(nullptr)}), kCatalogue);
  EXPECT_EQ(call(host, "get_business_plugin", {Get::empty()}), kCatalogue);
  EXPECT_TRUE(fake.posts.empty());
}

// ---- The tables of operations (one row per case, on the recording host) ----

namespace table {

using cases::Case;
using cases::enveloped;
using cases::Fails;
using cases::J;
using cases::kNoConnection;
using cases::Outcome;
using cases::RecordingHost;

// The payload expected from operations that send nothing but the identity.
const Json kNoFields = enveloped(Json::object());
std::string plugin(const std::string& path) { return kPlugin + path; }

// A warm store catalogue: the session says the file is current.
std::function<void(RecordingHost&)> warm_catalogue(std::string text) {
  // Both parts are needed: with the flag but no file, the operation would ask the cloud. The
  // closure owns its copy of the text, since it runs long after the table has been built.
  return [text = std::move(text)](RecordingHost& fake) {
    fake.session.values["get_product_list"] = true;
    fake.files["data/product_list.pl"] = text;
  };
}

// ---- One plugin's record, by name ----

Case info(const char* name, const std::string& catalogue, Json plugin_name, Json result, Fails fails = Fails::No) {
  // No answers and no posts are given, because the lookup is served from the warm catalogue.
  return {.name = name,
          .op = "get_plugin_info",
          .args = std::vector<Json>{std::move(plugin_name)},
          .setup = warm_catalogue(catalogue),
          .result = std::move(result),
          .fails = fails};
}

// The list is searched in order and the search stops at the first match, so a malformed element
// matters only ahead of it: [{"name":"a","id":2},{"id":1}] gives the record with id 2, while a
// record without a name or a bare text placed first makes the lookup fail. Names are compared with
// their type, so the number 5 does not find "5". A catalogue that could not be fetched gives null,
// but one that is a status object is a failure.
const std::vector<Case> kInfoCases{
    info("FirstOfTwoEqualNames", R"([{"name":"a","id":1},{"name":"a","id":2}])", "a", {{"name", "a"}, {"id", 1}}),
    info("NonAsciiName", kCatalogueText, "Nginx防火墙", {{"name", "Nginx防火墙"}, {"id", "34"}}),
    info("UnknownName", kCatalogueText, "nope", nullptr),
    info("EmptyCatalogue", "[]", "a", nullptr),
    {.name = "CatalogueUnavailable",
     .op = "get_plugin_info",
     .args = std::vector<Json>{"a"},
     .answers = {Fail{}},
     .sent = {{plugin("get_product_list"), kNoFields}},
     .result = nullptr},
    info("NumberNeverEqualsText", R"([{"name":"5","id":1}])", 5, nullptr),
    info("MalformedRecordAfterTheMatchIsNeverSeen", R"([{"name":"a","id":2},{"id":1}])", "a",
         {{"name", "a"}, {"id", 2}}),
    info("RecordWithoutNameBeforeTheMatch", R"([{"id":1},{"name":"a","id":2}])", "a", nullptr, Fails::Answer),
    info("TextElementBeforeTheMatch", R"(["x",{"name":"a","id":2}])", "a", nullptr, Fails::Answer),
    info("CatalogueIsAStatusObject", R"({"status":false,"msg":"x"})", "a", nullptr, Fails::Answer),
};

class PluginInfo : public ::testing::TestWithParam<Case> {};
TEST_P(PluginInfo, Runs) { cases::run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Catalogue, PluginInfo, ::testing::ValuesIn(kInfoCases), cases::case_name);

// ---- Price of a plugin ----

const std::string kResync = "正在同步信息，请重试!";
const Json kPrice = J(R"({"price": [{"cycle": 1, "price": 9.9}], "discount": 0.8})");

// The catalogue did not know the plugin: false with the resync message and
// the error being handled, and the list's flag removed for the next read.
Json resync(const std::string& error) { return status(false, kResync + "error: " + error); }

// Looks only at whether the key is there, not at its value, because the resynchronisation removes
// the key instead of setting it to false.
void list_flag_kept(RecordingHost& fake, const Outcome&) { EXPECT_TRUE(fake.session.contains("get_product_list")); }
void list_flag_gone(RecordingHost& fake, const Outcome&) { EXPECT_FALSE(fake.session.contains("get_product_list")); }

// Every row but the first has the account record where the operation looks
// for it first.
Case price(Case c) {
  // Rows that name no check must leave the flag in place, so a row has to say so when the flag is
  // expected to be gone. An empty object is enough as the account record here.
  c.op = "get_plugin_price";
  if (!c.check) c.check = list_flag_kept;
  return cases::preceded_by(std::move(c), [](RecordingHost& fake) { fake.files["data/userInfo.json"] = "{}"; });
}

// A pid that is not empty is sent as given, even the text "0", with no look at the catalogue; its
// row ends without a flag because none was ever set. An empty or missing pid falls back to
// pluginName, and the id found keeps its type: 12 as a number, "34" as a text. With neither, the
// answer is 参数错误1!, and a found id of 0 or "" gives 参数错误2!. These keep the flag. An unknown name,
// a record without an id or a catalogue that is not a list removes it.
const std::vector<Case> kPriceCases{
    {.name = "NoAccountRecordBeforeAnyParameter",
     .op = "get_plugin_price",
     .setup = warm_catalogue(kCatalogueText),
     .result = status(false, "请先登陆Vardo官网帐号!"),
     .check = list_flag_kept},
    price({.name = "PidTextZeroIsSentWithoutLookup",
           .get = {{"pid", "0"}},
           .answers = {kPrice.dump()},
           .sent = {{plugin("get_product_discount"), enveloped(cases::fields({{"pid", "0"}}))}},
           .result = kPrice,
           .check = list_flag_gone}),
    price({.name = "EmptyPidLooksUpTheName",
           .get = {{"pid", ""}, {"pluginName", "备份"}},
           .setup = warm_catalogue(kCatalogueText),
           .answers = {kPrice.dump()},
           .sent = {{plugin("get_product_discount"), enveloped(cases::fields({{"pid", 12}}))}},
           .result = kPrice}),
    price({.name = "NameOnlyRefreshesAColdCatalogue",
           .get = {{"pluginName", "Nginx防火墙"}},
           .answers = {kCatalogue.dump(), kPrice.dump()},
           .sent = {{plugin("get_product_list"), kNoFields},
                    {plugin("get_product_discount"), enveloped(cases::fields({{"pid", "34"}}))}},
           .result = kPrice}),
    price(
        {.name = "NeitherPidNorName", .setup = warm_catalogue(kCatalogueText), .result = status(false, "参数错误1!")}),
    price({.name = "EmptyPidWithoutName",
           .get = {{"pid", ""}},
           .setup = warm_catalogue(kCatalogueText),
           .result = status(false, "参数错误1!")}),
    price({.name = "RecordIdZero",
           .get = {{"pluginName", "a"}},
           .setup = warm_catalogue(R"([{"name":"a","id":0}])"),
           .result = status(false, "参数错误2!")}),
    price({.name = "RecordIdEmptyText",
           .get = {{"pluginName", "a"}},
           .setup = warm_catalogue(R"([{"name":"a","id":""}])"),
           .result = status(false, "参数错误2!")}),
    price({.name = "UnknownNameResyncs",
           .get = {{"pluginName", "nope"}},
           .setup = warm_catalogue(kCatalogueText),
           .result = resync("plugin 'nope' is not in the catalogue"),
           .check = list_flag_gone}),
    price({.name = "RecordWithoutIdResyncs",
           .get = {{"pluginName", "a"}},
           .setup = warm_catalogue(R"([{"name":"a"}])"),
           .result = resync("the catalogue record has no 'id'"),
           .check = list_flag_gone}),
    price({.name = "StatusObjectCatalogueResyncs",
           .get = {{"pluginName", "a"}},
           .setup = warm_catalogue(R"({"status":false,"msg":"x"})"),
           .result = resync("the store catalogue is not a list"),
           .check = list_flag_gone}),
    price({.name = "CloudDownForThePrice",
           .get = {{"pid", "12"}},
           .setup = warm_catalogue(kCatalogueText),
           .answers = {Fail{}},
           .sent = {{plugin("get_product_discount"), enveloped(cases::fields({{"pid", "12"}}))}},
           .result = nullptr}),
    // The catalogue could not be stored, so its flag was never set: the
    // unconditional removal fails towards the host.
    price({.name = "ResyncWithoutFlagFails",
           .get = {{"pluginName", "备份"}},
           .setup = [](RecordingHost& fake) { fake.failing_writes.insert("data/product_list.pl"); },
           .answers = {kCatalogue.dump()},
           .sent = {{plugin("get_product_list"), kNoFields}},
           .fails = Fails::SessionKey,
           .check = list_flag_gone}),
};

class PluginPrice : public ::testing::TestWithParam<Case> {};
TEST_P(PluginPrice, Runs) { cases::run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Catalogue, PluginPrice, ::testing::ValuesIn(kPriceCases), cases::case_name);

}  // namespace table

// Follows the resynchronisation over two requests: the old catalogue knows only "old", so the
// first call removes the flag, and the second has to fetch the list before it can ask for the
// price.
TEST(PluginPrice, NextCatalogueReadAfterResyncAsksTheCloud) {
  TracingHost fake;
  fake.files["data/userInfo.json"] = "{}";
  fake.traced_session.values["get_product_list"] = true;
  fake.files["data/product_list.pl"] = kOldText;
  Host host = fake.bound();
  // The result is dropped; the call is made for the flag it removes. The answers are queued after
  // it, and the two posts expected at the end leave no room for one from this call.
  call(host, "get_plugin_price", {fake::get_of({{"pluginName", "备份"}})});
  fake.answer(kCatalogue);
  fake.answer(table::kPrice);
  EXPECT_EQ(call(host, "get_plugin_price", {fake::get_of({{"pluginName", "备份"}})}), table::kPrice);
  // The catalogue comes first because the price request needs the id from it, sent as the number
  // 12.
  expect_posts(fake,
               {{kPlugin + "get_product_list", Json::object()}, {kPlugin + "get_product_discount", {{"pid", 12}}}});
}

// ---- Remarks, edition discounts, vouchers and renewal ----

namespace table {

// The two renewal outcomes, told apart by "status", and the purchased list that the cloud gives
// when a finished renewal rebuilds it.
const Json kDone = J(R"({"status": true, "msg": "续费成功"})");
const Json kRefused = J(R"({"status": false, "msg": "抵扣券无效"})");
const Json kOrders = J(R"([{"pid": 12, "endtime": 1800000000}])");

// The purchased list's flag is set before every case; a renewal that is done
// clears it, anything else keeps it.
void bay_flag_kept(RecordingHost& fake, const Outcome&) { EXPECT_TRUE(fake.session.contains("get_product_bay")); }
// A rebuild that succeeds sets the flag again, so it has to be removed afterwards too; the next
// read of the purchased list then asks the cloud once more.
void bay_flag_cleared(RecordingHost& fake, const Outcome&) { EXPECT_FALSE(fake.session.contains("get_product_bay")); }

// The counterpart of kNoFields for operations that send fields of their own.
Json sent_fields(std::initializer_list<std::pair<const char*, Json>> members) {
  return enveloped(cases::fields(members));
}

// A missing pid or code is sent as the number 0, while given ones stay text. What an empty or
// failed answer becomes depends on the operation: the no-connection status for remarks and
// renewals, null for edition discounts, an empty list for vouchers. A renewal answer with content
// must be an object with "status", otherwise the call fails. A true or 1 there leads to a second
// post, for the purchased list, but the result stays the renewal's answer. If the plugin hook
// raises, that second post is not made and the result is the same.
const std::vector<Case> kOpCases{
    {.name = "RemarksPassedOn",
     .op = "get_plugin_remarks",
     .answers = {R"({"list":["a"]})"},
     .sent = {{"https://cloud.test/api/wpanel/get_plugin_remarks", kNoFields}},
     .result = J(R"({"list":["a"]})")},
    {.name = "RemarksEmptyObject",
     .op = "get_plugin_remarks",
     .answers = {"{}"},
     .sent = {{"https://cloud.test/api/wpanel/get_plugin_remarks", kNoFields}},
     .result = status(false, kNoConnection)},
    {.name = "DiscountByPassedOn",
     .op = "get_product_discount_by",
     .answers = {R"([{"cycle":12}])"},
     .sent = {{"https://cloud.test/api/invite/get_product_discount_by", kNoFields}},
     .result = J(R"([{"cycle":12}])")},
    {.name = "DiscountByCloudDown",
     .op = "get_product_discount_by",
     .answers = {Fail{}},
     .sent = {{"https://cloud.test/api/invite/get_product_discount_by", kNoFields}},
     .result = nullptr},
    {.name = "VouchersWithoutPid",
     .op = "get_voucher_plugin",
     .answers = {Fail{}},
     .sent = {{plugin("get_voucher"), sent_fields({{"pid", 0}, {"status", "0"}})}},
     .result = Json::array()},
    {.name = "VouchersEmptyAnswerIsAnEmptyList",
     .op = "get_voucher_plugin",
     .get = {{"pid", "12"}},
     .answers = {"{}"},
     .sent = {{plugin("get_voucher"), sent_fields({{"pid", "12"}, {"status", "0"}})}},
     .result = Json::array()},
    {.name = "VouchersPassedOn",
     .op = "get_voucher_plugin",
     .get = {{"pid", "12"}},
     .answers = {R"([{"code":"V1"}])"},
     .sent = {{plugin("get_voucher"), sent_fields({{"pid", "12"}, {"status", "0"}})}},
     .result = J(R"([{"code":"V1"}])")},
    {.name = "RenewRefusedLeavesTheFlag",
     .op = "create_order_voucher_plugin",
     .get = {{"pid", "12"}, {"code", "V1"}},
     .answers = {kRefused.dump()},
     .sent = {{plugin("create_order_voucher"), sent_fields({{"pid", "12"}, {"code", "V1"}})}},
     .result = kRefused},
    {.name = "RenewWithoutParametersCloudDown",
     .op = "create_order_voucher_plugin",
     .answers = {Fail{}},
     .sent = {{plugin("create_order_voucher"), sent_fields({{"pid", 0}, {"code", 0}})}},
     .result = status(false, kNoConnection)},
    {.name = "RenewAnswerWithoutStatus",
     .op = "create_order_voucher_plugin",
     .get = {{"pid", "12"}},
     .answers = {R"({"msg":"x"})"},
     .sent = {{plugin("create_order_voucher"), sent_fields({{"pid", "12"}, {"code", 0}})}},
     .fails = Fails::Answer},
    {.name = "RenewAnswerIsAList",
     .op = "create_order_voucher_plugin",
     .get = {{"pid", "12"}},
     .answers = {"[1]"},
     .sent = {{plugin("create_order_voucher"), sent_fields({{"pid", "12"}, {"code", 0}})}},
     .fails = Fails::Answer},
    {.name = "RenewDoneRebuildsThenClearsTheFlag",
     .op = "create_order_voucher_plugin",
     .get = {{"pid", "12"}, {"code", "V1"}},
     .answers = {kDone.dump(), kOrders.dump()},
     .sent = {{plugin("create_order_voucher"), sent_fields({{"pid", "12"}, {"code", "V1"}})},
              {plugin("get_order_list_byuser"), kNoFields}},
     .result = kDone,
     .check = bay_flag_cleared},
    {.name = "RenewStatusOneCountsAsDone",
     .op = "create_order_voucher_plugin",
     .get = {{"pid", "12"}, {"code", "V1"}},
     .answers = {R"({"status":1})", kOrders.dump()},
     .sent = {{plugin("create_order_voucher"), sent_fields({{"pid", "12"}, {"code", "V1"}})},
              {plugin("get_order_list_byuser"), kNoFields}},
     .result = {{"status", 1}},
     .check = bay_flag_cleared},
    {.name = "RenewalStatusDone",
     .op = "get_re_order_status_plugin",
     .get = {{"pid", "12"}},
     .answers = {kDone.dump(), kOrders.dump()},
     .sent = {{plugin("get_re_order_status"), sent_fields({{"pid", "12"}})},
              {plugin("get_order_list_byuser"), kNoFields}},
     .result = kDone,
     .check = bay_flag_cleared},
    // The rebuild failed before setting the flag again: nothing left to remove.
    {.name = "RenewalStatusDoneWithFlagGoneAfterRebuild",
     .op = "get_re_order_status_plugin",
     .get = {{"pid", "12"}},
     .setup = [](RecordingHost& fake) { fake.plugin_raises = true; },
     .answers = {kDone.dump()},
     .sent = {{plugin("get_re_order_status"), sent_fields({{"pid", "12"}})}},
     .result = kDone,
     .check = bay_flag_cleared},
    {.name = "RenewalStatusPending",
     .op = "get_re_order_status_plugin",
     .answers = {kRefused.dump()},
     .sent = {{plugin("get_re_order_status"), sent_fields({{"pid", 0}})}},
     .result = kRefused},
    {.name = "RenewalStatusCloudDown",
     .op = "get_re_order_status_plugin",
     .get = {{"pid", "12"}},
     .answers = {"null"},
     .sent = {{plugin("get_re_order_status"), sent_fields({{"pid", "12"}})}},
     .result = status(false, kNoConnection)},
};

class CatalogueOperation : public ::testing::TestWithParam<Case> {};
TEST_P(CatalogueOperation, Runs) {
  // Setting the flag beforehand gives both checks their meaning: without it, "cleared" could pass
  // on a session that never had one. GetParam() is const, so the default check is put on a copy.
  Case c = cases::preceded_by(GetParam(), [](RecordingHost& fake) { fake.session.values["get_product_bay"] = true; });
  // Only a finished renewal may touch the flag, so its rows name bay_flag_cleared and the others
  // rely on this default.
  if (!c.check) c.check = bay_flag_kept;
  cases::run(c);
}
INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueOperation, ::testing::ValuesIn(kOpCases), cases::case_name);

}  // namespace table

// Here the session starts without the flag, so any flag present during the call comes from the
// rebuild itself, and it must be gone at the end while the rebuilt file stays.
TEST(CatalogueOperation, RenewalRebuildWritesTheListBeforeClearingTheFlag) {
  TracingHost fake;
  // Answers are used in the order they are queued: the renewal's first, then the list for the
  // rebuild.
  fake.answer(table::kDone);
  fake.answer(table::kOrders);
  Host host = fake.bound();
  call(host, "create_order_voucher_plugin", {fake::get_of({{"pid", "12"}, {"code", "V1"}})});
  // The stored text is compared byte for byte, which shows that the rebuild got as far as its
  // write and did not merely ask the cloud.
  EXPECT_EQ(fake.files["data/product_bay.pl"], R"([{"pid": 12, "endtime": 1800000000}])");
  EXPECT_FALSE(fake.traced_session.contains("get_product_bay"));
}

// Takes no arguments and needs neither a login nor an answer; the check on the posts shows that
// the null is not the result of a failed request.
TEST(CatalogueOperation, AdListIsAlwaysNull) {
  FakeHost fake;
  Host host = fake.host();
  EXPECT_EQ(call(host, "get_ad_list", {}), nullptr);
  EXPECT_TRUE(fake.posts.empty());
}

}  // namespace
}  // namespace vardo
