// Coupon offers and the time until which the administrator hides them, and
// the queries and settings of the vendor account.
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace vardo {

namespace {

constexpr const char* kIgnoreFile = "data/ignore_coupon_time.pl";
constexpr std::int64_t kHiddenForGood = -100;

// Exact comparisons of a whole second count with the clock's fractional
// seconds: converting the integer to double would round large values.
std::int64_t clamp_to_int64(double value) {
  constexpr auto low = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  constexpr auto high = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (!(value > low)) return std::numeric_limits<std::int64_t>::min();  // also NaN
  if (!(value < high)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// t < now  <=>  t < ceil(now), for an integer t of any size (one beyond 64
// bits is beyond every clock reading).
bool before(const Json& t, double now) {
  if (auto small = to_int64(t)) return *small < clamp_to_int64(std::ceil(now));
  return integer_sign(t) < 0;
}

// t > now  <=>  t > floor(now), for an integer t of any size.
bool after(const Json& t, double now) {
  if (auto small = to_int64(t)) return *small > clamp_to_int64(std::floor(now));
  return integer_sign(t) > 0;
}

}  // namespace

Json panelAuth::ignore_coupon_time(const Get& get) {
  if (!get.has("limit_time") || param(get, "limit_time").empty())
    return pub().returnMsg(false, "缺少参数limit_time或参数不能为空!");
  const Json limit_time = int_param(get, "limit_time");
  const bool moment = integer_sign(limit_time) > 0;  // zero and negative values (-100: for good) are not moments
  if (moment && before(limit_time, os().now())) return pub().returnMsg(false, "时间不能小于当前时间!");
  pub().writeFile(kIgnoreFile, integer_text(limit_time));
  std::string msg = "忽略成功,以后将不会显示优惠券信息.";
  if (moment) msg = "忽略成功,【" + pub().format_date(limit_time) + "】 之前将不再给你显示优惠券信息.";
  return pub().returnMsg(true, msg);
}

Json panelAuth::get_ignore_time(const Get& /*get*/) {
  Json limit = 0;
  // A missing, unreadable or malformed file means the offers are shown.
  try {
    if (auto text = pub().readFile(kIgnoreFile)) limit = parse_integer(*text).value_or(Json(0));
  } catch (...) {
    rethrow_host_failures();
    limit = 0;
  }
  if (to_int64(limit) == kHiddenForGood || after(limit, os().now())) return 1;
  return 0;
}

Json panelAuth::get_coupon_list(const Get& get) {
  // Consulted first so that no request reaches the cloud while offers are hidden.
  if (get_ignore_time(get) == 1) return Json::array();
  Json params = Json::object();
  Json data = send_cloud("get_coupon_list", params);
  if (truthy(data)) return data;
  return Json::array();
}

Json panelAuth::get_apply_copon(const Get& /*get*/) {
  Json params = Json::object();
  Json data = send_cloud("apply_coupon", params);
  if (truthy(data)) return data;
  throw ModuleError("apply_coupon: no answer from the cloud");
}

Json panelAuth::get_credits(const Get& /*get*/) {
  Json params = Json::object();
  return send_cloud_v2("v2/user/get_credits", params);
}

Json panelAuth::get_last_paid_time(const Get& get) {
  // Converted before anything is sent: a bad pid never reaches the cloud.
  Json params = params_of({{"product_id", int_param(get, "pid")}});
  return send_cloud_v2("v2/order/product/get_last_paid_time", params);
}

Json panelAuth::get_coupons(const Get& /*get*/) {
  Json params = Json::object();
  return send_cloud_v2("v2/user/get_coupons", params);
}

Json panelAuth::account_setting(const char* cloud_path, Json& params) {
  Json data = send_cloud_wpanel(cloud_path, params);
  if (!truthy(data)) return pub().returnMsg(false, kConnectFailed);
  // The host re-reads the account on its next page; whether it had a cached
  // copy in this session (or a session at all) does not matter.
  try {
    session().discard("updateInfo");
  } catch (...) {  // an unbound session, or the host's own session failing
    rethrow_host_failures();
  }
  return data;
}

Json panelAuth::set_user_rec(const Get& /*get*/) {
  Json params = Json::object();
  return account_setting("set_user_rec", params);
}

Json panelAuth::set_user_adviser(const Get& get) {
  Json params = params_of({{"status", param(get, "status")}});
  return account_setting("set_user_adviser", params);
}

}  // namespace vardo
