// Orders and payment against the recording host: edition orders, plugin
// orders at the home site, the payment code, payment status with its refresh,
// and the order status queries.
#include "operation_cases.hpp"
#include "text_lines.hpp"

namespace vardo::cases {
namespace {

std::string plugin(const std::string& path) { return kApi + "Plugin/" + path; }
std::string invite(const std::string& path) { return kApi + "invite/" + path; }

const char* const kIgnoreFile = "data/ignore_coupon_time.pl";
const char* const kBayFile = "data/product_bay.pl";
const char* const kHomeFailed = "连接官网失败，请检查网络状况!";
// With nobody logged in, this answer takes the place of the account record and the request is
// still sent. Its members therefore open the expected body, as status, msg, pid, cycle, renew, and
// their order matters because run() compares the dumped text.
const Json kNotLoggedIn = fields({{"status", false}, {"msg", "请先登录Vardo官网用户"}});

void config_reads(RecordingHost& fake, std::size_t expected) {
  // Comparing the whole list checks the number of reads and also that no other setting was read.
  // An expected count of 0 gives an empty list.
  EXPECT_EQ(fake.config_reads, std::vector<std::string>(expected, "home"));
}

using test_support::lines_of;

// ---- Order creation ----

const std::string kNewOrder = kHome + "/api/Pluginother/create_order";
// Used when `type` is exactly "1". Those orders carry an extra renew field, and the home address
// is read from the configuration twice instead of once.
const std::string kRenewOrder = kHome + "/api/Pluginother/renew_order";

// Builds a row in which only `type` varies. The expected body has no renew field and the home
// address is read once, which together mark the order as new. The type is compared as text, so
// "01", "1.0", " 1" and the empty text all end up here.
Case new_order_for_type(const char* name, const char* type) {
  // Designated initialisers have to follow the member order of Case; a member left out keeps its
  // default, here a logged-in user with session and cache bound.
  return {.name = name,
          .op = "create_plugin_other_order",
          .get = {{"pid", "5"}, {"cycle", "12"}, {"type", type}},
          .answers = {R"({"status": true, "oid": 77})"},
          .sent = {{kNewOrder, completed(record(), fields({{"pid", "5"}, {"cycle", "12"}}))}},
          .result = J(R"({"status": true, "oid": 77})"),
          .check = [](RecordingHost& fake, const Outcome&) { config_reads(fake, 1); }};
}

// Two body layouts meet in this table. Cloud orders send their own fields first and the envelope
// after them; plugin orders start from the account record and add pid and cycle. A default
// replaces only an absent parameter: an empty cycle is sent as it is. For cloud orders an empty
// object or a failed post gives null, whereas plugin orders raise an error when the post fails or
// the answer is not JSON.
const std::vector<Case> kOrderCreation{
    {.name = "EditionOrderSendsCycle",
     .op = "create_order",
     .get = {{"cycle", "12"}},
     .answers = {R"({"status": true, "msg": "ok"})"},
     .sent = {{invite("create_order"), enveloped(fields({{"cycle", "12"}}))}},
     .result = J(R"({"status": true, "msg": "ok"})")},
    {.name = "EditionOrderCycleDefaultsToTextOne",
     .op = "create_order",
     .answers = {"[1]"},
     .sent = {{invite("create_order"), enveloped(fields({{"cycle", "1"}}))}},
     .result = J("[1]")},
    {.name = "EditionOrderEmptyCycleIsSentUnchanged",
     .op = "create_order",
     .get = {{"cycle", ""}},
     .answers = {fake::Fail{}},
     .sent = {{invite("create_order"), enveloped(fields({{"cycle", ""}}))}},
     .result = nullptr},
    {.name = "VoucherOrderCodeDefaultsToTextOne",
     .op = "create_order_voucher",
     .logged_in = false,
     .answers = {"{}"},
     .sent = {{invite("create_order_voucher"), anonymous(fields({{"code", "1"}}))}},
     .result = nullptr},
    {.name = "VoucherOrderSendsCode",
     .op = "create_order_voucher",
     .get = {{"code", "V-9"}},
     .answers = {R"({"status": false, "msg": "券已使用"})"},
     .sent = {{invite("create_order_voucher"), enveloped(fields({{"code", "V-9"}}))}},
     .result = J(R"({"status": false, "msg": "券已使用"})")},

    {.name = "PluginOrderWithoutPidSendsNothing",
     .op = "create_plugin_other_order",
     .get = {{"cycle", "1"}, {"type", "1"}},
     .result = fake::status(false, "参数错误!"),
     .check = [](RecordingHost& fake, const Outcome&) { config_reads(fake, 0); }},
    {.name = "PluginOrderWithoutCycleSendsNothing",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}},
     .setup =
         [](RecordingHost& fake) {
           // This record has no serverid on purpose. Reading it would add the identifier and write
           // the file, so the empty write list shows that the parameters are checked before the
           // record is touched.
           fake.login(fields({{"uid", 1}, {"access_key", "k"}}));
         },
     .result = fake::status(false, "参数错误!"),
     .check = [](RecordingHost& fake,
                 const Outcome&) { EXPECT_TRUE(fake.writes.empty()) << "the account record is not touched"; }},
    new_order_for_type("PluginOrderTypeZeroIsNew", "0"),
    new_order_for_type("PluginOrderEmptyTypeIsNew", ""),
    new_order_for_type("PluginOrderTypeIsTextNotNumber01", "01"),
    new_order_for_type("PluginOrderTypeIsTextNotNumber1_0", "1.0"),
    new_order_for_type("PluginOrderTypeIsNotTrimmed", " 1"),
    {.name = "PluginRenewalReadsHomeAfresh",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "12"}, {"type", "1"}},
     .answers = {R"({"status": true})"},
     .sent = {{kRenewOrder, completed(record(), fields({{"pid", "5"}, {"cycle", "12"}, {"renew", 1}}))}},
     .result = J(R"({"status": true})"),
     .check = [](RecordingHost& fake, const Outcome&) { config_reads(fake, 2); }},
    // The record is read (and given its identifier) before `type` is.
    {.name = "PluginOrderWithoutTypeFailsUnsent",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "12"}},
     .setup =
         [](RecordingHost& fake) {
           // Again a record without serverid, but here pid and cycle are present, so the operation
           // gets as far as the record. The stored file has gained the identifier by the time the
           // missing type raises the error, though nothing is sent.
           fake.login({{"uid", 1001}, {"access_key", kKey}});
         },
     .fails = Fails::Missing,
     .check = [](RecordingHost& fake,
                 const Outcome&) { EXPECT_EQ(loads(fake.files[fake.user_path()]).value("serverid", ""), kSid); }},
    {.name = "PluginOrderNotLoggedInStillSends",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "3"}, {"type", "1"}},
     .logged_in = false,
     .answers = {"[1, 2]"},
     .sent = {{kRenewOrder, completed(kNotLoggedIn, fields({{"pid", "5"}, {"cycle", "3"}, {"renew", 1}}))}},
     .result = J("[1, 2]")},
    {.name = "PluginOrderReplacesRecordKeysInPlace",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "12"}, {"type", "2"}},
     .setup =
         [](RecordingHost& fake) {
           // The record already holds cycle and pid. The request values replace them where they
           // stand, so the number 9 becomes the text "12" in first place and "old" becomes "5" in
           // third, instead of both moving to the end.
           fake.login(J(R"({"cycle": 9, "uid": 1, "pid": "old", "access_key": "k", "serverid": "s"})"));
         },
     .answers = {"7"},
     .sent = {{kNewOrder, J(R"({"cycle": "12", "uid": 1, "pid": "5", "access_key": "k", "serverid": "s"})")}},
     .result = 7},
    {.name = "PluginOrderHtmlAnswerRaisesPanelError",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "12"}, {"type", "0"}},
     .answers = {"<html>502 Bad Gateway</html>"},
     .sent = {{kNewOrder, completed(record(), fields({{"pid", "5"}, {"cycle", "12"}}))}},
     .fails = Fails::Panel,
     .check =
         [](RecordingHost&, const Outcome& out) {
           // The error text has three parts, each on its own line: the address, the answer as
           // received, and the notice for the user. With an empty body the middle part is empty,
           // which leaves two line breaks in a row.
           EXPECT_EQ(out.message, kNewOrder + "\n<html>502 Bad Gateway</html>\n" + kHomeFailed);
         }},
    {.name = "PluginOrderEmptyBodyRaisesPanelError",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "12"}, {"type", "1"}},
     .answers = {""},
     .sent = {{kRenewOrder, completed(record(), fields({{"pid", "5"}, {"cycle", "12"}, {"renew", 1}}))}},
     .fails = Fails::Panel,
     .check = [](RecordingHost&, const Outcome& out) { EXPECT_EQ(out.message, kRenewOrder + "\n\n" + kHomeFailed); }},
    {.name = "PluginOrderFailedPostNamesTheFailure",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "12"}, {"type", "0"}},
     .answers = {fake::Fail{"connection refused"}},
     .sent = {{kNewOrder, completed(record(), fields({{"pid", "5"}, {"cycle", "12"}}))}},
     .fails = Fails::Panel,
     .check =
         [](RecordingHost&, const Outcome& out) {
           auto lines = lines_of(out.message);
           // ASSERT stops this check at once when the count is wrong; the lines below would
           // otherwise index past the end.
           ASSERT_EQ(lines.size(), 3U) << out.message;
           EXPECT_EQ(lines[0], kNewOrder);
           // Only the reason is searched for, since this check leaves open what other words the
           // line holds.
           EXPECT_NE(lines[1].find("connection refused"), std::string::npos) << lines[1];
           EXPECT_EQ(lines[2], kHomeFailed);
         }},
    {.name = "PluginOrderAnswerEchoingTheKeyIsRedacted",
     .op = "create_plugin_other_order",
     .get = {{"pid", "5"}, {"cycle", "12"}, {"type", "0"}},
     .answers = {"<pre>uid=1001&access_key=" + kKey + "&pid=5</pre>"},
     .sent = {{kNewOrder, completed(record(), fields({{"pid", "5"}, {"cycle", "12"}}))}},
     .fails = Fails::Panel,
     .check =
         [](RecordingHost&, const Outcome& out) {
           // Just the value of access_key is replaced by ***; its name and the fields around it
           // stay readable. run() also searches every error message for the key, but this row is
           // the one whose answer contains it.
           EXPECT_EQ(out.message, kNewOrder + "\n<pre>uid=1001&access_key=***&pid=5</pre>\n" + kHomeFailed);
         }},
};

