// The class frame: request-parameter reading, the shared session helpers and
// the registry of operations by name.
#include "panelAuth.hpp"

#include <algorithm>
#include <array>

namespace vardo {

// Turns an operation name and a list of loosely typed arguments into a member call on a
// short-lived panelAuth. A row of the constant table holds the member pointer and the signature
// that its constructor derived from it; call() switches on that signature, checks the number and
// kind of arguments, then invokes the member. Nothing is kept between calls here: the object only
// refers to the caller's Host, which must outlive the call, and session and cache are reached
// through it. The parameter readers serve the operations themselves, while request_parameters()
// only parses the rows' descriptive text, which call() does not enforce.
const std::string& param(const Get& get, const std::string& name) {
  const auto& values = get.values();
  auto it = values.find(name);
  if (it == values.end()) throw MissingParameter(name);
  // A reference to the stored text, not a copy: it holds only while the map behind get.values()
  // lives and keeps this entry. A parameter that is present but empty is returned as empty text,
  // not as missing.
  return it->second;
}

Json param_or(const Get& get, const std::string& name, Json fallback) {
  // A present parameter stays text whatever the type of the fallback: cycle=3 gives "3", not the
  // number 3.
  if (auto value = get.find(name)) return Json(*value);
  return fallback;
}

Json int_param(const Get& get, const std::string& name) {
  const std::string& text = param(get, name);
  auto value = parse_integer(text);
  // Absence has already thrown MissingParameter in param(), so a ConversionError means that the
  // parameter was sent but its text was refused.
  if (!value) throw ConversionError("request parameter '" + name + "' is not an integer: '" + text + "'");
  return *value;
}

Json panelAuth::params_of(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json map = Json::object();
  // Fields are assigned in list order, so a repeated key keeps its last value. Starting from an
  // object rather than null makes an empty list give {}.
  for (const auto& [key, value] : fields) map[key] = value;
  return map;
}

Session& panelAuth::session() {
  // Tested at use, not in the constructor, so operations that never touch the session also run on
  // a Host without one.
  if (host_.session == nullptr) throw UnboundError("no session is bound to this request");
  return *host_.session;
}

Cache& panelAuth::cache() {
  if (host_.cache == nullptr) throw UnboundError("no cache is bound to this process");
  return *host_.cache;
}

bool panelAuth::session_flag(const std::string& key) {
  auto value = session().get(key);
  // An absent key and a key stored with a falsy value both read as false; only a truthy value sets
  // the flag.
  return value && truthy(*value);
}

// The result is JSON null. Its row has the Nothing signature, so call() refuses even a null
// argument for it.
Json panelAuth::get_ad_list() { return nullptr; }

// ---- The registry ----

namespace {

constexpr Fronts kEveryFront{};
// Posting arbitrary fields with the account's identity, or minting and
// reading identifiers, is not for a web page: the command line and the
// host's own Python code only.
constexpr Fronts kNotBrowser{.browser = false};

using P = panelAuth;

constexpr std::array kOperations{
    OperationInfo{"create_serverid", IgnoresArgument{&P::create_serverid}, kNotBrowser,
                  "the account record, given an installation identifier first"}
        .local(),
    OperationInfo{"get_serverid", &P::get_serverid, kNotBrowser,
                  "the installation identifier (force=true makes a new one)"}
        .local(),
    OperationInfo{"send_cloud", &P::send_cloud, kNotBrowser, "posts to the plugin root"},
    OperationInfo{"send_cloud_pro", &P::send_cloud_pro, kNotBrowser, "posts to the invite root"},
    OperationInfo{"send_cloud_v2", &P::send_cloud_v2, kNotBrowser, "posts to the cloud API root"},
    OperationInfo{"send_cloud_wpanel", &P::send_cloud_wpanel, kNotBrowser, "posts to the wpanel root"},
    OperationInfo{"send_cloud_suite", &P::send_cloud_suite, kNotBrowser, "posts to the suite root"},
    OperationInfo{"get_plugin_list", &P::get_plugin_list, kEveryFront,
                  "the account's purchased plugins (cached for the session)", &P::get_plugin_list_text},
    OperationInfo{"get_plugin_info", &P::get_plugin_info, kEveryFront, "one plugin's catalogue record, by name"},
    OperationInfo{"get_plugin_price", &P::get_plugin_price, kEveryFront,
                  "price and discounts of a plugin, by its id or its name"}
        .with_parameters("pid|pluginName"),
    OperationInfo{"get_plugin_remarks", &P::get_plugin_remarks, kEveryFront, "the plugin remarks"},
    OperationInfo{"get_product_discount_by", &P::get_product_discount_by, kEveryFront, "the edition discount list"},
    OperationInfo{"get_business_plugin", &P::get_business_plugin, kEveryFront,
                  "the store catalogue (cached for the session)", &P::get_business_plugin_text},
    OperationInfo{"get_ad_list", &P::get_ad_list, kNotBrowser, "always null"}.local(),
    OperationInfo{"get_voucher_plugin", &P::get_voucher_plugin, kEveryFront, "vouchers that can renew a plugin"}
        .with_parameters("[pid]"),
    OperationInfo{"create_order_voucher_plugin", &P::create_order_voucher_plugin, kEveryFront,
                  "renews a plugin with a voucher"}
        .with_parameters("[pid] [code]"),
    OperationInfo{"get_re_order_status_plugin", &P::get_re_order_status_plugin, kEveryFront,
                  "renewal status of a plugin"}
        .with_parameters("[pid]"),
    OperationInfo{"create_order", &P::create_order, kEveryFront, "creates an edition order"}.with_parameters("[cycle]"),
    OperationInfo{"create_order_voucher", &P::create_order_voucher, kEveryFront,
                  "creates an edition order paid with a voucher"}
        .with_parameters("[code]"),
    OperationInfo{"create_plugin_other_order", &P::create_plugin_other_order, kEveryFront,
                  "creates a plugin order at the home site (type=1: a renewal)"}
        .with_parameters("pid cycle type"),
    OperationInfo{"get_buy_code", &P::get_buy_code, kEveryFront, "creates a plugin order and returns its payment code"}
        .with_parameters("pid cycle [num] [source] [coupon]"),
    OperationInfo{"check_pay_status", &P::check_pay_status, kEveryFront, "whether a payment has been made"}
        .with_parameters("id"),
    OperationInfo{"get_wx_order_status", &P::get_wx_order_status, kEveryFront,
                  "whether a payment has been made, by its wxoid"}
        .with_parameters("wxoid [kf]"),
    OperationInfo{"flush_pay_status", &P::flush_pay_status, kEveryFront, "refreshes the purchased-plugin list"},
    OperationInfo{"get_order_status", &P::get_order_status, kEveryFront, "status of the edition order"},
    OperationInfo{"get_re_order_status", &P::get_re_order_status, kEveryFront, "status of the edition renewal"},
    OperationInfo{"get_order_stat", &P::get_order_stat, kEveryFront, "whether a home-site order is paid"}
        .with_parameters("oid type"),
    OperationInfo{"get_voucher", &P::get_voucher, kEveryFront, "the edition's vouchers"},
    OperationInfo{"get_coupon_list", &P::get_coupon_list, kEveryFront, "the coupon offers, unless hidden"},
    OperationInfo{"ignore_coupon_time", &P::ignore_coupon_time, kEveryFront,
                  "hides coupon offers until limit_time (-100: for good)"}
        .with_parameters("limit_time")
        .local(),
    OperationInfo{"get_ignore_time", &P::get_ignore_time, kEveryFront, "1 while coupon offers are hidden, else 0"}
        .local(),
    OperationInfo{"get_apply_copon", &P::get_apply_copon, kEveryFront, "the answer of the cloud's apply_coupon"},
    OperationInfo{"get_credits", &P::get_credits, kEveryFront, "the account's credits"},
    OperationInfo{"get_last_paid_time", &P::get_last_paid_time, kEveryFront, "last paid time of a product"}
        .with_parameters("pid"),
    OperationInfo{"get_coupons", &P::get_coupons, kEveryFront, "the account's coupons"},
    OperationInfo{"set_user_rec", &P::set_user_rec, kEveryFront, "sends the account's set_user_rec"},
    OperationInfo{"set_user_adviser", &P::set_user_adviser, kEveryFront, "sends the account's set_user_adviser"}
        .with_parameters("status"),
    OperationInfo{"get_suite_list", &P::get_suite_list, kEveryFront, "the suite catalogue, or one suite"}
        .with_parameters("[suite_id]"),
    OperationInfo{"create_suite_order", &P::create_suite_order, kEveryFront, "creates a suite order"}.with_parameters(
        "suite_id cycle [order_id]"),
    OperationInfo{"get_suite_pay_result", &P::get_suite_pay_result, kEveryFront, "payment result of a suite order"}
        .with_parameters("order_id"),
    OperationInfo{"unbind_authorization", &P::unbind_authorization, kEveryFront,
                  "releases the edition's authorization from this server"},
    OperationInfo{"rest_unbind_count", &P::rest_unbind_count, kEveryFront, "unbindings left for the current order"},
    OperationInfo{"get_pay_unbind_count", &P::get_pay_unbind_count, kEveryFront, "creates an order for more unbindings"}
        .with_parameters("pid"),
};

// Only an operation that takes request parameters names them.
constexpr bool parameters_only_with_requests() {
  return std::all_of(kOperations.begin(), kOperations.end(),
                     [](const OperationInfo& op) { return op.parameters.empty() || op.signature == Signature::Get; });
}
static_assert(parameters_only_with_requests());

// The rows by name, sorted once when the program is built.
constexpr auto kByName = [] {
  std::array<std::size_t, kOperations.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kOperations[a].name < kOperations[b].name; });
  return order;
}();
constexpr bool names_are_unique() {
  for (std::size_t i = 1; i < kByName.size(); ++i)
    if (kOperations[kByName[i - 1]].name == kOperations[kByName[i]].name) return false;
  return true;
}
static_assert(names_are_unique());

