// The class frame: the registry of operations and the calling conventions.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "fake_host.hpp"

namespace vardo {
namespace {

using fake::FakeHost;

// The request parameters as a panel program spells them.
TEST(RequestParameters, ABracedListOfPairsIsAParameterSet) {
  const Get one({{"pid", "1"}});
  EXPECT_FALSE(one.is_null());
  EXPECT_EQ(one.find("pid"), "1");
  const Get two{{"pid", "1"}, {"cycle", "12"}};
  EXPECT_EQ(two.values().size(), 2U);
  EXPECT_EQ(two.find("cycle"), "12");
  const Get from_map(std::map<std::string, std::string>{{"a", ""}});
  EXPECT_TRUE(from_map.has("a"));
  EXPECT_TRUE(Get{}.is_null());  // no parameters at all, as None
  EXPECT_FALSE(Get::empty().is_null());
}

TEST(Registry, HoldsExactlyTheOperationsOfTheClass) {
  // Written out by hand rather than derived from the registry, so adding, renaming or removing an
  // operation fails here until this list is changed as well.
  const std::set<std::string> expected{"create_serverid",
                                       "get_serverid",
                                       "send_cloud",
                                       "send_cloud_pro",
                                       "send_cloud_v2",
                                       "send_cloud_wpanel",
                                       "send_cloud_suite",
                                       "get_plugin_list",
                                       "get_plugin_info",
                                       "get_plugin_price",
                                       "get_plugin_remarks",
                                       "get_product_discount_by",
                                       "get_business_plugin",
                                       "get_ad_list",
                                       "get_voucher_plugin",
                                       "create_order_voucher_plugin",
                                       "get_re_order_status_plugin",
                                       "create_order",
                                       "create_order_voucher",
                                       "create_plugin_other_order",
                                       "get_buy_code",
                                       "check_pay_status",
                                       "get_wx_order_status",
                                       "flush_pay_status",
                                       "get_order_status",
                                       "get_re_order_status",
                                       "get_order_stat",
                                       "get_voucher",
                                       "get_coupon_list",
                                       "ignore_coupon_time",
                                       "get_ignore_time",
                                       "get_apply_copon",
                                       "get_credits",
                                       "get_last_paid_time",
                                       "get_coupons",
                                       "set_user_rec",
                                       "set_user_adviser",
                                       "get_suite_list",
                                       "create_suite_order",
                                       "get_suite_pay_result",
                                       "unbind_authorization",
                                       "rest_unbind_count",
                                       "get_pay_unbind_count"};
  std::set<std::string> names;
  // A set would silently merge two entries of the same name, and the comparison below would still
  // pass. The flag returned by insert is false for a repeated name, so a duplicate is reported
  // here.
  for (const auto& op : operations()) EXPECT_TRUE(names.insert(std::string(op.name)).second) << op.name;
  EXPECT_EQ(names, expected);
}

// The search of the sorted index finds each row itself, and nothing for a
// text that is only near a name: a prefix, a longer word, another case, a
// word that sorts between two names or past the last.
TEST(Registry, EachNameFindsItsOwnRowAndNearTextsFindNone) {
  for (const auto& op : operations()) {
    EXPECT_EQ(find_operation(op.name), &op) << op.name;
    const std::string name(op.name);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& near : {name.substr(0, name.size() - 1), name + "_", name + std::string(1, '\0'), upper,
                                    name.substr(0, name.size() - 1) + "~"}) {
      EXPECT_EQ(find_operation(near), nullptr) << near;
    }
  }
  for (const char* text : {"", "a", "~", "zzz", "get", "get_"}) EXPECT_EQ(find_operation(text), nullptr) << text;
}

TEST(Registry, EveryOperationIsCallableByName) {
  // Each operation runs (or fails with an error of its own) when called with
  // its arguments: none is left without a body behind the registry.
  for (const auto& op : operations()) {
    SCOPED_TRACE(std::string(op.name));
    // A fresh host for each operation keeps files, session values and posts of one from affecting
    // the next.
    FakeHost fake;
    Host host = fake.host();
    std::vector<Arg> args;
    // Gives each operation the smallest argument list its signature accepts; Force takes none
    // because its one argument may be left out. There is no default label, so a compiler that
    // warns about unhandled enumerators points here when Signature grows.
    switch (op.signature) {
      case Signature::Get: args = {Get::empty()}; break;
      case Signature::Nothing: break;
      case Signature::Force: break;
      case Signature::Transport: args = {Json("x"), Json::object()}; break;
      case Signature::PluginName: args = {Json("waf")}; break;
    }
    try {
      call(host, op.name, args);
    } catch (const ArgumentError& e) {
      // This handler has to stand before the general one, which would swallow the error. An
      // ArgumentError means that the call was refused before any body ran, which is exactly what
      // this test rules out.
      ADD_FAILURE() << e.what();
    } catch (const std::exception&) {  // an operation's own failure is fine here
    }
  }
}

// The fronts read who may call what from the registry alone: the page gets
// none of the roads that post arbitrary fields with the account's identity
// or that mint or read identifiers; the command line and Python get all.
TEST(Registry, BrowserIsOfferedNoTransportNorIdentifier) {
  // An operation newly closed to the browser must be added here, and one opened to it removed, so
  // a change of access cannot pass unnoticed.
  const std::set<std::string> not_browser{"create_serverid", "get_serverid",      "send_cloud",       "send_cloud_pro",
                                          "send_cloud_v2",   "send_cloud_wpanel", "send_cloud_suite", "get_ad_list"};
  std::set<std::string> hidden;
  for (const auto& op : operations()) {
    SCOPED_TRACE(std::string(op.name));
    EXPECT_TRUE(op.fronts.command_line);
    EXPECT_TRUE(op.fronts.python);
    EXPECT_FALSE(op.summary.empty()) << "the help texts show it";
    if (!op.fronts.browser) hidden.emplace(op.name);
    // The page calls with request parameters or a plugin's name only.
    if (op.fronts.browser) {
      // Checks the same rule from the other side: whatever the list says, a browser operation with
      // a transport, force or empty signature fails.
      EXPECT_TRUE(op.signature == Signature::Get || op.signature == Signature::PluginName);
    }
  }
  EXPECT_EQ(hidden, not_browser);
}

TEST(Registry, StoredDocumentsHaveTheirTextForm) {
  std::set<std::string> with_text;
  for (const auto& op : operations())
    if (has_document_form(op.name)) with_text.emplace(op.name);
  // Compares the full set, so a further operation gaining a document form fails as well as one of
  // these two losing it.
  EXPECT_EQ(with_text, (std::set<std::string>{"get_plugin_list", "get_business_plugin"}));
  FakeHost fake;
  Host host = fake.host();
  // The first call names an existing operation that has no document form; the second names one
  // that has it but omits its Get. Both are refused with the same error type.
  EXPECT_THROW(call_document(host, "get_credits", {Get::empty()}), ArgumentError);
  EXPECT_THROW(call_document(host, "get_plugin_list", {}), ArgumentError);
}

// A transport through call_transport extends the caller's own map; through
// call() it works on a copy. Anything but a transport is refused unsent.
TEST(Registry, TransportExtendsTheCallersMapInPlace) {
  FakeHost fake;
  // A complete login, so that the transport has identity fields to add; the uid is looked for in
  // the map below.
  fake.login({{"uid", 1001}, {"access_key", "k"}, {"serverid", std::string(64, 'a')}});
  // Two answers for the two calls that may post. Their different contents show which call received
  // which.
  fake.answer_text("[1]");
  fake.answer_text("[2]");
  Host host = fake.host();
  Json params = Json{{"pid", "5"}};
  EXPECT_EQ(call(host, "send_cloud", {Json("x"), params}), Json::array({1}));
  // The exact text shows that call() left the caller's map without uid or any other added field.
  EXPECT_EQ(params.dump(), R"({"pid":"5"})");
  EXPECT_EQ(call_transport(host, "send_cloud", Json("x"), params), Json::array({2}));
  // The fallback 0 would appear if uid were absent, so 1001 proves that the field was written into
  // this very map.
  EXPECT_EQ(params.value("uid", 0), 1001) << params.dump();
  EXPECT_THROW(call_transport(host, "get_credits", Json("x"), params), ArgumentError);
  EXPECT_THROW(call_transport(host, "no_such_operation", Json("x"), params), ArgumentError);
  // Both accepted calls posted once each, so the two refused ones sent nothing.
  EXPECT_EQ(fake.posts.size(), 2U);
}

// One call and whether its argument list is accepted. The operation is a plain text, so a row can
// also name one that does not exist.
struct ArityCase {
  std::string name;
  std::string operation;
  std::vector<Arg> args;
  bool accepted;
};

class Arity : public ::testing::TestWithParam<ArityCase> {};

TEST_P(Arity, WrongArgumentsFailBeforeTheBodyRuns) {
  const ArityCase& c = GetParam();
  FakeHost fake;
  // Queued for the rows whose operation posts; the others leave it unused.
  fake.answer("[1]");
  Host host = fake.host();
  if (c.accepted) {
    // Fails on any exception, not just ArgumentError, so an accepted row must also run its body
    // through without an error.
    EXPECT_NO_THROW(call(host, c.operation, c.args));
  } else {
    EXPECT_THROW(call(host, c.operation, c.args), ArgumentError);
    // With neither a post nor a write, the refusal must have come before the operation had any
    // effect.
    EXPECT_TRUE(fake.posts.empty());
    EXPECT_TRUE(fake.writes.empty());
  }
}

// The rows mark the edges of each signature. get_serverid takes no argument or one, but not two;
// create_serverid needs exactly one and accepts null or 5 alike; send_cloud refuses a missing
// second argument but takes 3 in its place. A text where a Get belongs and an unknown name end in
// the same ArgumentError.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arity,
    ::testing::Values(ArityCase{"AdListTakesNothing", "get_ad_list", {}, true},
                      ArityCase{"AdListRefusesParameters", "get_ad_list", {Get::empty()}, false},
                      ArityCase{"ServeridWithoutForce", "get_serverid", {}, true},
                      ArityCase{"ServeridWithForce", "get_serverid", {Json(true)}, true},
                      ArityCase{"ServeridTwoArguments", "get_serverid", {Json(true), Json(false)}, false},
                      ArityCase{"CreateServeridNeedsItsArgument", "create_serverid", {}, false},
                      ArityCase{"CreateServeridTakesNull", "create_serverid", {Json(nullptr)}, true},
                      ArityCase{"CreateServeridIgnoresWhatItIsGiven", "create_serverid", {Json(5)}, true},
                      ArityCase{"TransportNeedsParams", "send_cloud", {Json("x")}, false},
                      ArityCase{"TransportTakesParamsOfAnyKind", "send_cloud", {Json("x"), Json(3)}, true},
                      ArityCase{"TransportComplete", "send_cloud", {Json("x"), Json::object()}, true},
                      ArityCase{"GetOperationNeedsGet", "get_credits", {}, false},
                      ArityCase{"GetOperationRefusesAText", "get_credits", {Json("pid")}, false},
                      ArityCase{"UnknownOperation", "get_everything", {}, false}),
    [](const auto& row) { return row.param.name; });