// ---- Payment code ----

const Json kCode = J(R"({"qr": "weixin://pay/1", "is_coupon": [{"id": 3, "name": "满减"}], "price": 9.9})");

// The parameters of a row are kept in a std::map, so the order in which they are written has no
// effect; the order in `sent` is what the operation produces: pid, cycle, num, version, source,
// coupon. A missing num is sent as the number 1, a given one as text such as "3". If pid and cycle
// are both missing, pid is reported. Where an edition order would give null, for an empty object
// or a failed post, this operation raises an error.
const std::vector<Case> kPaymentCode{
    {.name = "BuyCodeWithoutPidAndCycleAsksForPid", .op = "get_buy_code", .result = fake::status(false, "缺少参数pid")},
    {.name = "BuyCodeWithoutCycle",
     .op = "get_buy_code",
     .get = {{"pid", "5"}, {"num", "2"}},
     .result = fake::status(false, "缺少参数cycle")},
    {.name = "BuyCodeDefaultsNumToNumberOne",
     .op = "get_buy_code",
     .get = {{"pid", "5"}, {"cycle", "1"}},
     .answers = {kCode.dump()},
     .sent = {{plugin("create_order"),
               enveloped(fields({{"pid", "5"}, {"cycle", "1"}, {"num", 1}, {"version", "9.2.0"}}))}},
     .result = kCode},
    {.name = "BuyCodeSendsOptionalFieldsInOrder",
     .op = "get_buy_code",
     .get = {{"coupon", "C1"}, {"source", "store"}, {"num", "3"}, {"cycle", "12"}, {"pid", "5"}},
     .answers = {R"({"qr": "x"})"},
     .sent = {{plugin("create_order"), enveloped(fields({{"pid", "5"},
                                                         {"cycle", "12"},
                                                         {"num", "3"},
                                                         {"version", "9.2.0"},
                                                         {"source", "store"},
                                                         {"coupon", "C1"}}))}},
     .result = J(R"({"qr": "x"})")},
    {.name = "BuyCodeHidesCouponOfferWhileHidden",
     .op = "get_buy_code",
     .get = {{"pid", "5"}, {"cycle", "1"}},
     .setup = [](RecordingHost& fake) { fake.files[kIgnoreFile] = "-100"; },
     .answers = {kCode.dump()},
     .sent = {{plugin("create_order"),
               enveloped(fields({{"pid", "5"}, {"cycle", "1"}, {"num", 1}, {"version", "9.2.0"}}))}},
     .result = J(R"({"qr": "weixin://pay/1", "is_coupon": [], "price": 9.9})")},
    {.name = "BuyCodeWithoutOfferDoesNotConsultHideTime",
     .op = "get_buy_code",
     .get = {{"pid", "5"}, {"cycle", "1"}},
     .setup = [](RecordingHost& fake) { fake.files[kIgnoreFile] = "-100"; },
     .answers = {R"({"qr": "x", "coupons": []})"},
     .sent = {{plugin("create_order"),
               enveloped(fields({{"pid", "5"}, {"cycle", "1"}, {"num", 1}, {"version", "9.2.0"}}))}},
     .result = J(R"({"qr": "x", "coupons": []})"),
     .check = [](RecordingHost& fake, const Outcome&) { EXPECT_EQ(fake.reads_of(kIgnoreFile), 0); }},
    {.name = "BuyCodeEmptyAnswerFails",
     .op = "get_buy_code",
     .get = {{"pid", "5"}, {"cycle", "1"}},
     .answers = {"{}"},
     .sent = {{plugin("create_order"),
               enveloped(fields({{"pid", "5"}, {"cycle", "1"}, {"num", 1}, {"version", "9.2.0"}}))}},
     .fails = Fails::Module},
    {.name = "BuyCodeUnreachableFails",
     .op = "get_buy_code",
     .get = {{"pid", "5"}, {"cycle", "1"}},
     .answers = {fake::Fail{}},
     .sent = {{plugin("create_order"),
               enveloped(fields({{"pid", "5"}, {"cycle", "1"}, {"num", 1}, {"version", "9.2.0"}}))}},
     .fails = Fails::Module},
};

// ---- Payment status ----

const char* const kBoughtList = R"([{"pid": 5, "name": "备份"}])";

// A payment in flight: the list flag is set, and the host cached the code
// under the entry that `_buy_code_id` names.
void pending(RecordingHost& fake) {
  fake.session.values["get_product_bay"] = true;
  fake.cache.values["_buy_code_id"] = "abc";
  fake.cache.values["abc"] = "weixin://pay/1";
  // An unrelated entry, there to show that the clean-up removes single keys and does not empty the
  // cache.
  fake.cache.values["other"] = 1;
}

// For rows that start from pending(): the flag must still be set, no cache entry may be gone and
// no plugin may have been called. Without that set-up the flag would be missing and the first line
// would fail.
void nothing_changed(RecordingHost& fake, const Outcome&) {
  EXPECT_EQ(fake.session.values.at("get_product_bay"), true);
  EXPECT_TRUE(fake.cache.removed.empty());
  EXPECT_TRUE(fake.plugin_calls.empty());
}

void refreshed_and_cleared(RecordingHost& fake, const Outcome&) {
  EXPECT_FALSE(fake.session.contains("get_product_bay")) << "removed again after the refresh";
  // The order counts. The value of `_buy_code_id` names the other entry, so it has to be read
  // before `_buy_code_id` itself is removed.
  EXPECT_EQ(fake.cache.removed, (std::vector<std::string>{"abc", "_buy_code_id"}));
  EXPECT_EQ(fake.cache.values.count("other"), 1U);
  // Both sides are parsed before they are compared, so the spacing of the stored file does not
  // matter.
  EXPECT_EQ(J(fake.files[kBayFile].c_str()), J(kBoughtList)) << "the purchased list was stored anew";
}

const Sent kPaysQuestion{plugin("check_product_pays"), enveloped(fields({{"id", "P1"}}))};
// The refresh has no fields of its own, so its body is the bare envelope: uid, serverid,
// access_key, os.
const Sent kListRefresh{plugin("get_order_list_byuser"), enveloped(Json::object())};

// One answer and one request: an unpaid status must not start the list refresh. The answer goes
// back to the caller unchanged.
Case unpaid(const char* name, const char* answer) {
  return {.name = name,
          .op = "check_pay_status",
          .get = {{"id", "P1"}},
          .setup = pending,
          .answers = {answer},
          .sent = {kPaysQuestion},
          .result = J(answer),
          .check = nothing_changed};
}

// The second answer is for the list refresh that follows a paid status. The caller still gets the
// first answer, not the list. run() fails a row that leaves an answer unread, so a skipped refresh
// is noticed twice, by the request count and by the leftover answer.
Case paid(const char* name, const char* answer) {
  return {.name = name,
          .op = "check_pay_status",
          .get = {{"id", "P1"}},
          .setup = pending,
          .answers = {answer, kBoughtList},
          .sent = {kPaysQuestion, kListRefresh},
          .result = J(answer),
          .check = refreshed_and_cleared};
}

// Paid means that status equals true or the number 1, with 1.0 counting as 1. The text "true" and
// the number 2 are unpaid, so being non-empty or non-zero is not enough. An answer without status
// is an error, while a failed post gives an ordinary answer with status false. Session and cache
// are needed only once a payment is seen: the unpaid row works with both unbound, and the paid row
// without a cache fails after both requests have gone out.
const std::vector<Case> kPaymentStatus{
    unpaid("UnpaidStatusFalse", R"({"status": false, "msg": "未支付"})"),
    unpaid("UnpaidStatusZero", R"({"status": 0})"),
    unpaid("UnpaidStatusTextTrue", R"({"status": "true"})"),
    unpaid("UnpaidStatusTwo", R"({"status": 2})"),
    paid("PaidStatusTrue", R"({"status": true, "msg": "已支付"})"),
    paid("PaidStatusOne", R"({"status": 1})"),
    paid("PaidStatusOnePointZero", R"({"status": 1.0})"),
    {.name = "PaidWithoutBuyCodeEntryRemovesNoCacheEntry",
     .op = "check_pay_status",
     .get = {{"id", "P1"}},
     .setup = [](RecordingHost& fake) { fake.session.values["get_product_bay"] = true; },
     .answers = {R"({"status": true})", kBoughtList},
     .sent = {kPaysQuestion, kListRefresh},
     .result = J(R"({"status": true})"),
     .check =
         [](RecordingHost& fake, const Outcome&) {
           // The session flag is cleared even when the cache holds no payment code.
           EXPECT_FALSE(fake.session.contains("get_product_bay"));
           EXPECT_TRUE(fake.cache.removed.empty());
         }},
    {.name = "PaidWithNumericBuyCodeEntry",
     .op = "check_pay_status",
     .get = {{"id", "P1"}},
     .setup = [](RecordingHost& fake) { fake.cache.values["_buy_code_id"] = 42; },
     .answers = {R"({"status": true})", kBoughtList},
     .sent = {kPaysQuestion, kListRefresh},
     .result = J(R"({"status": true})"),
     .check =
         [](RecordingHost& fake, const Outcome&) {
           // The number 42 is turned into the key "42". No such entry was cached, yet its removal
           // is requested all the same, because the cache takes the removal of an absent key
           // quietly.
           EXPECT_EQ(fake.cache.removed, (std::vector<std::string>{"42", "_buy_code_id"}));
         }},
    {.name = "PaidWithUnboundCacheFailsAfterTheRefresh",
     .op = "check_pay_status",
     .get = {{"id", "P1"}},
     .cache = false,
     .answers = {R"({"status": true})", kBoughtList},
     .sent = {kPaysQuestion, kListRefresh},
     .fails = Fails::Unbound},
    {.name = "UnpaidWithUnboundSessionAndCache",
     .op = "check_pay_status",
     .get = {{"id", "P1"}},
     .session = false,
     .cache = false,
     .answers = {R"({"status": false})"},
     .sent = {kPaysQuestion},
     .result = J(R"({"status": false})")},
    {.name = "StatusAnswerWithoutStatusFails",
     .op = "check_pay_status",
     .get = {{"id", "P1"}},
     .setup = pending,
     .answers = {R"({"msg": "x"})"},
     .sent = {kPaysQuestion},
     .fails = Fails::Answer,
     .check = nothing_changed},
    {.name = "StatusUnreachable",
     .op = "check_pay_status",
     .get = {{"id", "P1"}},
     .setup = pending,
     .answers = {fake::Fail{}},
     .sent = {kPaysQuestion},
     .result = fake::status(false, kNoConnection),
     .check = nothing_changed},
    {.name = "StatusWithoutIdFailsUnsent", .op = "check_pay_status", .fails = Fails::Missing},
    {.name = "WxStatusSendsKf",
     .op = "get_wx_order_status",
     .get = {{"kf", "1"}, {"wxoid", "W1"}},
     .setup = pending,
     .answers = {R"({"status": false})"},
     .sent = {{plugin("check_order_pay_status"), enveloped(fields({{"wxoid", "W1"}, {"kf", "1"}}))}},
     .result = J(R"({"status": false})"),
     .check = nothing_changed},
    {.name = "WxStatusPaid",
     .op = "get_wx_order_status",
     .get = {{"wxoid", "W1"}},
     .setup = pending,
     .answers = {R"({"status": true})", kBoughtList},
     .sent = {{plugin("check_order_pay_status"), enveloped(fields({{"wxoid", "W1"}}))}, kListRefresh},
     .result = J(R"({"status": true})"),
     .check = refreshed_and_cleared},
    {.name = "WxStatusWithoutWxoidFailsUnsent",
     .op = "get_wx_order_status",
     .get = {{"kf", "1"}},
     .fails = Fails::Missing},

    {.name = "FlushRefetchesEvenWhenFlagged",
     .op = "flush_pay_status",
     .setup =
         [](RecordingHost& fake) {
           // The flag and a stored list are both in place, and the flush must fetch the list all
           // the same. In the rows that follow the cloud is unreachable: an older file still
           // counts as success, and without one the flush reports the failed connection.
           fake.session.values["get_product_bay"] = true;
           // Differs from the list in the answer, so the final comparison can pass only if the
           // file was written again.
           fake.files[kBayFile] = "[1]";
         },
     .answers = {kBoughtList},
     .sent = {kListRefresh},
     .result = fake::status(true, "状态刷新成功!"),
     .check = [](RecordingHost& fake, const Outcome&) { EXPECT_EQ(J(fake.files[kBayFile].c_str()), J(kBoughtList)); }},
    {.name = "FlushUnreachableWithoutFile",
     .op = "flush_pay_status",
     .answers = {fake::Fail{}},
     .sent = {kListRefresh},
     .result = fake::status(false, kNoConnection)},
    {.name = "FlushUnreachableServesOlderFile",
     .op = "flush_pay_status",
     .setup = [](RecordingHost& fake) { fake.files[kBayFile] = R"([{"pid": 1}])"; },
     .answers = {fake::Fail{}},
     .sent = {kListRefresh},
     .result = fake::status(true, "状态刷新成功!")},
    {.name = "FlushWithUnboundSession", .op = "flush_pay_status", .session = false, .fails = Fails::Unbound},
};

// ---- Order status queries ----

const std::string kOrderStat = kHome + "/api/Pluginother/order_stat";
// Chosen by type "1", as for renewal orders, but the body has no renew field here: the address
// alone tells the two questions apart.
const std::string kReOrderStat = kHome + "/api/Pluginother/re_order_stat";

// The oid parameter is sent under the name order_id. Failures differ by operation: the edition
// status gives null when the post fails, while the plugin order status raises an error, of one
// kind for an answer that is not JSON and of another for a failed post. A missing oid is noticed
// before the home address is read. The voucher query ignores its parameters and sends fixed
// fields.
const std::vector<Case> kStatusQueries{
    {.name = "EditionOrderStatusIgnoresParameters",
     .op = "get_order_status",
     .get = {{"cycle", "3"}, {"uid", "9"}},
     .answers = {R"({"status": 1})"},
     .sent = {{invite("get_order_status"), enveloped(Json::object())}},
     .result = J(R"({"status": 1})")},
    {.name = "EditionRenewalStatusUnreachable",
     .op = "get_re_order_status",
     .answers = {fake::Fail{}},
     .sent = {{invite("get_re_order_status"), enveloped(Json::object())}},
     .result = nullptr},
    {.name = "VoucherFieldsAreFixed",
     .op = "get_voucher",
     .get = {{"product_id", "1"}, {"status", "1"}},
     .answers = {R"([{"code": "V1"}])"},
     .sent = {{invite("get_voucher"), enveloped(fields({{"product_id", "100000030"}, {"status", "0"}}))}},
     .result = J(R"([{"code": "V1"}])")},
    {.name = "OrderStatNew",
     .op = "get_order_stat",
     .get = {{"oid", "77"}, {"type", "0"}},
     .answers = {R"({"status": false})"},
     .sent = {{kOrderStat, completed(record(), fields({{"order_id", "77"}}))}},
     .result = J(R"({"status": false})"),
     .check = [](RecordingHost& fake, const Outcome&) { config_reads(fake, 1); }},
    {.name = "OrderStatEmptyTypeIsNew",
     .op = "get_order_stat",
     .get = {{"oid", "77"}, {"type", ""}},
     .answers = {"true"},
     .sent = {{kOrderStat, completed(record(), fields({{"order_id", "77"}}))}},
     .result = true},
    {.name = "OrderStatRenewalHasNoRenewField",
     .op = "get_order_stat",
     .get = {{"oid", "77"}, {"type", "1"}},
     .answers = {R"({"status": true})"},
     .sent = {{kReOrderStat, completed(record(), fields({{"order_id", "77"}}))}},
     .result = J(R"({"status": true})"),
     .check = [](RecordingHost& fake, const Outcome&) { config_reads(fake, 2); }},
    {.name = "OrderStatGivesTheRecordItsIdentifier",
     .op = "get_order_stat",
     .get = {{"oid", "77"}, {"type", "0"}},
     .setup =
         [](RecordingHost& fake) {
           // The record has an order_id and no serverid. The old value 1 is replaced by "77" in
           // second place, and the identifier is added at the end, after access_key.
           fake.login(fields({{"uid", 1001}, {"order_id", 1}, {"access_key", kKey}}));
         },
     .answers = {"[]"},
     .sent = {{kOrderStat, fields({{"uid", 1001}, {"order_id", "77"}, {"access_key", kKey}, {"serverid", kSid}})}},
     .result = Json::array()},
    {.name = "OrderStatNotLoggedInStillSends",
     .op = "get_order_stat",
     .get = {{"oid", "77"}, {"type", "1"}},
     .logged_in = false,
     .answers = {R"({"status": 0})"},
     .sent = {{kReOrderStat, completed(kNotLoggedIn, fields({{"order_id", "77"}}))}},
     .result = J(R"({"status": 0})")},
    {.name = "OrderStatWithoutTypeFailsUnsent",
     .op = "get_order_stat",
     .get = {{"oid", "77"}},
     .fails = Fails::Missing},
    {.name = "OrderStatWithoutOidFailsUnsent",
     .op = "get_order_stat",
     .get = {{"type", "1"}},
     .fails = Fails::Missing,
     .check = [](RecordingHost& fake, const Outcome&) { config_reads(fake, 0); }},
    {.name = "OrderStatHtmlAnswerFails",
     .op = "get_order_stat",
     .get = {{"oid", "77"}, {"type", "0"}},
     .answers = {"<html>404</html>"},
     .sent = {{kOrderStat, completed(record(), fields({{"order_id", "77"}}))}},
     .fails = Fails::Answer},
    {.name = "OrderStatFailedPostFails",
     .op = "get_order_stat",
     .get = {{"oid", "77"}, {"type", "0"}},
     .answers = {fake::Fail{}},
     .sent = {{kOrderStat, completed(record(), fields({{"order_id", "77"}}))}},
     .fails = Fails::Other},
};

class OrderCreation : public ::testing::TestWithParam<Case> {};
// One test for each row of the table. run() builds a new RecordingHost every time, so rows share
// no state and can run alone or in any order.
TEST_P(OrderCreation, Runs) { run(GetParam()); }
// case_name makes the row's name part of the test name, as in
// Orders/OrderCreation.Runs/PluginOrderTypeZeroIsNew. GoogleTest accepts only letters, digits and
// underscores there and wants each name once per table, which is why a row for "1.0" is spelled
// 1_0.
INSTANTIATE_TEST_SUITE_P(Orders, OrderCreation, ::testing::ValuesIn(kOrderCreation), case_name);

// A further table needs the same three parts: a class to name the suite, the test body and the
// instantiation that feeds it the rows.
class PaymentCode : public ::testing::TestWithParam<Case> {};
TEST_P(PaymentCode, Runs) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Orders, PaymentCode, ::testing::ValuesIn(kPaymentCode), case_name);

class PaymentStatus : public ::testing::TestWithParam<Case> {};
TEST_P(PaymentStatus, Runs) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Orders, PaymentStatus, ::testing::ValuesIn(kPaymentStatus), case_name);

class OrderStatusQueries : public ::testing::TestWithParam<Case> {};
TEST_P(OrderStatusQueries, Runs) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Orders, OrderStatusQueries, ::testing::ValuesIn(kStatusQueries), case_name);

