// The plugin catalogue: the account's purchased plugins and the store's
// product list (each a file cache flagged in the browser session), one
// plugin's record, its price and discounts, and renewal with a voucher.
#include "internal.hpp"

namespace vardo {

namespace {

constexpr const char* kListFlag = "get_product_list";
constexpr const char* kUserRecord = "data/userInfo.json";
constexpr const char* kResync = "正在同步信息，请重试!";

// A member of an answer that must be an object holding it.
const Json& answer_field(const Json& answer, const char* key, const char* what) {
  if (!answer.is_object()) throw AnswerError(std::string(what) + " is not an object");
  auto it = answer.find(key);
  if (it == answer.end()) throw AnswerError(std::string(what) + " has no '" + key + "'");
  return *it;
}

}  // namespace

std::string panelAuth::read_through_cache(const char* file, const std::string& flag, const char* cloud_path) {
  // The flag is looked at first: a new session always asks the cloud, and the
  // file system is only consulted for a session that already refreshed.
  if (!session_flag(flag) || !os().exists(file)) {
    Json params = Json::object();
    // An empty or failed answer keeps whatever an earlier session stored, and
    // so does an answer that cannot be stored (the cause is reported): the
    // session then is not marked refreshed, so its next read asks again.
    auto answer = send_cloud_document(cloud_path, params);
    if (!answer || write_or_report(file, *answer)) session().set(flag, true);
  }
  // Always the file as read back, never the answer in memory: callers see
  // exactly what later calls of this session will see.
  auto text = pub().readFile(file);
  if (!text) throw ModuleError(std::string("the cache file ") + file + " cannot be read");
  return std::move(*text);
}

namespace {

// A cache file's text as the operation's value; one that does not decode
// reads as null, like every other failure of the read.
Json decoded_or_null(std::optional<std::string>&& text) {
  if (!text) return nullptr;
  Json value;
  try {
    value = loads(*text, text->capacity());
  } catch (...) {
    rethrow_host_failures();
    value = nullptr;
  }
  json_pool::keep_document_buffer(*text);  // for the next read of the file
  return value;
}

}  // namespace

std::optional<std::string> panelAuth::get_plugin_list_text() {
  try {
    // The host keeps its own record of purchased plugins; it is refreshed on
    // every call, whatever state our cache is in. Its result is not ours.
    host_.plugin->get_plugin_list(false, true);
    return read_through_cache(_product_bay_path, kProductBayFlag, "get_order_list_byuser");
  } catch (...) {
    // A session store out of use is not "nothing purchased".
    rethrow_host_failures();
    return std::nullopt;
  }
}

std::optional<std::string> panelAuth::get_business_plugin_text() {
  try {
    return read_through_cache(_product_list_path, kListFlag, "get_product_list");
  } catch (...) {
    rethrow_host_failures();
    return std::nullopt;
  }
}

Json panelAuth::get_plugin_list(const Get& /*get*/) { return decoded_or_null(get_plugin_list_text()); }

Json panelAuth::get_business_plugin(const Get& /*get*/) { return decoded_or_null(get_business_plugin_text()); }

Json panelAuth::get_plugin_info(const Json& pluginName) {
  Json catalogue = get_business_plugin(Get::none());
  if (!truthy(catalogue)) return nullptr;
  if (!catalogue.is_array()) throw AnswerError("the store catalogue is not a list");
  // Records are examined in order: a malformed one before the match fails the
  // lookup, one after it is never seen.
  for (const Json& record : catalogue) {
    if (answer_field(record, "name", "a catalogue record") == pluginName) return record;
  }
  return nullptr;
}

Json panelAuth::get_plugin_price(const Get& get) {
  try {
    if (!os().exists(kUserRecord)) return pub().returnMsg(false, "请先登陆Vardo官网帐号!");
    Json pid = 0;
    if (get.has("pid")) pid = param(get, "pid");
    if (!truthy(pid)) {
      if (!get.has("pluginName")) return pub().returnMsg(false, "参数错误1!");
      Json record = get_plugin_info(param(get, "pluginName"));
      if (record.is_null()) throw AnswerError("plugin '" + param(get, "pluginName") + "' is not in the catalogue");
      pid = answer_field(record, "id", "the catalogue record");
    }
    if (!truthy(pid)) return pub().returnMsg(false, "参数错误2!");
    Json params = params_of({{"pid", pid}});
    return send_cloud("get_product_discount", params);
  } catch (...) {
    // The store being out of use is no sign of a stale catalogue.
    rethrow_host_failures();
    // The catalogue did not know the plugin: make the next read ask the cloud.
    // The removal is unconditional, so an absent flag fails towards the host.
    session().remove(kListFlag);
    return pub().returnMsg(false, kResync + pub().get_error_info());
  }
}

Json panelAuth::get_product_discount_by(const Get& /*get*/) {
  Json params = Json::object();
  return send_cloud_pro("get_product_discount_by", params);
}

Json panelAuth::get_plugin_remarks(const Get& /*get*/) {
  Json params = Json::object();
  Json data = send_cloud_wpanel("get_plugin_remarks", params);
  if (truthy(data)) return data;
  return pub().returnMsg(false, kConnectFailed);
}

Json panelAuth::get_voucher_plugin(const Get& get) {
  Json params = params_of({{"pid", param_or(get, "pid", 0)}, {"status", "0"}});
  Json data = send_cloud("get_voucher", params);
  if (truthy(data)) return data;
  return Json::array();
}

Json panelAuth::renewal_request(const char* cloud_path, Json& params, const Get& get) {
  Json data = send_cloud(cloud_path, params);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  if (equals_true(answer_field(data, "status", "the renewal answer"))) {
    flush_pay_status(get);
    // flush_pay_status rebuilt the list and set the flag again; clearing it
    // makes the next read ask the cloud, which may lag behind the renewal.
    session().discard(kProductBayFlag);
  }
  return data;
}

Json panelAuth::create_order_voucher_plugin(const Get& get) {
  Json params = params_of({{"pid", param_or(get, "pid", 0)}, {"code", param_or(get, "code", 0)}});
  return renewal_request("create_order_voucher", params, get);
}

Json panelAuth::get_re_order_status_plugin(const Get& get) {
  Json params = params_of({{"pid", param_or(get, "pid", 0)}});
  return renewal_request("get_re_order_status", params, get);
}

}  // namespace vardo