TEST(Frame, AdListIsAlwaysNull) {
  FakeHost fake;
  Host host = fake.host();
  EXPECT_EQ(call(host, "get_ad_list", {}), nullptr);
}

TEST(Frame, ConstantsHaveTheirValues) {
  // These are C strings, so EXPECT_STREQ compares their characters; a plain equality check would
  // compare addresses.
  EXPECT_STREQ(panelAuth::_product_list_path, "data/product_list.pl");
  EXPECT_STREQ(panelAuth::_product_bay_path, "data/product_bay.pl");
  EXPECT_STREQ(panelAuth::_product_id, "100000030");
}

TEST(Frame, MissingParameterIsAnErrorToTheHost) {
  // Both Get::empty() and Get::none() count as lacking the parameter, whereas one that is present
  // with an empty text is returned as it is.
  EXPECT_THROW(param(Get::empty(), "pid"), MissingParameter);
  EXPECT_THROW(param(Get::none(), "pid"), MissingParameter);
  EXPECT_EQ(param(fake::get_of({{"pid", ""}}), "pid"), "");
  // The fallback comes back as a JSON text, not as the number 1.
  EXPECT_EQ(param_or(Get::empty(), "cycle", "1"), Json("1"));
  // Blanks around the digits are dropped, so " 12 " reads as 12, but a leading letter as in "x7"
  // makes the whole text invalid.
  EXPECT_EQ(int_param(fake::get_of({{"pid", " 12 "}}), "pid"), 12);
  EXPECT_THROW(int_param(fake::get_of({{"pid", "x7"}}), "pid"), ConversionError);
}