// A second status call that sees the payment complete repeats the sequence
// harmlessly: the entries are already gone and nothing fails.
TEST(PaymentStatusRepeat, SecondPaidAnswerIsHarmless) {
  // run() makes one call on a new host, so this test repeats its login steps by hand and keeps the
  // same host for two calls.
  RecordingHost fake;
  fake.files[fake.sid_path()] = kSid;
  fake.login(record());
  pending(fake);
  // The answers are used in order, two for each round: first the payment status, then the
  // purchased list for the refresh.
  for (const char* answer : {R"({"status": true})", kBoughtList, R"({"status": true})", kBoughtList})
    fake.answer_text(answer);
  Host host = fake.host();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(call(host, "check_pay_status", {Arg{fake::get_of({{"id", "P1"}})}}), J(R"({"status": true})"));
    // Checked in both rounds, because every refresh is followed by a removal of the flag, and the
    // second round starts without one.
    EXPECT_FALSE(fake.session.contains("get_product_bay"));
  }
  EXPECT_EQ(fake.posts.size(), 4U) << "each paid answer refreshes the list again";
  // The same two removals as after a single round: in the second one `_buy_code_id` is no longer
  // there, so no cache entry is touched.
  EXPECT_EQ(fake.cache.removed, (std::vector<std::string>{"abc", "_buy_code_id"}));
}

}  // namespace
}  // namespace vardo::cases