// ---- The signatures: how each is given its arguments and called ----

using Kind = ArgumentShape::Kind;
constexpr std::array<ArgumentShape, 1> kGetArguments{{{"get", Kind::Request}}};
constexpr std::array<ArgumentShape, 1> kForceArguments{{{"force", Kind::Flag, true}}};
constexpr std::array<ArgumentShape, 2> kTransportArguments{{{"module", Kind::Value}, {"params", Kind::Fields}}};
constexpr std::array<ArgumentShape, 1> kPluginNameArguments{{{"pluginName", Kind::Value}}};

// By Signature, in its order.
constexpr std::array<SignatureShape, 5> kSignatures{{
    {Signature::Get, kGetArguments, "", "", ""},
    {Signature::Nothing, {}, "", "", "It takes no arguments."},
    {Signature::Force, kForceArguments, "[true|false]", "",
     "true: make a new one even when one is stored; false (the default): keep the stored one."},
    {Signature::Transport, kTransportArguments, "PATH [NAME=VALUE ...]", "the cloud PATH, then NAME=VALUE fields",
     "PATH is the cloud path under the root; each NAME=VALUE is a field posted with the account's identity."},
    {Signature::PluginName, kPluginNameArguments, "PLUGINNAME", "the plugin's name",
     "PLUGINNAME is the plugin's name in the catalogue."},
}};

