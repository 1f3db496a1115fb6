// Edition authorization: releasing it from this server, and the unbinding
// counts that govern releases. The cloud decides; answers pass through.
#include "internal.hpp"

namespace vardo {

Json panelAuth::rest_unbind_count(const Get& /*get*/) {
  Json params = Json::object();
  return send_cloud_v2("v2/authorization_v1/rest_unbind_count", params);
}

Json panelAuth::unbind_authorization(const Get& /*get*/) {
  Json params = Json::object();
  return send_cloud_v2("v2/authorization_v1/unbind_authorization", params);
}

Json panelAuth::get_pay_unbind_count(const Get& get) {
  Json params = params_of({{"product_id", int_param(get, "pid")}});
  return send_cloud_v2("v2/order/unbind_count/create", params);
}

}  // namespace vardo
