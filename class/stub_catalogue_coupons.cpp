// Temporary: operations not built yet. Removed when their unit lands.
#include "panelAuth.hpp"

namespace vardo {

// Throws before touching its argument, so a call sends nothing and changes nothing in the object.
// The caller gets an exception and never a Json to test, which keeps this case apart from a failed
// cloud request, since the transport turns that into null. Unlike the other stubs here, it takes a
// Json instead of a Get.
Json panelAuth::get_plugin_info(const Json& /*pluginName*/) { throw ModuleError("get_plugin_info is not built yet"); }
// The parameter's name is commented out because the body does not read it; a body that does must
// name it again. As the throw is the only statement, no return value is needed.
Json panelAuth::get_plugin_list(const Get& /*get*/) { throw ModuleError("get_plugin_list is not built yet"); }
Json panelAuth::get_plugin_price(const Get& /*get*/) { throw ModuleError("get_plugin_price is not built yet"); }
Json panelAuth::get_plugin_remarks(const Get& /*get*/) { throw ModuleError("get_plugin_remarks is not built yet"); }
Json panelAuth::get_product_discount_by(const Get& /*get*/) { throw ModuleError("get_product_discount_by is not built yet"); }
Json panelAuth::get_business_plugin(const Get& /*get*/) { throw ModuleError("get_business_plugin is not built yet"); }
Json panelAuth::get_voucher_plugin(const Get& /*get*/) { throw ModuleError("get_voucher_plugin is not built yet"); }
Json panelAuth::create_order_voucher_plugin(const Get& /*get*/) { throw ModuleError("create_order_voucher_plugin is not built yet"); }
Json panelAuth::get_re_order_status_plugin(const Get& /*get*/) { throw ModuleError("get_re_order_status_plugin is not built yet"); }
Json panelAuth::get_coupon_list(const Get& /*get*/) { throw ModuleError("get_coupon_list is not built yet"); }
Json panelAuth::ignore_coupon_time(const Get& /*get*/) { throw ModuleError("ignore_coupon_time is not built yet"); }
Json panelAuth::get_ignore_time(const Get& /*get*/) { throw ModuleError("get_ignore_time is not built yet"); }
// The message repeats the member's exact spelling, as in each stub here, so one search finds both.
Json panelAuth::get_apply_copon(const Get& /*get*/) { throw ModuleError("get_apply_copon is not built yet"); }
Json panelAuth::get_credits(const Get& /*get*/) { throw ModuleError("get_credits is not built yet"); }
Json panelAuth::get_last_paid_time(const Get& /*get*/) { throw ModuleError("get_last_paid_time is not built yet"); }
Json panelAuth::get_coupons(const Get& /*get*/) { throw ModuleError("get_coupons is not built yet"); }
Json panelAuth::set_user_rec(const Get& /*get*/) { throw ModuleError("set_user_rec is not built yet"); }
Json panelAuth::set_user_adviser(const Get& /*get*/) { throw ModuleError("set_user_adviser is not built yet"); }

}  // namespace vardo
