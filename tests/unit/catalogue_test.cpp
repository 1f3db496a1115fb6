// The plugin catalogue against the fake host: the two session-flagged file
// caches (order of the steps they take), the lookup by name, prices with the
// catalogue resynchronisation, and renewal by voucher.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <tuple>
#include <vector>

#include "fake_host.hpp"

namespace vardo {
namespace {

using fake::Answer;
using fake::Fail;
using fake::FakeHost;
using fake::FakeSession;
using fake::status;

const std::string kPlugin = "https://cloud.test/api/Plugin/";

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
  std::vector<std::string> trace;
  TracingSession traced_session;
  std::optional<std::string> stored_instead;  // a disk that keeps other text than written

  TracingHost() {
    traced_session.trace = &trace;
    login({{"uid", 7}, {"access_key", "KEY-never-shown"}, {"serverid", "sid"}});
  }
  Host bound(bool with_session = true) {
    Host h = host();
    h.session = with_session ? &traced_session : nullptr;
    return h;
  }
  bool exists(const std::string& path) override {
    if (is_cache(path)) trace.push_back("exists " + path);
    return FakeHost::exists(path);
  }
  std::optional<std::string> readFile(const std::string& path) override {
    if (is_cache(path)) trace.push_back("read " + path);
    return FakeHost::readFile(path);
  }
  void writeFile(const std::string& path, const std::string& text) override {
    trace.push_back("write " + path);
    FakeHost::writeFile(path, stored_instead.value_or(text));
  }
  std::string httpPost(const std::string& url, const Json& data) override {
    trace.push_back("post " + url);
    return FakeHost::httpPost(url, data);
  }
  Json get_plugin_list(bool construct_arg, bool arg) override {
    trace.push_back("plugin(" + std::string(construct_arg ? "true" : "false") + "," + (arg ? "true" : "false") + ")");
    return FakeHost::get_plugin_list(construct_arg, arg);
  }

 private:
  static bool is_cache(const std::string& path) { return path.rfind("data/product", 0) == 0; }
};

// ---- The two file caches ----

struct CacheKind {
  std::string op;
  std::string file;
  std::string flag;
  std::string cloud_path;
  bool calls_plugin;
};

void PrintTo(const CacheKind& kind, std::ostream* out) { *out << kind.op; }

const CacheKind kPluginList{"get_plugin_list", "data/product_bay.pl", "get_product_bay", "get_order_list_byuser", true};
const CacheKind kBusiness{"get_business_plugin", "data/product_list.pl", "get_product_list", "get_product_list", false};

const Json kCatalogue = Json::parse(R"([{"name": "备份", "id": 12}, {"name": "Nginx防火墙", "id": "34"}])");
// Byte for byte what the cache file must hold: one line, ASCII only.
const std::string kCatalogueText =
    R"([{"name": "\u5907\u4efd", "id": 12}, {"name": "Nginx\u9632\u706b\u5899", "id": "34"}])";
const std::string kOldText = R"([{"id":1,"name":"old"}])";
const Json kOld = Json::parse(kOldText);

struct CacheCase {
  std::string name;
  std::optional<Json> flag;         // session value before; nullopt: absent
  std::optional<std::string> file;  // file content before; nullopt: absent
  std::optional<Answer> answer;     // the cloud's answer, when one is asked for
  std::vector<std::string> steps;   // flag exists post write set read
  Json result;
  std::optional<std::string> file_after;
  std::optional<Json> flag_after;
  bool unreadable = false;
  bool write_fails = false;
};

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
  TracingHost fake;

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
  Json run(const CacheKind& kind, bool with_session = true) {
    Host host = fake.bound(with_session);
    return call(host, kind.op, {Get::empty()});
  }
};

class FileCache : public ::testing::TestWithParam<std::tuple<CacheKind, CacheCase>>, protected CacheRunner {
 protected:
  const CacheKind& kind() const { return std::get<0>(GetParam()); }
  Json run(bool with_session = true) { return CacheRunner::run(kind(), with_session); }
};