constexpr bool signatures_in_order() {
  for (std::size_t i = 0; i < kSignatures.size(); ++i)
    if (static_cast<std::size_t>(kSignatures[i].signature) != i) return false;
  return true;
}
static_assert(signatures_in_order());

// The request parameters of a call: a Get, or null standing for "none".
Get as_get(const Arg& arg, std::string_view operation) {
  if (const Get* get = std::get_if<Get>(&arg)) return *get;
  // Arg has two alternatives, so what is not a Get is a Json here; a value other than null is
  // refused rather than read as parameters.
  if (std::get<Json>(arg).is_null()) return Get::none();
  throw ArgumentError(std::string(operation) + "() takes request parameters as its argument");
}

const Json& as_value(const Arg& arg, std::string_view operation) {
  // The reference points into the caller's Arg, which has to outlive its use; in call() the args
  // vector does.
  if (const Json* value = std::get_if<Json>(&arg)) return *value;
  throw ArgumentError(std::string(operation) + "() does not take request parameters here");
}

void expect_count(std::string_view name, std::size_t given, std::size_t low, std::size_t high) {
  if (given >= low && given <= high) return;
  // Both bounds are inclusive, and the plural follows the upper one: 2 arguments for a 0 to 1
  // range read "takes 0 to 1 argument (2 given)", while 1 argument for none reads "takes 0
  // arguments (1 given)".
  std::string expected = low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
  throw ArgumentError(std::string(name) + "() takes " + expected + " argument" + (high == 1 ? "" : "s") + " (" +
                      std::to_string(given) + " given)");
}

// A wrong number of arguments for the operation's signature.
void expect_arguments(const OperationInfo& info, std::size_t given) {
  const auto& arguments = info.arguments().arguments;
  const auto required = static_cast<std::size_t>(
      std::count_if(arguments.begin(), arguments.end(), [](const ArgumentShape& a) { return !a.optional; }));
  expect_count(info.name, given, required, arguments.size());
}

// Calls the member with the arguments read the way its signature takes
// them; the number of arguments has been checked.
struct Invoke {
  panelAuth& object;
  const OperationInfo& info;
  const std::vector<Arg>& args;

  Json operator()(GetMethod m) const {
    Get get = info.reads_argument ? as_get(args[0], info.name) : Get::none();
    return (object.*m)(get);
  }
  Json operator()(NothingMethod m) const { return (object.*m)(); }
  Json operator()(ForceMethod m) const {
    return (object.*m)(args.empty() ? false : truthy(as_value(args[0], info.name)));
  }
  Json operator()(TransportMethod m) const {
    Json params = as_value(args[1], info.name);
    const Json& module = as_value(args[0], info.name);
    return (object.*m)(module, params);
  }
  Json operator()(PluginNameMethod m) const { return (object.*m)(as_value(args[0], info.name)); }
};

