// Suite sales through the suite root: the catalogue (or one suite of it), a
// suite order and its payment result.
#include "internal.hpp"

namespace vardo {
Json panelAuth::get_suite_list(const Get& get) {
  Json suite_id = 0;
  if (get.has("suite_id")) suite_id = int_param(get, "suite_id");
  Json params = params_of({{"suite_id", suite_id}});
  Json data = send_cloud_suite("index", params);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  if (integer_sign(suite_id) == 0) return data;
  if (!data.is_array()) throw AnswerError("the suite catalogue is not a list");
  for (const Json& item : data) {
    if (!item.is_object() || !item.contains("id")) throw AnswerError("a suite of the catalogue has no id");
    // Only a number names a suite (the text "3" is not suite 3), and only by
    // its exact value: mixed kinds are never wrapped or rounded into a match.
    if (equals_integer(item.at("id"), suite_id)) return item;
  }
  return data;
}

Json panelAuth::create_suite_order(const Get& get) {
  Json pdata = account_body(get);
  pdata["suite_id"] = param(get, "suite_id");
  pdata["cycle"] = param(get, "cycle");
  pdata["_ajax"] = 1;
  pdata["order_id"] = 0;
  if (get.has("order_id")) pdata["order_id"] = param(get, "order_id");
  Json data = send_cloud_suite("buy", pdata);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  return data;
}

Json panelAuth::get_suite_pay_result(const Get& get) {
  Json pdata = params_of({{"order_id", param(get, "order_id")}});
  Json data = send_cloud_suite("payResult", pdata);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  return data;
}

}  // namespace vardo