TEST_P(FileCache, Case) {
  const CacheCase& c = std::get<1>(GetParam());
  if (c.flag) fake.traced_session.values[kind().flag] = *c.flag;
  if (c.file) fake.files[kind().file] = *c.file;
  if (c.unreadable) fake.unreadable.insert(kind().file);
  if (c.write_fails) fake.failing_writes.insert(kind().file);
  if (c.answer) fake.answers.push_back(*c.answer);

  EXPECT_EQ(run(), c.result);
  if (c.write_fails) {
    EXPECT_EQ(fake.printed, std::vector<std::string>{"error: disk full: " + kind().file}) << "the cause is reported";
  }

  EXPECT_EQ(fake.trace, expand(kind(), c.steps));
  for (const auto& post : fake.posts) EXPECT_EQ(post.data.dump(), with_envelope(Json::object()).dump());
  auto file = fake.files.find(kind().file);
  if (c.file_after) {
    ASSERT_NE(file, fake.files.end());
    EXPECT_EQ(file->second, *c.file_after);
  } else {
    EXPECT_EQ(file, fake.files.end());
  }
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
                           return std::string(std::get<0>(row.param).calls_plugin ? "PluginList_" : "Business_") +
                                  std::get<1>(row.param).name;
                         });

class FileCacheKind : public ::testing::TestWithParam<CacheKind>, protected CacheRunner {};

TEST_P(FileCacheKind, ReturnsTheFileAsReadBackNotTheAnswer) {
  fake.stored_instead = R"(["as stored"])";
  fake.answer(kCatalogue);
  EXPECT_EQ(run(GetParam()), Json::parse(R"(["as stored"])"));
}

TEST_P(FileCacheKind, SecondCallOfTheSessionAsksNoCloud) {
  fake.answer(kCatalogue);
  EXPECT_EQ(run(GetParam()), kCatalogue);
  EXPECT_EQ(run(GetParam()), kCatalogue);
  EXPECT_EQ(fake.posts.size(), 1U);
  EXPECT_EQ(fake.plugin_calls.size(), GetParam().calls_plugin ? 2U : 0U);
}

TEST_P(FileCacheKind, UnboundSessionGivesNullWithoutAsking) {
  fake.files[GetParam().file] = kOldText;
  EXPECT_EQ(run(GetParam(), false), nullptr);
  EXPECT_TRUE(fake.posts.empty());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FileCacheKind, ::testing::Values(kPluginList, kBusiness),
                         [](const auto& row) { return row.param.calls_plugin ? "PluginList" : "Business"; });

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

TEST(BusinessPlugin, NullInPlaceOfRequestParametersBehavesTheSame) {
  TracingHost fake;
  fake.traced_session.values["get_product_list"] = true;
  fake.files["data/product_list.pl"] = kCatalogueText;
  Host host = fake.bound();
  EXPECT_EQ(call(host, "get_business_plugin", {Json(nullptr)}), kCatalogue);
  EXPECT_EQ(call(host, "get_business_plugin", {Get::empty()}), kCatalogue);
  EXPECT_TRUE(fake.posts.empty());
}

// ---- One plugin's record, by name ----

struct InfoCase {
  std::string name;
  std::optional<std::string> catalogue;  // warm cache file; nullopt: no file and the cloud is down
  Json plugin_name;
  Json result;
  bool throws = false;
};

void PrintTo(const InfoCase& row, std::ostream* out) { *out << row.name; }

// One row per case reads better than one field per line.
// clang-format off
const std::vector<InfoCase> kInfoCases{
    {"FirstOfTwoEqualNames", R"([{"name":"a","id":1},{"name":"a","id":2}])", "a", {{"name", "a"}, {"id", 1}}},
    {"NonAsciiName", kCatalogueText, "Nginx防火墙", {{"name", "Nginx防火墙"}, {"id", "34"}}},
    {"UnknownName", kCatalogueText, "nope", nullptr},
    {"EmptyCatalogue", "[]", "a", nullptr},
    {"CatalogueUnavailable", {}, "a", nullptr},
    {"NumberNeverEqualsText", R"([{"name":"5","id":1}])", 5, nullptr},
    {"MalformedRecordAfterTheMatchIsNeverSeen", R"([{"name":"a","id":2},{"id":1}])", "a", {{"name", "a"}, {"id", 2}}},
    {"RecordWithoutNameBeforeTheMatch", R"([{"id":1},{"name":"a","id":2}])", "a", nullptr, true},
    {"TextElementBeforeTheMatch", R"(["x",{"name":"a","id":2}])", "a", nullptr, true},
    {"CatalogueIsAStatusObject", R"({"status":false,"msg":"x"})", "a", nullptr, true},
};
// clang-format on

class PluginInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(PluginInfo, Case) {
  const InfoCase& c = GetParam();
  TracingHost fake;
  if (c.catalogue) {
    fake.traced_session.values["get_product_list"] = true;
    fake.files["data/product_list.pl"] = *c.catalogue;
  }
  Host host = fake.bound();
  if (c.throws) {
    EXPECT_THROW(call(host, "get_plugin_info", {c.plugin_name}), ModuleError);
  } else {
    EXPECT_EQ(call(host, "get_plugin_info", {c.plugin_name}), c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PluginInfo, ::testing::ValuesIn(kInfoCases),
                         [](const auto& row) { return row.param.name; });

// ---- Price of a plugin ----

const std::string kResync = "正在同步信息，请重试!";
const Json kPrice = Json::parse(R"({"price": [{"cycle": 1, "price": 9.9}], "discount": 0.8})");

struct PriceCase {
  std::string name;
  std::map<std::string, std::string> params;
  std::optional<std::string> catalogue;  // warm product-list cache; nullopt: cold, no file
  std::vector<Answer> answers;
  std::vector<Expected> posts;
  Json result;  // the expected result (ignored for resync and throws)
  bool list_flag_after = true;
  bool resync = false;  // (false, resync message + the error being handled)
  bool throws = false;
  bool account = true;
  bool write_fails = false;
};

void PrintTo(const PriceCase& row, std::ostream* out) { *out << row.name; }

// One row per case reads better than one field per line.
// clang-format off
const std::vector<PriceCase> kPriceCases{
    {"NoAccountRecordBeforeAnyParameter", {}, kCatalogueText, {}, {}, status(false, "请先登陆Vardo官网帐号!"), true, false,
     false, false},
    {"PidTextZeroIsSentWithoutLookup", {{"pid", "0"}}, {}, {kPrice.dump()},
     {{kPlugin + "get_product_discount", {{"pid", "0"}}}}, kPrice, false},
    {"EmptyPidLooksUpTheName", {{"pid", ""}, {"pluginName", "备份"}}, kCatalogueText, {kPrice.dump()},
     {{kPlugin + "get_product_discount", {{"pid", 12}}}}, kPrice},
    {"NameOnlyRefreshesAColdCatalogue", {{"pluginName", "Nginx防火墙"}}, {}, {kCatalogue.dump(), kPrice.dump()},
     {{kPlugin + "get_product_list", Json::object()}, {kPlugin + "get_product_discount", {{"pid", "34"}}}}, kPrice},
    {"NeitherPidNorName", {}, kCatalogueText, {}, {}, status(false, "参数错误1!")},
    {"EmptyPidWithoutName", {{"pid", ""}}, kCatalogueText, {}, {}, status(false, "参数错误1!")},
    {"RecordIdZero", {{"pluginName", "a"}}, R"([{"name":"a","id":0}])", {}, {}, status(false, "参数错误2!")},
    {"RecordIdEmptyText", {{"pluginName", "a"}}, R"([{"name":"a","id":""}])", {}, {}, status(false, "参数错误2!")},
    {"UnknownNameResyncs", {{"pluginName", "nope"}}, kCatalogueText, {}, {}, nullptr, false, true},
    {"RecordWithoutIdResyncs", {{"pluginName", "a"}}, R"([{"name":"a"}])", {}, {}, nullptr, false, true},
    {"StatusObjectCatalogueResyncs", {{"pluginName", "a"}}, R"({"status":false,"msg":"x"})", {}, {}, nullptr, false,
     true},
    {"CloudDownForThePrice", {{"pid", "12"}}, kCatalogueText, {Fail{}},
     {{kPlugin + "get_product_discount", {{"pid", "12"}}}}, nullptr},
    // The catalogue could not be stored, so its flag was never set: the
    // unconditional removal fails towards the host.
    {"ResyncWithoutFlagFails", {{"pluginName", "备份"}}, {}, {kCatalogue.dump()},
     {{kPlugin + "get_product_list", Json::object()}}, nullptr, false, false, true, true, true},
};
// clang-format on

class PluginPrice : public ::testing::TestWithParam<PriceCase> {};

TEST_P(PluginPrice, Case) {
  const PriceCase& c = GetParam();
  TracingHost fake;
  if (c.account) fake.files["data/userInfo.json"] = "{}";
  if (c.catalogue) {
    fake.traced_session.values["get_product_list"] = true;
    fake.files["data/product_list.pl"] = *c.catalogue;
  }
  if (c.write_fails) fake.failing_writes.insert("data/product_list.pl");
  for (const auto& answer : c.answers) fake.answers.push_back(answer);
  Get get = Get::empty();
  for (const auto& [name, value] : c.params) get.set(name, value);
  Host host = fake.bound();

  if (c.throws) {
    EXPECT_THROW(call(host, "get_plugin_price", {get}), SessionKeyError);
  } else {
    Json result = call(host, "get_plugin_price", {get});
    if (c.resync) {
      ASSERT_TRUE(result.is_object());
      EXPECT_EQ(result["status"], false);
      // The fake describes the error being handled only inside the handler.
      EXPECT_EQ(result["msg"].get<std::string>().rfind(kResync + "error: ", 0), 0U) << result.dump();
    } else {
      EXPECT_EQ(result, c.result);
    }
  }
  expect_posts(fake, c.posts);
  EXPECT_EQ(fake.traced_session.contains("get_product_list"), c.list_flag_after);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PluginPrice, ::testing::ValuesIn(kPriceCases),
                         [](const auto& row) { return row.param.name; });

TEST(PluginPrice, NextCatalogueReadAfterResyncAsksTheCloud) {
  TracingHost fake;
  fake.files["data/userInfo.json"] = "{}";
  fake.traced_session.values["get_product_list"] = true;
  fake.files["data/product_list.pl"] = kOldText;
  Host host = fake.bound();
  call(host, "get_plugin_price", {fake::get_of({{"pluginName", "备份"}})});
  fake.answer(kCatalogue);
  fake.answer(kPrice);
  EXPECT_EQ(call(host, "get_plugin_price", {fake::get_of({{"pluginName", "备份"}})}), kPrice);
  expect_posts(fake,
               {{kPlugin + "get_product_list", Json::object()}, {kPlugin + "get_product_discount", {{"pid", 12}}}});
}

// ---- Remarks, edition discounts, vouchers and renewal ----

struct OpCase {
  std::string name;
  std::string op;
  std::map<std::string, std::string> params;
  std::vector<Answer> answers;
  std::vector<Expected> posts;
  Json result;
  bool bay_flag_after = true;  // the flag is set before every case
  bool throws = false;
  bool plugin_raises = false;
};

const Json kDone = Json::parse(R"({"status": true, "msg": "续费成功"})");
const Json kRefused = Json::parse(R"({"status": false, "msg": "抵扣券无效"})");
const Json kOrders = Json::parse(R"([{"pid": 12, "endtime": 1800000000}])");
const std::string kLost = "连接服务器失败!";

void PrintTo(const OpCase& row, std::ostream* out) { *out << row.name; }

// One row per case reads better than one field per line.
// clang-format off
const std::vector<OpCase> kOpCases{
    {"RemarksPassedOn", "get_plugin_remarks", {}, {R"({"list":["a"]})"},
     {{"https://cloud.test/api/wpanel/get_plugin_remarks", Json::object()}}, Json::parse(R"({"list":["a"]})")},
    {"RemarksEmptyObject", "get_plugin_remarks", {}, {"{}"},
     {{"https://cloud.test/api/wpanel/get_plugin_remarks", Json::object()}}, status(false, kLost)},
    {"DiscountByPassedOn", "get_product_discount_by", {}, {R"([{"cycle":12}])"},
     {{"https://cloud.test/api/invite/get_product_discount_by", Json::object()}}, Json::parse(R"([{"cycle":12}])")},
    {"DiscountByCloudDown", "get_product_discount_by", {}, {Fail{}},
     {{"https://cloud.test/api/invite/get_product_discount_by", Json::object()}}, nullptr},
    {"VouchersWithoutPid", "get_voucher_plugin", {}, {Fail{}},
     {{kPlugin + "get_voucher", {{"pid", 0}, {"status", "0"}}}}, Json::array()},
    {"VouchersEmptyAnswerIsAnEmptyList", "get_voucher_plugin", {{"pid", "12"}}, {"{}"},
     {{kPlugin + "get_voucher", {{"pid", "12"}, {"status", "0"}}}}, Json::array()},
    {"VouchersPassedOn", "get_voucher_plugin", {{"pid", "12"}}, {R"([{"code":"V1"}])"},
     {{kPlugin + "get_voucher", {{"pid", "12"}, {"status", "0"}}}}, Json::parse(R"([{"code":"V1"}])")},
    {"RenewRefusedLeavesTheFlag", "create_order_voucher_plugin", {{"pid", "12"}, {"code", "V1"}}, {kRefused.dump()},
     {{kPlugin + "create_order_voucher", {{"pid", "12"}, {"code", "V1"}}}}, kRefused},
    {"RenewWithoutParametersCloudDown", "create_order_voucher_plugin", {}, {Fail{}},
     {{kPlugin + "create_order_voucher", {{"pid", 0}, {"code", 0}}}}, status(false, kLost)},
    {"RenewAnswerWithoutStatus", "create_order_voucher_plugin", {{"pid", "12"}}, {R"({"msg":"x"})"},
     {{kPlugin + "create_order_voucher", {{"pid", "12"}, {"code", 0}}}}, nullptr, true, true},
    {"RenewAnswerIsAList", "create_order_voucher_plugin", {{"pid", "12"}}, {"[1]"},
     {{kPlugin + "create_order_voucher", {{"pid", "12"}, {"code", 0}}}}, nullptr, true, true},
    {"RenewDoneRebuildsThenClearsTheFlag", "create_order_voucher_plugin", {{"pid", "12"}, {"code", "V1"}},
     {kDone.dump(), kOrders.dump()},
     {{kPlugin + "create_order_voucher", {{"pid", "12"}, {"code", "V1"}}},
      {kPlugin + "get_order_list_byuser", Json::object()}},
     kDone, false},
    {"RenewStatusOneCountsAsDone", "create_order_voucher_plugin", {{"pid", "12"}, {"code", "V1"}},
     {R"({"status":1})", kOrders.dump()},
     {{kPlugin + "create_order_voucher", {{"pid", "12"}, {"code", "V1"}}},
      {kPlugin + "get_order_list_byuser", Json::object()}},
     {{"status", 1}}, false},
    {"RenewalStatusDone", "get_re_order_status_plugin", {{"pid", "12"}}, {kDone.dump(), kOrders.dump()},
     {{kPlugin + "get_re_order_status", {{"pid", "12"}}}, {kPlugin + "get_order_list_byuser", Json::object()}}, kDone,
     false},
    // The rebuild failed before setting the flag again: nothing left to remove.
    {"RenewalStatusDoneWithFlagGoneAfterRebuild", "get_re_order_status_plugin", {{"pid", "12"}}, {kDone.dump()},
     {{kPlugin + "get_re_order_status", {{"pid", "12"}}}}, kDone, false, false, true},
    {"RenewalStatusPending", "get_re_order_status_plugin", {}, {kRefused.dump()},
     {{kPlugin + "get_re_order_status", {{"pid", 0}}}}, kRefused},
    {"RenewalStatusCloudDown", "get_re_order_status_plugin", {{"pid", "12"}}, {"null"},
     {{kPlugin + "get_re_order_status", {{"pid", "12"}}}}, status(false, kLost)},
};
// clang-format on

class CatalogueOperation : public ::testing::TestWithParam<OpCase> {};

TEST_P(CatalogueOperation, Case) {
  const OpCase& c = GetParam();
  TracingHost fake;
  fake.plugin_raises = c.plugin_raises;
  fake.traced_session.values["get_product_bay"] = true;
  for (const auto& answer : c.answers) fake.answers.push_back(answer);
  Get get = Get::empty();
  for (const auto& [name, value] : c.params) get.set(name, value);
  Host host = fake.bound();

  if (c.throws) {
    EXPECT_THROW(call(host, c.op, {get}), ModuleError);
  } else {
    EXPECT_EQ(call(host, c.op, {get}), c.result);
  }
  expect_posts(fake, c.posts);
  EXPECT_EQ(fake.traced_session.contains("get_product_bay"), c.bay_flag_after);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueOperation, ::testing::ValuesIn(kOpCases),
                         [](const auto& row) { return row.param.name; });

TEST(CatalogueOperation, RenewalRebuildWritesTheListBeforeClearingTheFlag) {
  TracingHost fake;
  fake.answer(kDone);
  fake.answer(kOrders);
  Host host = fake.bound();
  call(host, "create_order_voucher_plugin", {fake::get_of({{"pid", "12"}, {"code", "V1"}})});
  EXPECT_EQ(fake.files["data/product_bay.pl"], R"([{"pid": 12, "endtime": 1800000000}])");
  EXPECT_FALSE(fake.traced_session.contains("get_product_bay"));
}

TEST(CatalogueOperation, AdListIsAlwaysNull) {
  FakeHost fake;
  Host host = fake.host();
  EXPECT_EQ(call(host, "get_ad_list", {}), nullptr);
  EXPECT_TRUE(fake.posts.empty());
}

}  // namespace
}  // namespace vardo
