// The class frame: request-parameter reading, the shared session helpers and
// the registry of operations by name.
#include "panelAuth.hpp"

#include <algorithm>
#include <array>

namespace vardo {

const std::string& param(const Get& get, const std::string& name) {
  const auto& values = get.values();
  auto it = values.find(name);
  if (it == values.end()) throw MissingParameter(name);
  return it->second;
}

Json param_or(const Get& get, const std::string& name, Json fallback) {
  if (auto value = get.find(name)) return Json(*value);
  return fallback;
}

Json int_param(const Get& get, const std::string& name) {
  const std::string& text = param(get, name);
  auto value = parse_integer(text);
  if (!value) throw ConversionError("request parameter '" + name + "' is not an integer: '" + text + "'");
  return *value;
}

Json panelAuth::params_of(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json map = Json::object();
  for (const auto& [key, value] : fields) map[key] = value;
  return map;
}

Session& panelAuth::session() {
  if (host_.session == nullptr) throw UnboundError("no session is bound to this request");
  return *host_.session;
}

Cache& panelAuth::cache() {
  if (host_.cache == nullptr) throw UnboundError("no cache is bound to this process");
  return *host_.cache;
}

bool panelAuth::session_flag(const std::string& key) {
  auto value = session().get(key);
  return value && truthy(*value);
}

void panelAuth::remove_session_flag_if_present(const std::string& key) {
  Session& s = session();
  if (s.contains(key)) s.remove(key);
}

Json panelAuth::get_ad_list() { return nullptr; }

// ---- The registry ----

namespace {

using S = Signature;

constexpr std::array kOperations{
    OperationInfo{"create_serverid", S::Get, "the account record, given an installation identifier first"},
    OperationInfo{"get_serverid", S::Force, "the installation identifier (force=true makes a new one)"},
    OperationInfo{"send_cloud", S::Transport, "posts to the plugin root"},
    OperationInfo{"send_cloud_pro", S::Transport, "posts to the invite root"},
    OperationInfo{"send_cloud_v2", S::Transport, "posts to the cloud API root"},
    OperationInfo{"send_cloud_wpanel", S::Transport, "posts to the wpanel root"},
    OperationInfo{"send_cloud_suite", S::Transport, "posts to the suite root"},
    OperationInfo{"get_plugin_list", S::Get, "the account's purchased plugins (cached for the session)"},
    OperationInfo{"get_plugin_info", S::PluginName, "one plugin's catalogue record, by name"},
    OperationInfo{"get_plugin_price", S::Get, "price and discounts of a plugin (pid or pluginName)"},
    OperationInfo{"get_plugin_remarks", S::Get, "the plugin remarks"},
    OperationInfo{"get_product_discount_by", S::Get, "the edition discount list"},
    OperationInfo{"get_business_plugin", S::Get, "the store catalogue (cached for the session)"},
    OperationInfo{"get_ad_list", S::Nothing, "always null"},
    OperationInfo{"get_voucher_plugin", S::Get, "vouchers that can renew a plugin (pid)"},
    OperationInfo{"create_order_voucher_plugin", S::Get, "renews a plugin with a voucher (pid, code)"},
    OperationInfo{"get_re_order_status_plugin", S::Get, "renewal status of a plugin (pid)"},
    OperationInfo{"create_order", S::Get, "creates an edition order (cycle)"},
    OperationInfo{"create_order_voucher", S::Get, "creates an edition order paid with a voucher (code)"},
    OperationInfo{"create_plugin_other_order", S::Get, "creates a plugin order at the home site (pid, cycle, type)"},
    OperationInfo{"get_buy_code", S::Get, "creates a plugin order and returns its payment code (pid, cycle)"},
    OperationInfo{"check_pay_status", S::Get, "whether payment id has been made (id)"},
    OperationInfo{"get_wx_order_status", S::Get, "whether payment wxoid has been made (wxoid)"},
    OperationInfo{"flush_pay_status", S::Get, "refreshes the purchased-plugin list"},
    OperationInfo{"get_order_status", S::Get, "status of the edition order"},
    OperationInfo{"get_re_order_status", S::Get, "status of the edition renewal"},
    OperationInfo{"get_order_stat", S::Get, "whether a home-site order is paid (oid, type)"},
    OperationInfo{"get_voucher", S::Get, "the edition's vouchers"},
    OperationInfo{"get_coupon_list", S::Get, "the coupon offers, unless hidden"},
    OperationInfo{"ignore_coupon_time", S::Get, "hides coupon offers until limit_time (-100: for good)"},
    OperationInfo{"get_ignore_time", S::Get, "1 while coupon offers are hidden, else 0"},
    OperationInfo{"get_apply_copon", S::Get, "the answer of the cloud's apply_coupon"},
    OperationInfo{"get_credits", S::Get, "the account's credits"},
    OperationInfo{"get_last_paid_time", S::Get, "last paid time of a product (pid)"},
    OperationInfo{"get_coupons", S::Get, "the account's coupons"},
    OperationInfo{"set_user_rec", S::Get, "sends the account's set_user_rec"},
    OperationInfo{"set_user_adviser", S::Get, "sends the account's set_user_adviser (status)"},
    OperationInfo{"get_suite_list", S::Get, "the suite catalogue, or one suite (suite_id)"},
    OperationInfo{"create_suite_order", S::Get, "creates a suite order (suite_id, cycle, order_id)"},
    OperationInfo{"get_suite_pay_result", S::Get, "payment result of a suite order (order_id)"},
    OperationInfo{"unbind_authorization", S::Get, "releases the edition's authorization from this server"},
    OperationInfo{"rest_unbind_count", S::Get, "unbindings left for the current order"},
    OperationInfo{"get_pay_unbind_count", S::Get, "creates an order for more unbindings (pid)"},
};

using GetOp = Json (panelAuth::*)(const Get&);
using TransportOp = Json (panelAuth::*)(const Json&, Json&);

struct GetEntry {
  std::string_view name;
  GetOp op;
};

constexpr std::array kGetOps{
    GetEntry{"create_serverid", &panelAuth::create_serverid},
    GetEntry{"get_plugin_list", &panelAuth::get_plugin_list},
    GetEntry{"get_plugin_price", &panelAuth::get_plugin_price},
    GetEntry{"get_plugin_remarks", &panelAuth::get_plugin_remarks},
    GetEntry{"get_product_discount_by", &panelAuth::get_product_discount_by},
    GetEntry{"get_business_plugin", &panelAuth::get_business_plugin},
    GetEntry{"get_voucher_plugin", &panelAuth::get_voucher_plugin},
    GetEntry{"create_order_voucher_plugin", &panelAuth::create_order_voucher_plugin},
    GetEntry{"get_re_order_status_plugin", &panelAuth::get_re_order_status_plugin},
    GetEntry{"create_order", &panelAuth::create_order},
    GetEntry{"create_order_voucher", &panelAuth::create_order_voucher},
    GetEntry{"create_plugin_other_order", &panelAuth::create_plugin_other_order},
    GetEntry{"get_buy_code", &panelAuth::get_buy_code},
    GetEntry{"check_pay_status", &panelAuth::check_pay_status},
    GetEntry{"get_wx_order_status", &panelAuth::get_wx_order_status},
    GetEntry{"flush_pay_status", &panelAuth::flush_pay_status},
    GetEntry{"get_order_status", &panelAuth::get_order_status},
    GetEntry{"get_re_order_status", &panelAuth::get_re_order_status},
    GetEntry{"get_order_stat", &panelAuth::get_order_stat},
    GetEntry{"get_voucher", &panelAuth::get_voucher},
    GetEntry{"get_coupon_list", &panelAuth::get_coupon_list},
    GetEntry{"ignore_coupon_time", &panelAuth::ignore_coupon_time},
    GetEntry{"get_ignore_time", &panelAuth::get_ignore_time},
    GetEntry{"get_apply_copon", &panelAuth::get_apply_copon},
    GetEntry{"get_credits", &panelAuth::get_credits},
    GetEntry{"get_last_paid_time", &panelAuth::get_last_paid_time},
    GetEntry{"get_coupons", &panelAuth::get_coupons},
    GetEntry{"set_user_rec", &panelAuth::set_user_rec},
    GetEntry{"set_user_adviser", &panelAuth::set_user_adviser},
    GetEntry{"get_suite_list", &panelAuth::get_suite_list},
    GetEntry{"create_suite_order", &panelAuth::create_suite_order},
    GetEntry{"get_suite_pay_result", &panelAuth::get_suite_pay_result},
    GetEntry{"unbind_authorization", &panelAuth::unbind_authorization},
    GetEntry{"rest_unbind_count", &panelAuth::rest_unbind_count},
    GetEntry{"get_pay_unbind_count", &panelAuth::get_pay_unbind_count},
};

struct TransportEntry {
  std::string_view name;
  TransportOp op;
};

constexpr std::array kTransports{
    TransportEntry{"send_cloud", &panelAuth::send_cloud},
    TransportEntry{"send_cloud_pro", &panelAuth::send_cloud_pro},
    TransportEntry{"send_cloud_v2", &panelAuth::send_cloud_v2},
    TransportEntry{"send_cloud_wpanel", &panelAuth::send_cloud_wpanel},
    TransportEntry{"send_cloud_suite", &panelAuth::send_cloud_suite},
};

// The request parameters of a call: a Get, or null standing for "none".
Get as_get(const Arg& arg, std::string_view operation) {
  if (const Get* get = std::get_if<Get>(&arg)) return *get;
  if (std::get<Json>(arg).is_null()) return Get::none();
  throw ArgumentError(std::string(operation) + "() takes request parameters as its argument");
}

const Json& as_value(const Arg& arg, std::string_view operation) {
  if (const Json* value = std::get_if<Json>(&arg)) return *value;
  throw ArgumentError(std::string(operation) + "() does not take request parameters here");
}

void expect_count(std::string_view name, std::size_t given, std::size_t low, std::size_t high) {
  if (given >= low && given <= high) return;
  std::string expected = low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
  throw ArgumentError(std::string(name) + "() takes " + expected + " argument" + (high == 1 ? "" : "s") + " (" +
                      std::to_string(given) + " given)");
}

}  // namespace

std::span<const OperationInfo> operations() { return kOperations; }

const OperationInfo* find_operation(std::string_view name) {
  auto it = std::find_if(kOperations.begin(), kOperations.end(), [&](const auto& op) { return op.name == name; });
  return it == kOperations.end() ? nullptr : &*it;
}

Json call(Host& host, std::string_view name, const std::vector<Arg>& args) {
  const OperationInfo* info = find_operation(name);
  if (info == nullptr) throw ArgumentError("no operation named '" + std::string(name) + "'");
  panelAuth object(host);
  switch (info->signature) {
    case Signature::Nothing: expect_count(name, args.size(), 0, 0); return object.get_ad_list();
    case Signature::Force:
      expect_count(name, args.size(), 0, 1);
      return object.get_serverid(args.empty() ? false : truthy(as_value(args[0], name)));
    case Signature::PluginName:
      expect_count(name, args.size(), 1, 1);
      return object.get_plugin_info(as_value(args[0], name));
    case Signature::Transport: {
      expect_count(name, args.size(), 2, 2);
      Json params = as_value(args[1], name);
      const Json& module = as_value(args[0], name);
      for (const auto& entry : kTransports)
        if (entry.name == name) return (object.*entry.op)(module, params);
      break;
    }
    case Signature::Get: {
      expect_count(name, args.size(), 1, 1);
      // create_serverid ignores its argument, whatever it is.
      Get get = name == "create_serverid" ? Get::none() : as_get(args[0], name);
      for (const auto& entry : kGetOps)
        if (entry.name == name) return (object.*entry.op)(get);
      break;
    }
  }
  throw ArgumentError("operation '" + std::string(name) + "' is not callable");
}

namespace {

using TextOp = std::optional<std::string> (panelAuth::*)();

TextOp document_form(std::string_view name) {
  if (name == "get_plugin_list") return &panelAuth::get_plugin_list_text;
  if (name == "get_business_plugin") return &panelAuth::get_business_plugin_text;
  return nullptr;
}

}  // namespace

bool has_document_form(std::string_view name) { return document_form(name) != nullptr; }

DocumentResult call_document(Host& host, std::string_view name, const std::vector<Arg>& args) {
  const TextOp op = document_form(name);
  if (op == nullptr) throw ArgumentError("operation '" + std::string(name) + "' has no document form");
  // The same checks as call(); the request parameters are not read.
  expect_count(name, args.size(), 1, 1);
  (void)as_get(args[0], name);
  panelAuth object(host);
  return DocumentResult{(object.*op)()};
}

}  // namespace vardo
