// Coupon offers, the time until which they are hidden, and the account
// queries and settings, against the recording host.
#include "operation_cases.hpp"

namespace vardo::cases {
namespace {

using fake::Fail;
using fake::status;

// The seeds, the failing write, the unreadable file and the content checks share this one key. If
// the operations used another path, the checks would look at a file nobody touched.
const std::string kIgnoreFile = "data/ignore_coupon_time.pl";
// The fraction lets the cases tell a comparison with the full clock from one with whole seconds:
// 1700000000 lies 0.25 s behind it and counts as past, while 1700000001 lies 0.75 s ahead.
constexpr double kNow = 1'700'000'000.25;  // a quarter second into 1700000000

// Builds a setup step that puts the text into the ignore file. The closure owns its copy of the
// text, because the tables are filled long before a test runs the step.
std::function<void(RecordingHost&)> ignore_file(std::string text) {
  return [text = std::move(text)](RecordingHost& fake) { fake.files[kIgnoreFile] = text; };
}

// ---- Hiding coupon offers ----

const std::string kForGood = "忽略成功,以后将不会显示优惠券信息.";
// The cases pass the date in the form date(1700003600), seconds included, so the expected sentence
// depends on neither a time zone nor a date layout.
std::string until(const std::string& date) { return "忽略成功,【" + date + "】 之前将不再给你显示优惠券信息."; }
// Expected both when limit_time is absent and when it is an empty text. A text that is no integer
// ends in a conversion error instead.
const std::string kMissing = "缺少参数limit_time或参数不能为空!";
// The answer for a positive moment that is not later than the clock; zero and negative values do
// not get it.
const std::string kPast = "时间不能小于当前时间!";

// What the ignore file holds after the call (it holds "-100" before every case).
std::function<void(RecordingHost&, const Outcome&)> file_holds(std::string text) {
  // Compares the whole content, so a stored number must carry no added spaces or line end. After a
  // refused call the expected text is the seed "-100", which shows that nothing was written.
  return [text = std::move(text)](RecordingHost& fake, const Outcome&) { EXPECT_EQ(fake.files[kIgnoreFile], text); };
}

// The strings above must stay defined before this table, since objects at namespace scope are
// initialised in the order they are written. Within a row the designated initialisers must follow
// the order in which Case declares its members. The rows fix three outcomes: zero or less is
// stored and answered with kForGood, a moment after the clock is stored and answered with its
// date, and everything else leaves the file as it was.
const std::vector<Case> kIgnoreCases{
    {.name = "HiddenForGood",
     .get = {{"limit_time", "-100"}},
     .result = status(true, kForGood),
     .check = file_holds("-100")},
    {.name = "OneHourAhead",
     .get = {{"limit_time", "1700003600"}},
     .result = status(true, until("date(1700003600)")),
     .check = file_holds("1700003600")},
    {.name = "NextWholeSecond",
     .get = {{"limit_time", "1700000001"}},
     .result = status(true, until("date(1700000001)")),
     .check = file_holds("1700000001")},
    {.name = "CurrentWholeSecondHasPassed",
     .get = {{"limit_time", "1700000000"}},
     .result = status(false, kPast),
     .check = file_holds("-100")},
    {.name = "SpacesAroundAPastMoment",
     .get = {{"limit_time", " 42 "}},
     .result = status(false, kPast),
     .check = file_holds("-100")},
    {.name = "ZeroShowsOffersAgain",
     .get = {{"limit_time", "0"}},
     .result = status(true, kForGood),
     .check = file_holds("0")},
    {.name = "OtherNegativeIsStoredAsIs",
     .get = {{"limit_time", "-5"}},
     .result = status(true, kForGood),
     .check = file_holds("-5")},
    {.name = "Absent", .result = status(false, kMissing), .check = file_holds("-100")},
    {.name = "Empty", .get = {{"limit_time", ""}}, .result = status(false, kMissing), .check = file_holds("-100")},
    {.name = "NotANumber", .get = {{"limit_time", "abc"}}, .fails = Fails::Conversion, .check = file_holds("-100")},
    {.name = "DecimalPoint",
     .get = {{"limit_time", "1700003600.5"}},
     .fails = Fails::Conversion,
     .check = file_holds("-100")},
    // A write that did not happen is not reported as hidden.
    {.name = "FailedWriteIsAnError",
     .get = {{"limit_time", "1700003600"}},
     .setup = [](RecordingHost& fake) { fake.failing_writes.insert(kIgnoreFile); },
     .fails = Fails::Other,
     .check = file_holds("-100")},
};

// An empty fixture of its own gives the suite its own name, so a row shows up as
// Coupons/IgnoreCouponTime.Runs/OneHourAhead.
class IgnoreCouponTime : public ::testing::TestWithParam<Case> {};
TEST_P(IgnoreCouponTime, Runs) {
  // GetParam returns a constant reference, so the row is copied before it is changed. The seed
  // differs from what most rows would store, which makes a write visible.
  Case c = preceded_by(GetParam(), ignore_file("-100"));
  c.op = "ignore_coupon_time";
  run(c);
}
// gtest wants the names from case_name to be unique within the suite and built of letters, digits
// and underscores, which limits what a row's .name may hold.
INSTANTIATE_TEST_SUITE_P(Coupons, IgnoreCouponTime, ::testing::ValuesIn(kIgnoreCases), case_name);

// get_ignore_time answers 1 or 0 (a number, not a boolean: the results are
// compared as written).
Case hidden(const char* name, std::optional<std::string> file, int answer, double clock = kNow) {
  // Turns one line of the table into a full case. Without a file text no file is created, which is
  // a different situation from an empty file; the clock is kNow unless a row needs another moment.
  return {.name = name,
          .setup =
              [file = std::move(file), clock](RecordingHost& fake) {
                fake.clock = clock;
                // Skipped for std::nullopt, so the operation meets a host without the file.
                if (file) fake.files[kIgnoreFile] = *file;
              },
          .result = answer};
}

// Surrounding blanks do not count: " 1700000001 \n" is read as 1700000001, later than
// 1700000000.25, and gives 1. The comparison is strict: 1700003600 gives 1 at 1700003599.999 and 0
// once the clock reads exactly 1700003600. Only -100 marks offers as hidden for good, so -5 gives
// 0. A text that is no number or an unreadable file also gives 0 and raises no error.
const std::vector<Case> kHiddenCases{
    hidden("NoFile", std::nullopt, 0),
    hidden("HiddenForGood", "-100", 1),
    hidden("HiddenForGoodWithLineEnd", "-100\n", 1),
    hidden("FutureMoment", "1700000001", 1),
    hidden("SpacedFutureMoment", " 1700000001 \n", 1),
    hidden("MomentJustBeforeItComes", "1700003600", 1, 1'700'003'599.999),
    hidden("MomentWhenItComes", "1700003600", 0, 1'700'003'600.0),
    hidden("CurrentWholeSecondHasPassed", "1700000000", 0),
    hidden("PastMoment", "42", 0),
    hidden("Zero", "0", 0),
    hidden("OtherNegative", "-5", 0),
    hidden("NotANumber", "never", 0),
    preceded_by(hidden("Unreadable", std::nullopt, 0),
                [](RecordingHost& fake) { fake.unreadable.insert(kIgnoreFile); }),
};

class GetIgnoreTime : public ::testing::TestWithParam<Case> {};
TEST_P(GetIgnoreTime, Runs) {
  // The rows carry no operation name, so it is filled in on a copy here; no seed is added, because
  // a row may need the file to be absent.
  Case c = GetParam();
  c.op = "get_ignore_time";
  run(c);
}
INSTANTIATE_TEST_SUITE_P(Coupons, GetIgnoreTime, ::testing::ValuesIn(kHiddenCases), case_name);

// Runs both halves on one host: the moment written by ignore_coupon_time is the one
// get_coupon_list reads back, with no file content prepared by the test.
TEST(Coupons, StoredMomentHidesUntilItComes) {
  fake::FakeHost fake;
  fake.clock = kNow;
  Host host = fake.host();
  call(host, "ignore_coupon_time", {fake::get_of({{"limit_time", "1700003600"}})});
  EXPECT_EQ(call(host, "get_coupon_list", {Get::empty()}), Json::array());
  // An empty list alone could also come from a failed request, so the absence of any post shows
  // that the cloud was not asked.
  EXPECT_TRUE(fake.posts.empty());
  // Moves the clock half a second past the stored moment on the same host, so the time has to be
  // read anew at each call.
  fake.clock = 1'700'003'600.5;
  fake.answer(Json::parse(R"([{"id": 3}])"));
  EXPECT_EQ(call(host, "get_coupon_list", {Get::empty()}), Json::parse(R"([{"id": 3}])"));
  // Counts over the whole test: none from the hidden call and one from the call after the moment
  // passed.
  EXPECT_EQ(fake.posts.size(), 1U);
}

// ---- Cloud requests: coupon list, apply_coupon, account queries and settings ----

std::string plugin(const std::string& path) { return kApi + "Plugin/" + path; }
// Expected addresses are put together here, so a row names just the endpoint:
// v2("user/get_credits") stands for kApi followed by "v2/user/get_credits".
std::string v2(const std::string& path) { return kApi + "v2/" + path; }
std::string wpanel(const std::string& path) { return kApi + "wpanel/" + path; }

// Serves twice in a row: dumped as the cloud's answer and compared as the result, which proves
// that the record passes through unchanged.
const Json kOk = J(R"({"status": true, "msg": "设置成功"})");
const Json kRefused = J(R"({"status": false, "msg": "未登录"})");
// The expected request of an operation that adds no fields of its own: the common envelope around
// an empty object.
const Json kNoFields = enveloped(Json::object());

// The session holds updateInfo before every case; a setting that reached the
// cloud clears it, anything else keeps it.
void update_info_kept(RecordingHost& fake, const Outcome&) { EXPECT_TRUE(fake.session.contains("updateInfo")); }
void update_info_cleared(RecordingHost& fake, const Outcome&) { EXPECT_FALSE(fake.session.contains("updateInfo")); }

// A failed request and an empty answer end differently by operation. The coupon list turns Fail or
// false into an empty list, get_apply_copon raises a module error for Fail or 0, get_credits gives
// null on Fail, get_last_paid_time gives null for {}, and the two setters answer with a failed
// status carrying kNoConnection. Field types matter too: pid " -7\n" is sent as the integer -7,
// while status "1" stays a text.
const std::vector<Case> kOpCases{
    {.name = "CouponsHiddenForGoodAskNothing",
     .op = "get_coupon_list",
     .setup = ignore_file("-100"),
     .result = Json::array()},
    {.name = "CouponsHiddenUntilLaterAskNothing",
     .op = "get_coupon_list",
     .setup = ignore_file("1700003600"),
     .result = Json::array()},
    {.name = "CouponsShownPassedOn",
     .op = "get_coupon_list",
     .setup = ignore_file("0"),
     .answers = {R"([{"id":1}])"},
     .sent = {{plugin("get_coupon_list"), kNoFields}},
     .result = J(R"([{"id":1}])")},
    {.name = "CouponsCloudDownIsAnEmptyList",
     .op = "get_coupon_list",
     .answers = {Fail{}},
     .sent = {{plugin("get_coupon_list"), kNoFields}},
     .result = Json::array()},
    {.name = "CouponsFalseAnswerIsAnEmptyList",
     .op = "get_coupon_list",
     .answers = {"false"},
     .sent = {{plugin("get_coupon_list"), kNoFields}},
     .result = Json::array()},
    {.name = "ApplyPassedOn",
     .op = "get_apply_copon",
     .answers = {kOk.dump()},
     .sent = {{plugin("apply_coupon"), kNoFields}},
     .result = kOk},
    {.name = "ApplyIgnoresHiddenOffers",
     .op = "get_apply_copon",
     .setup = ignore_file("-100"),
     .answers = {kOk.dump()},
     .sent = {{plugin("apply_coupon"), kNoFields}},
     .result = kOk},
    {.name = "ApplyCloudDownIsAnError",
     .op = "get_apply_copon",
     .answers = {Fail{}},
     .sent = {{plugin("apply_coupon"), kNoFields}},
     .fails = Fails::Module},
    {.name = "ApplyZeroIsAnError",
     .op = "get_apply_copon",
     .answers = {"0"},
     .sent = {{plugin("apply_coupon"), kNoFields}},
     .fails = Fails::Module},
    {.name = "CreditsPassedOn",
     .op = "get_credits",
     .answers = {R"({"credits":100})"},
     .sent = {{v2("user/get_credits"), kNoFields}},
     .result = J(R"({"credits":100})")},
    {.name = "CreditsCloudDown",
     .op = "get_credits",
     .answers = {Fail{}},
     .sent = {{v2("user/get_credits"), kNoFields}},
     .result = nullptr},
    {.name = "AccountCouponsPassedOn",
     .op = "get_coupons",
     .answers = {R"([{"code":"C1"}])"},
     .sent = {{v2("user/get_coupons"), kNoFields}},
     .result = J(R"([{"code":"C1"}])")},
    {.name = "LastPaidTimeSendsAnInteger",
     .op = "get_last_paid_time",
     .get = {{"pid", "7"}},
     .answers = {R"({"time":1690000000})"},
     .sent = {{v2("order/product/get_last_paid_time"), enveloped(fields({{"product_id", 7}}))}},
     .result = J(R"({"time":1690000000})")},
    {.name = "LastPaidTimeSpacedSignedPid",
     .op = "get_last_paid_time",
     .get = {{"pid", " -7\n"}},
     .answers = {"{}"},
     .sent = {{v2("order/product/get_last_paid_time"), enveloped(fields({{"product_id", -7}}))}},
     .result = nullptr},
    {.name = "LastPaidTimeBadPidSendsNothing",
     .op = "get_last_paid_time",
     .get = {{"pid", "x7"}},
     .fails = Fails::Conversion},
    {.name = "LastPaidTimeWithoutPidSendsNothing", .op = "get_last_paid_time", .fails = Fails::Missing},
    {.name = "SetUserRecClearsUpdateInfo",
     .op = "set_user_rec",
     .answers = {kOk.dump()},
     .sent = {{wpanel("set_user_rec"), kNoFields}},
     .result = kOk,
     .check = update_info_cleared},
    {.name = "SetUserRecRefusalAlsoClears",
     .op = "set_user_rec",
     .answers = {kRefused.dump()},
     .sent = {{wpanel("set_user_rec"), kNoFields}},
     .result = kRefused,
     .check = update_info_cleared},
    {.name = "SetUserRecWithoutUpdateInfo",
     .op = "set_user_rec",
     .setup = [](RecordingHost& fake) { fake.session.values.erase("updateInfo"); },
     .answers = {kOk.dump()},
     .sent = {{wpanel("set_user_rec"), kNoFields}},
     .result = kOk,
     .check = update_info_cleared},
    {.name = "SetUserRecWithoutSession",
     .op = "set_user_rec",
     .session = false,
     .answers = {kOk.dump()},
     .sent = {{wpanel("set_user_rec"), kNoFields}},
     .result = kOk},
    {.name = "SetUserRecCloudDownKeepsUpdateInfo",
     .op = "set_user_rec",
     .answers = {Fail{}},
     .sent = {{wpanel("set_user_rec"), kNoFields}},
     .result = status(false, kNoConnection)},
    {.name = "SetUserAdviserSendsStatusText",
     .op = "set_user_adviser",
     .get = {{"status", "1"}},
     .answers = {kOk.dump()},
     .sent = {{wpanel("set_user_adviser"), enveloped(fields({{"status", "1"}}))}},
     .result = kOk,
     .check = update_info_cleared},
    {.name = "SetUserAdviserWithoutStatusSendsNothing", .op = "set_user_adviser", .fails = Fails::Missing},
    {.name = "SetUserAdviserEmptyAnswer",
     .op = "set_user_adviser",
     .get = {{"status", "0"}},
     .answers = {"{}"},
     .sent = {{wpanel("set_user_adviser"), enveloped(fields({{"status", "0"}}))}},
     .result = status(false, kNoConnection)},
};

class AccountOperation : public ::testing::TestWithParam<Case> {};
TEST_P(AccountOperation, Runs) {
  // The seed has to come before the row's own setup, because SetUserRecWithoutUpdateInfo erases
  // the entry again to start without it.
  Case c = preceded_by(GetParam(), [](RecordingHost& fake) { fake.session.values["updateInfo"] = {{"credits", 1}}; });
  // A row without a check holds an empty function, which tests false and gets the stricter
  // default. Every query is thereby also tested for leaving the session alone, as is
  // SetUserRecWithoutSession, where the seeded value must survive a successful answer.
  if (!c.check) c.check = update_info_kept;
  run(c);
}
INSTANTIATE_TEST_SUITE_P(Account, AccountOperation, ::testing::ValuesIn(kOpCases), case_name);

}  // namespace
}  // namespace vardo::cases