// The parameters the help texts name are the ones the operations read: with
// every named parameter given, none is missing; without a required one, the
// operation stops for want of it (an error naming it, or a failed status
// record); the optional ones may all be left out.
TEST(Registry, NamedParametersAreTheOnesTheOperationsRead) {
  // Calls one operation with the named parameters and returns a pair: the message of a
  // MissingParameter, or an empty text, and the result, or null after any error. The three return
  // statements must build the same pair type, since the lambda's return type is deduced from them.
  const auto run = [](const OperationInfo& op, const std::vector<std::string>& given) {
    FakeHost fake;
    fake.login({{"uid", 1001}, {"access_key", "k"}, {"serverid", std::string(64, 'a')}});
    // Answers every post with success, however many an operation sends, so no row stops for want
    // of a queued answer.
    fake.responder = [](const fake::Post&) { return fake::Answer(std::string(R"({"status": true, "msg": "ok"})")); };
    Host host = fake.host();
    Get get = Get::empty();
    // The value "1" serves as a text and as an integer, so a parameter read by int_param does not
    // fail on conversion.
    for (const std::string& name : given) get.set(name, "1");
    try {
      return std::make_pair(std::string(), call(host, op.name, {get}));
    } catch (const MissingParameter& e) {
      return std::make_pair(std::string(e.what()), Json());
    } catch (const std::exception&) {  // anything else: the parameters were all there
      return std::make_pair(std::string(), Json());
    }
  };
  // Accepts two ways of stopping. The quotes around the name matter: looking for pid without them
  // would also match a longer name containing it. Without a message, the result must be a record
  // whose status is falsy, which the responder itself does not send.
  const auto stopped_for = [](const std::pair<std::string, Json>& outcome, const std::string& name) {
    if (!outcome.first.empty()) return outcome.first.find("'" + name + "'") != std::string::npos;
    const Json& record = outcome.second;
    return record.is_object() && record.contains("status") && !truthy(record["status"]);
  };
  for (const auto& op : operations()) {
    // An operation that takes no Get or does not read it must name no parameters, and there is
    // nothing to try out for it.
    if (op.signature != Signature::Get || !op.reads_argument) {
      EXPECT_TRUE(op.parameters.empty()) << op.name << " takes no request parameters";
      continue;
    }
    SCOPED_TRACE(std::string(op.name));
    const std::vector<Parameter> parameters = request_parameters(op);
    std::vector<std::string> all, needed;
    for (const Parameter& p : parameters) {
      all.push_back(p.name);
      // Holds the required names and, for each group of alternatives, the one name that stands for
      // it. For "pid [num] a|b|c" that is pid and a.
      if (p.need != Parameter::Need::Optional) needed.push_back(p.name);
    }
    // Parameters beyond the required ones are given as well; a missing one here means that the
    // operation reads something its list does not mention.
    EXPECT_EQ(run(op, all).first, "") << "a parameter the operation reads is not named";
    EXPECT_EQ(run(op, needed).first, "") << "a parameter named optional is required";
    for (const Parameter& p : parameters) {
      if (p.need == Parameter::Need::Optional) continue;
      std::vector<std::string> without;
      // Removes just the one parameter under test, so that no other missing one can be the reason
      // for stopping.
      for (const std::string& name : needed)
        if (name != p.name) without.push_back(name);
      EXPECT_TRUE(stopped_for(run(op, without), p.name)) << p.name << " is named required but is not";
      if (p.need == Parameter::Need::OneOf) {
        // Each alternative is added to the list without the group. For "pid [num] a|b|c" the calls
        // carry pid with a, pid with b and pid with c, and none may report a missing parameter.
        for (const std::string& other : p.alternatives) {
          std::vector<std::string> instead = without;
          instead.push_back(other);
          EXPECT_EQ(run(op, instead).first, "") << other << " does not stand in for " << p.name;
        }
      }
    }
  }
}

TEST(Registry, ParameterListsRead) {
  // Works on a copy of the entry, so the registry keeps its own parameter list for the other
  // tests.
  OperationInfo info = *find_operation("get_buy_code");
  // The double blank is deliberate input: it must not produce an empty fourth entry.
  info = info.with_parameters("pid  [num] a|b|c");
  const std::vector<Parameter> p = request_parameters(info);
  // ASSERT_EQ ends the test on a wrong size, since the lines below index up to p[2].
  ASSERT_EQ(p.size(), 3U);
  EXPECT_EQ(p[0].name, "pid");
  EXPECT_EQ(p[0].need, Parameter::Need::Required);
  EXPECT_EQ(p[1].name, "num");
  EXPECT_EQ(p[1].need, Parameter::Need::Optional);
  // A group is named after its first alternative, and that name also stays in the list of
  // alternatives.
  EXPECT_EQ(p[2].name, "a");
  EXPECT_EQ(p[2].need, Parameter::Need::OneOf);
  EXPECT_EQ(p[2].alternatives, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace vardo
