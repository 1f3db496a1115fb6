// Suite sales and edition-authorization unbinding against the recording host.
#include "operation_cases.hpp"

namespace vardo::cases {
namespace {

// Plain concatenation puts no slash between the parts, so the path is given without a leading one:
// "buy" becomes kApi followed by "sale_suite/buy". The sale rows build their expected URLs here,
// which keeps the shared prefix in one place.
std::string suite(const std::string& path) { return kApi + "sale_suite/" + path; }

// Two entries share id 3, so a lookup that took the last match would return "second" and fail. Id
// 1 stands in front so that the lookup has to step over an entry that does not match, and id 9 is
// absent so that the fallback to the whole list can be seen. The text serves twice, as the
// scripted answer and, parsed by J, as the expected result.
const char* const kCatalogue =
    R"([{"id": 1, "name": "建站"}, {"id": 3, "name": "first"}, {"id": 3, "name": "second"}])";

// The id is passed twice because its form changes on the way: suite_id is the text the caller
// gives, sent the value expected in the posted body. " 3\n" must go out as the number 3. The
// scripted answer may hold more entries than result, since picking the one entry happens after the
// answer arrives. The designated initializers have to follow the order in which Case declares its
// fields.
Case suite_list(const char* name, const char* suite_id, Json sent, const char* answer, const char* result) {
  return {.name = name,
          .op = "get_suite_list",
          .get = {{"suite_id", suite_id}},
          .answers = {answer},
          .sent = {{suite("index"), enveloped(fields({{"suite_id", sent}}))}},
          .result = J(result)};
}

// Suite 3 is asked for each time, so only the shape of the answer decides the outcome. The post is
// still expected, because the failure comes from reading the answer and not from the request. With
// [{"name": "x"}, {"id": 3}] the first item has no id, and the lookup fails there although a match
// follows. A nonzero id matters here: for suite 0 the answer is handed back without looking at its
// items.
Case bad_catalogue(const char* name, const char* answer) {
  return {.name = name,
          .op = "get_suite_list",
          .get = {{"suite_id", "3"}},
          .answers = {answer},
          .sent = {{suite("index"), enveloped(fields({{"suite_id", 3}}))}},
          .fails = Fails::Answer};
}

// No answer is scripted and no post is listed, because the parameter is rejected before anything
// goes out. Both tables use this, for suite_id and for pid. A decimal point is refused even when
// the value is whole: "3.0" fails as a parameter, while a 3.0 inside the catalogue does match id
// 3.
Case unconvertible(const char* name, const char* op, const char* param, const char* text) {
  return {.name = name, .op = op, .get = {{param, text}}, .fails = Fails::Conversion};
}

// The record must not be changed by a body that starts from it.
void record_untouched(RecordingHost& fake, const Outcome&) {
  // The stored text is compared with a fresh dump, so a changed value or an added order field such
  // as "cycle" shows up. The check on writes adds what this cannot see: a write that puts the same
  // bytes back.
  EXPECT_EQ(fake.files[fake.user_path()], record().dump());
  EXPECT_TRUE(fake.writes.empty());
}

// The list rows fix how an id is matched: by exact numeric value, in order, stopping at the first
// hit. 18446744073709551613 is 2^64 - 3, which a cast to signed 64 bits would turn into -3;
// 9007199254740993 is 2^53 + 1, which a double rounds to 2^53. Both decoys stand before the true
// match, so a lossy comparison picks the wrong item. The order rows differ in that suite_id and
// cycle stay text, and order_id is the number 0 when absent but text when given. A bare "0" as
// answer counts as no connection, just like a failed exchange.
const std::vector<Case> kSuites{
    {.name = "ListWithoutSuiteIdIsTheWholeCatalogue",
     .op = "get_suite_list",
     .answers = {kCatalogue},
     .sent = {{suite("index"), enveloped(fields({{"suite_id", 0}}))}},
     .result = J(kCatalogue)},
    suite_list("ListSuiteZeroIsTheWholeCatalogue", "0", 0, kCatalogue, kCatalogue),
    suite_list("ListFirstMatchWins", "3", 3, kCatalogue, R"({"id": 3, "name": "first"})"),
    suite_list("ListIdWithWhiteSpace", " 3\n", 3, kCatalogue, R"({"id": 3, "name": "first"})"),
    suite_list("ListNoMatchIsTheWholeCatalogue", "9", 9, kCatalogue, kCatalogue),
    suite_list("ListTextIdNeverMatches", "3", 3, R"([{"id": "3", "n": "text"}, {"id": 3.0, "n": "float"}])",
               R"({"id": 3.0, "n": "float"})"),
    // Exact values: a huge unsigned id does not wrap to -3, a float beyond
    // 2^53 is not rounded to the id asked for.
    suite_list("ListIdsMatchExactly", "-3", -3, R"([{"id": 18446744073709551613}, {"id": -3.0, "n": "exact"}])",
               R"({"id": -3.0, "n": "exact"})"),
    suite_list("ListLargeFloatIsNotRounded", "9007199254740993", 9007199254740993,
               R"([{"id": 9007199254740992.0}, {"id": 9007199254740993, "n": "exact"}])",
               R"({"id": 9007199254740993, "n": "exact"})"),
    // Ids of any size, as the host's runtime compares them: exactly.
    suite_list("ListIdBeyond64BitsMatchesExactly", "100000000000000000001", big_integer("100000000000000000001"),
               R"([{"id": 1e20}, {"id": 100000000000000000000}, {"id": 100000000000000000001, "n": "exact"}])",
               R"({"id": 100000000000000000001, "n": "exact"})"),
    suite_list("ListWholeFloatMatchesAHugeId", "-100000000000000000000", big_integer("-100000000000000000000"),
               R"([{"id": 100000000000000000000}, {"id": -1e20, "n": "float"}])", R"({"id": -1e20, "n": "float"})"),
    suite_list("ListBooleanIdIsNoNumber", "1", 1, R"([{"id": true}, {"id": 1, "n": "one"}])",
               R"({"id": 1, "n": "one"})"),
    suite_list("ListMalformedItemsAfterTheMatchAreNotRead", "1", 1, R"([{"id": 1}, "junk", 7])", R"({"id": 1})"),
    suite_list("ListSuiteZeroTakesAnyShape", "0", 0, R"({"status": false, "msg": "维护中"})",
               R"({"status": false, "msg": "维护中"})"),
    bad_catalogue("ListStatusAnswerForOneSuiteFails", R"({"status": false, "msg": "维护中"})"),
    bad_catalogue("ListItemWithoutIdBeforeTheMatchFails", R"([{"name": "x"}, {"id": 3}])"),
    bad_catalogue("ListNonObjectItemFails", R"([[3], {"id": 3}])"),
    bad_catalogue("ListWithoutMatchReadsEveryItem", R"([{"id": 1}, {"name": "no id"}])"),
    unconvertible("ListSuiteIdNotAnInteger", "get_suite_list", "suite_id", "abc"),
    unconvertible("ListSuiteIdEmpty", "get_suite_list", "suite_id", ""),
    unconvertible("ListSuiteIdDecimal", "get_suite_list", "suite_id", "3.0"),
    {.name = "ListUnreachable",
     .op = "get_suite_list",
     .get = {{"suite_id", "3"}},
     .answers = {fake::Fail{}},
     .sent = {{suite("index"), enveloped(fields({{"suite_id", 3}}))}},
     .result = fake::status(false, kNoConnection)},

    {.name = "OrderStartsFromTheRecordWithOrderIdZero",
     .op = "create_suite_order",
     .get = {{"suite_id", "2"}, {"cycle", "12"}},
     .answers = {R"({"order_id": 55, "qr": "x"})"},
     .sent = {{suite("buy"),
               completed(
                   record(),
                   fields({{"suite_id", "2"}, {"cycle", "12"}, {"_ajax", 1}, {"order_id", 0}, {"os", "Windows"}}))}},
     .result = J(R"({"order_id": 55, "qr": "x"})"),
     .check = record_untouched},
    {.name = "OrderCarriesOrderIdText",
     .op = "create_suite_order",
     .get = {{"suite_id", "2"}, {"cycle", "12"}, {"order_id", "55"}},
     .answers = {R"({"status": false, "msg": "订单已支付"})"},
     .sent = {{suite("buy"),
               completed(
                   record(),
                   fields({{"suite_id", "2"}, {"cycle", "12"}, {"_ajax", 1}, {"order_id", "55"}, {"os", "Windows"}}))}},
     .result = J(R"({"status": false, "msg": "订单已支付"})"),
     .check = record_untouched},
    {.name = "OrderCarriesTheRecordsOtherKeys",
     .op = "create_suite_order",
     .get = {{"suite_id", "2"}, {"cycle", "1"}},
     .setup =
         [](RecordingHost& fake) {
           // This record already holds a serverid and has a username besides, so the expected body
           // is written out in full instead of coming from completed(). The record's four keys
           // stand first, then the order's own fields, with "os" last.
           fake.login(fields({{"username", "张三"}, {"uid", 1001}, {"access_key", kKey}, {"serverid", kSid}}));
         },
     .answers = {"[1]"},
     .sent = {{suite("buy"), fields({{"username", "张三"},
                                     {"uid", 1001},
                                     {"access_key", kKey},
                                     {"serverid", kSid},
                                     {"suite_id", "2"},
                                     {"cycle", "1"},
                                     {"_ajax", 1},
                                     {"order_id", 0},
                                     {"os", "Windows"}})}},
     .result = J("[1]")},
    {.name = "OrderNotLoggedInStillSends",
     .op = "create_suite_order",
     .get = {{"suite_id", "2"}, {"cycle", "12"}},
     .logged_in = false,
     .answers = {R"({"status": false, "msg": "请登录"})"},
     .sent = {{suite("buy"), anonymous(fields({{"status", false},
                                               {"msg", "请先登录Vardo官网用户"},
                                               {"suite_id", "2"},
                                               {"cycle", "12"},
                                               {"_ajax", 1},
                                               {"order_id", 0}}))}},
     .result = J(R"({"status": false, "msg": "请登录"})")},
    {.name = "OrderWithoutCycleFailsUnsent",
     .op = "create_suite_order",
     .get = {{"suite_id", "2"}},
     .fails = Fails::Missing},
    {.name = "OrderWithoutSuiteIdFailsUnsent",
     .op = "create_suite_order",
     .get = {{"cycle", "12"}, {"order_id", "5"}},
     .fails = Fails::Missing},
    {.name = "OrderUnreachable",
     .op = "create_suite_order",
     .get = {{"suite_id", "2"}, {"cycle", "12"}},
     .answers = {"0"},
     .sent = {{suite("buy"),
               completed(
                   record(),
                   fields({{"suite_id", "2"}, {"cycle", "12"}, {"_ajax", 1}, {"order_id", 0}, {"os", "Windows"}}))}},
     .result = fake::status(false, kNoConnection)},

    {.name = "PayResultSendsOrderId",
     .op = "get_suite_pay_result",
     .get = {{"order_id", "55"}, {"suite_id", "2"}},
     .answers = {R"({"status": true, "msg": "支付成功"})"},
     .sent = {{suite("payResult"), enveloped(fields({{"order_id", "55"}}))}},
     .result = J(R"({"status": true, "msg": "支付成功"})")},
    {.name = "PayResultUnreachable",
     .op = "get_suite_pay_result",
     .get = {{"order_id", "55"}},
     .answers = {fake::Fail{}},
     .sent = {{suite("payResult"), enveloped(fields({{"order_id", "55"}}))}},
     .result = fake::status(false, kNoConnection)},
    {.name = "PayResultWithoutOrderIdFailsUnsent", .op = "get_suite_pay_result", .fails = Fails::Missing},
};

// The body for this address is the bare envelope: the pid and serverid that the first row passes
// in must not show up in it.
const std::string kUnbind = kApi + "v2/authorization_v1/unbind_authorization";
const std::string kRestCount = kApi + "v2/authorization_v1/rest_unbind_count";
// This address lies under v2/order, not v2/authorization_v1, so the three share no prefix beyond
// kApi. It is also the one of them whose body has a field of its own: the caller's pid goes out as
// product_id.
const std::string kBuyCount = kApi + "v2/order/unbind_count/create";

// An unreachable host gives null here, not the status object with kNoConnection that the sale rows
// expect, so rows cannot be moved between the tables unchanged. An empty list and an HTML page
// give null too, which is why the rows answered with "[]" are really about the body sent. There
// pid is converted to a number of any size: " -7 " becomes -7, and 99999999999999999999, too large
// for 64 bits, is compared through big_integer. A refusal with status false is a real answer and
// comes back as it is.
const std::vector<Case> kUnbinding{
    {.name = "UnbindSendsOnlyTheEnvelope",
     .op = "unbind_authorization",
     .get = {{"pid", "3"}, {"serverid", "x"}},
     .answers = {R"({"status": true, "msg": "解绑成功"})"},
     .sent = {{kUnbind, enveloped(Json::object())}},
     .result = J(R"({"status": true, "msg": "解绑成功"})")},
    {.name = "UnbindRefusalPassesThrough",
     .op = "unbind_authorization",
     .logged_in = false,
     .answers = {R"({"status": false, "msg": "解绑次数不足"})"},
     .sent = {{kUnbind, anonymous(Json::object())}},
     .result = J(R"({"status": false, "msg": "解绑次数不足"})")},
    {.name = "UnbindUnreachable",
     .op = "unbind_authorization",
     .answers = {fake::Fail{}},
     .sent = {{kUnbind, enveloped(Json::object())}},
     .result = nullptr},
    {.name = "RestCount",
     .op = "rest_unbind_count",
     .answers = {R"({"count": 2})"},
     .sent = {{kRestCount, enveloped(Json::object())}},
     .result = J(R"({"count": 2})")},
    {.name = "RestCountUnreachable",
     .op = "rest_unbind_count",
     .answers = {"<html></html>"},
     .sent = {{kRestCount, enveloped(Json::object())}},
     .result = nullptr},
    {.name = "BuyCountSendsPidAsNumber",
     .op = "get_pay_unbind_count",
     .get = {{"pid", "12"}},
     .answers = {R"({"qr": "x"})"},
     .sent = {{kBuyCount, enveloped(fields({{"product_id", 12}}))}},
     .result = J(R"({"qr": "x"})")},
    {.name = "BuyCountPidWithWhiteSpaceAndSign",
     .op = "get_pay_unbind_count",
     .get = {{"pid", " -7 "}},
     .answers = {"[]"},
     .sent = {{kBuyCount, enveloped(fields({{"product_id", -7}}))}},
     .result = nullptr},
    {.name = "BuyCountUnreachable",
     .op = "get_pay_unbind_count",
     .get = {{"pid", "12"}},
     .answers = {fake::Fail{}},
     .sent = {{kBuyCount, enveloped(fields({{"product_id", 12}}))}},
     .result = nullptr},
    unconvertible("BuyCountPidNotAnInteger", "get_pay_unbind_count", "pid", "abc"),
    unconvertible("BuyCountPidDecimal", "get_pay_unbind_count", "pid", "1.5"),
    {.name = "BuyCountSendsAPidOfAnySize",
     .op = "get_pay_unbind_count",
     .get = {{"pid", "99999999999999999999"}},
     .answers = {"[]"},
     .sent = {{kBuyCount, enveloped(fields({{"product_id", big_integer("99999999999999999999")}}))}},
     .result = nullptr},
    {.name = "BuyCountWithoutPidFailsUnsent", .op = "get_pay_unbind_count", .fails = Fails::Missing},
};

// The fixture only fixes the parameter type and holds no state. Being a class of its own, it gives
// the sale rows their own suite name, so a filter such as Sales/Suites.* runs them alone.
class Suites : public ::testing::TestWithParam<Case> {};
// Each row is a test of its own, so a failing row does not keep the later ones from running.
TEST_P(Suites, Runs) { run(GetParam()); }
// The last argument supplies the suffix of each test's name. GoogleTest accepts only letters,
// digits and underscores there, and no suffix twice within one instantiation.
INSTANTIATE_TEST_SUITE_P(Sales, Suites, ::testing::ValuesIn(kSuites), case_name);

class Unbinding : public ::testing::TestWithParam<Case> {};
TEST_P(Unbinding, Runs) { run(GetParam()); }
// Rows added to kUnbinding are picked up here without further registration. Suffixes have to be
// unique within this instantiation only, so one that the sale rows use would not clash.
INSTANTIATE_TEST_SUITE_P(Authorization, Unbinding, ::testing::ValuesIn(kUnbinding), case_name);

}  // namespace
}  // namespace vardo::cases