const OperationInfo& known(std::string_view name) {
  const OperationInfo* info = find_operation(name);
  if (info == nullptr) throw ArgumentError("no operation named '" + std::string(name) + "'");
  // Refers to a row of the constant table, so it stays valid after the call.
  return *info;
}

}  // namespace

const SignatureShape& signature_shape(Signature signature) {
  return kSignatures.at(static_cast<std::size_t>(signature));
}

// The span views an array with static storage, so callers may keep it and pointers to its rows.
std::span<const OperationInfo> operations() { return kOperations; }

std::vector<Parameter> request_parameters(const OperationInfo& info) {
  std::vector<Parameter> out;
  std::string_view rest = info.parameters;
  while (!rest.empty()) {
    // The last word has no space after it, so find gives npos and min cuts it to the end. In "pid
    // cycle type" the first end is 3; at the remaining "type" it is 4.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view word = rest.substr(0, end);
    // Steps over the word and its space. After the last word end + 1 would pass the end of the
    // view, which remove_prefix does not allow: for "type" it is 5, limited to 4, which empties
    // rest and ends the loop.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Two spaces in a row give an empty word; it must be skipped before front() and back(), which
    // need at least one character.
    if (word.empty()) continue;
    Parameter parameter;
    if (word.front() == '[' && word.back() == ']') {
      parameter.need = Parameter::Need::Optional;
      // Drops both brackets: "[num]" has 5 characters, so the 3 from index 1 remain, "num".
      word = word.substr(1, word.size() - 2);
    }
    // Each pass cuts off the name before the next bar. For "pid|pluginName" the bar is at 3: "pid"
    // is stored, "pluginName" remains and the loop ends. Setting OneOf here also replaces an
    // Optional set by brackets.
    for (std::size_t bar = word.find('|'); bar != std::string_view::npos; bar = word.find('|')) {
      parameter.need = Parameter::Need::OneOf;
      parameter.alternatives.emplace_back(word.substr(0, bar));
      word.remove_prefix(bar + 1);
    }
    // The name after the last bar has none behind it, so the loop leaves it in word and it is
    // added here.
    if (parameter.need == Parameter::Need::OneOf) parameter.alternatives.emplace_back(word);
    // With alternatives the first one stands as the name, "pid" in the example; otherwise the word
    // itself does.
    parameter.name = parameter.alternatives.empty() ? std::string(word) : parameter.alternatives.front();
    out.push_back(std::move(parameter));
  }
  return out;
}

const OperationInfo* find_operation(std::string_view name) {
  const auto* it = std::lower_bound(kByName.begin(), kByName.end(), name,
                                    [](std::size_t row, std::string_view n) { return kOperations[row].name < n; });
  return it != kByName.end() && kOperations[*it].name == name ? &kOperations[*it] : nullptr;
}

Json call(Host& host, std::string_view name, const std::vector<Arg>& args) { return call(host, known(name), args); }

Json call(Host& host, const OperationInfo& info, const std::vector<Arg>& args) {
  expect_arguments(info, args.size());
  panelAuth object(host);
  return std::visit(Invoke{object, info, args}, info.method);
}

Json call_transport(Host& host, std::string_view name, const Json& module, Json& params) {
  const OperationInfo* info = find_operation(name);
  if (info == nullptr) throw ArgumentError("operation '" + std::string(name) + "' is not callable");
  return call_transport(host, *info, module, params);
}

Json call_transport(Host& host, const OperationInfo& info, const Json& module, Json& params) {
  const auto* method = std::get_if<TransportMethod>(&info.method);
  if (method == nullptr) throw ArgumentError("operation '" + std::string(info.name) + "' is not callable");
  panelAuth object(host);
  return (object.**method)(module, params);
}

bool has_document_form(std::string_view name) {
  const OperationInfo* info = find_operation(name);
  // An unknown name answers false instead of throwing, so a front can ask before choosing between
  // call() and call_document().
  return info != nullptr && info->document != nullptr;
}

DocumentResult call_document(Host& host, std::string_view name, const std::vector<Arg>& args) {
  const OperationInfo* info = find_operation(name);
  if (info == nullptr) throw ArgumentError("operation '" + std::string(name) + "' has no document form");
  return call_document(host, *info, args);
}

DocumentResult call_document(Host& host, const OperationInfo& info, const std::vector<Arg>& args) {
  if (info.document == nullptr) throw ArgumentError("operation '" + std::string(info.name) + "' has no document form");
  // The same checks as call(); the request parameters are not read.
  expect_count(info.name, args.size(), 1, 1);
  (void)as_get(args[0], info.name);
  panelAuth object(host);
  return DocumentResult{(object.*info.document)()};
}

}  // namespace vardo
