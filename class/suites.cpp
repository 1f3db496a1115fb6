// Suite sales through the suite root: the catalogue (or one suite of it), a
// suite order and its payment result.
#include <cmath>
#include <cstdint>

#include "internal.hpp"

namespace vardo {
namespace {

// Whether a number is exactly `wanted`. nlohmann compares numbers of mixed
// kinds after a conversion that can wrap (unsigned to signed) or round (to
// a double), which would take a far-off id for the suite asked for.
bool is_exactly(const Json& number, std::int64_t wanted) {
  if (number.is_number_unsigned())
    return wanted >= 0 && number.get<std::uint64_t>() == static_cast<std::uint64_t>(wanted);
  if (number.is_number_integer()) return number.get<std::int64_t>() == wanted;
  if (!number.is_number_float()) return false;
  const double value = number.get<double>();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  return value >= -kLimit && value < kLimit && std::trunc(value) == value && static_cast<std::int64_t>(value) == wanted;
}

}  // namespace

Json panelAuth::get_suite_list(const Get& get) {
  std::int64_t suite_id = 0;
  if (get.has("suite_id")) suite_id = int_param(get, "suite_id");
  Json params = params_of({{"suite_id", suite_id}});
  Json data = send_cloud_suite("index", params);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  if (suite_id == 0) return data;
  if (!data.is_array()) throw AnswerError("the suite catalogue is not a list");
  for (const Json& item : data) {
    if (!item.is_object() || !item.contains("id")) throw AnswerError("a suite of the catalogue has no id");
    // Only a number names a suite: the text "3" is not suite 3.
    const Json& id = item.at("id");
    if (is_exactly(id, suite_id)) return item;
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
