// Orders and payment: edition and plugin orders, the payment code, payment
// status with the refresh that follows a completed payment, and order status
// queries.
#include <optional>

#include "codec/secret.hpp"
#include "internal.hpp"

namespace vardo {

namespace {

constexpr const char* kBadParameters = "参数错误!";
constexpr const char* kHomeUnreachable = "连接官网失败，请检查网络状况!";
constexpr const char* kRefreshed = "状态刷新成功!";
constexpr const char* kBuyCodeKey = "_buy_code_id";

// The host cache is keyed by text; a value of another kind names the key
// that it reads as in the host's runtime.
std::string cache_key(const Json& value) { return value.is_string() ? value.get<std::string>() : python_str(value); }

// A home-site answer is arbitrary text that ends up in an error message; a
// site (or a proxy page) that reflects the posted form must not carry the
// account's access key into it.
std::string without_secret(std::string text, const Json& body) {
  if (!body.is_object() || !body.contains("access_key")) return text;
  return mask_secret(std::move(text), cache_key(body.at("access_key")));
}

}  // namespace

Json panelAuth::account_body(const Get& get) {
  Json body = create_serverid(get);
  if (!body.is_object()) throw AnswerError("the account record is not an object");
  return body;
}

// ---- Order creation ----

Json panelAuth::create_order(const Get& get) {
  Json params = params_of({{"cycle", param_or(get, "cycle", "1")}});
  return send_cloud_pro("create_order", params);
}

Json panelAuth::create_order_voucher(const Get& get) {
  Json params = params_of({{"code", param_or(get, "code", "1")}});
  return send_cloud_pro("create_order_voucher", params);
}

Json panelAuth::create_plugin_other_order(const Get& get) {
  if (!get.has("pid") || !get.has("cycle")) return pub().returnMsg(false, kBadParameters);
  Json pdata = account_body(get);
  pdata["pid"] = param(get, "pid");
  pdata["cycle"] = param(get, "cycle");
  std::string p_url = pub().GetConfigValue("home") + "/api/Pluginother/create_order";
  if (param(get, "type") == "1") {
    pdata["renew"] = 1;
    p_url = pub().GetConfigValue("home") + "/api/Pluginother/renew_order";
  }
  std::optional<std::string> res;
  std::string received;
  try {
    res = pub().httpPost(p_url, pdata);
    return loads(*res);
  } catch (...) {
    rethrow_host_failures();
    // When the post itself failed there is no response text: the second line
    // then holds the host's description of the failure, which never carries
    // the posted body.
    received = res ? without_secret(*res, pdata) : pub().get_error_info();
  }
  const std::string message = p_url + "\n" + received + "\n" + kHomeUnreachable;
  pub().raise_PanelError(message);
  throw PanelError(message);  // not reached: the compiler does not trust [[noreturn]] on a virtual call
}

// ---- Payment code and payment status ----

Json panelAuth::get_buy_code(const Get& get) {
  if (!get.has("pid")) return pub().returnMsg(false, "缺少参数pid");
  if (!get.has("cycle")) return pub().returnMsg(false, "缺少参数cycle");
  Json params =
      params_of({{"pid", param(get, "pid")}, {"cycle", param(get, "cycle")}, {"num", 1}, {"version", pub().version()}});
  if (get.has("num")) params["num"] = param(get, "num");
  if (get.has("source")) params["source"] = param(get, "source");
  if (get.has("coupon")) params["coupon"] = param(get, "coupon");
  Json data = send_cloud("create_order", params);
  if (!truthy(data)) throw ModuleError("no payment code: the cloud gave no answer to create_order");
  if (holds_key(data, "is_coupon") && truthy(get_ignore_time(get))) {
    if (!data.is_object()) throw AnswerError("the answer to create_order is not an object");
    data["is_coupon"] = Json::array();
  }
  return data;
}

Json panelAuth::check_pay_status(const Get& get) {
  return payment_status(get, "check_product_pays", params_of({{"id", param(get, "id")}}));
}

Json panelAuth::get_wx_order_status(const Get& get) {
  Json params = params_of({{"wxoid", param(get, "wxoid")}});
  if (get.has("kf")) params["kf"] = param(get, "kf");
  return payment_status(get, "check_order_pay_status", std::move(params));
}

Json panelAuth::payment_status(const Get& get, const char* path, Json params) {
  Json data = send_cloud(path, params);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  if (!data.is_object() || !data.contains("status"))
    throw AnswerError(std::string("the answer to ") + path + " has no status");
  if (equals_true(data.at("status"))) {
    flush_pay_status(get);
    // The refresh sets the flag again; the next list request must still ask
    // the cloud, which may lag behind the payment. Another poll of the same
    // session may have removed it in between: gone is gone.
    session().discard(kProductBayFlag);
    const std::string buy_code_key = kBuyCodeKey;
    Json buy_oid = cache().get(buy_code_key);
    if (truthy(buy_oid)) {
      cache().remove(cache_key(buy_oid));
      cache().remove(buy_code_key);
    }
  }
  return data;
}

Json panelAuth::flush_pay_status(const Get& get) {
  session().discard(kProductBayFlag);
  Json data = get_plugin_list(get);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  return pub().returnMsg(true, kRefreshed);
}

// ---- Order status queries ----

Json panelAuth::get_order_status(const Get& /*get*/) {
  Json params = Json::object();
  return send_cloud_pro("get_order_status", params);
}

Json panelAuth::get_re_order_status(const Get& /*get*/) {
  Json params = Json::object();
  return send_cloud_pro("get_re_order_status", params);
}

Json panelAuth::get_voucher(const Get& /*get*/) {
  Json params = params_of({{"product_id", _product_id}, {"status", "0"}});
  return send_cloud_pro("get_voucher", params);
}

// Unlike create_plugin_other_order, every failure goes to the host as it is.
Json panelAuth::get_order_stat(const Get& get) {
  Json pdata = account_body(get);
  pdata["order_id"] = param(get, "oid");
  std::string p_url = pub().GetConfigValue("home") + "/api/Pluginother/order_stat";
  if (param(get, "type") == "1") p_url = pub().GetConfigValue("home") + "/api/Pluginother/re_order_stat";
  const std::string res = pub().httpPost(p_url, pdata);
  try {
    return loads(res);
  } catch (const JsonDecodeError&) {
    throw AnswerError("the home site's answer from " + p_url + " is not JSON");
  }
}

}  // namespace vardo
