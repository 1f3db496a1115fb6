// Temporary: operations not built yet. Removed when their unit lands.
#include "panelAuth.hpp"

namespace vardo {

// Ends in ModuleError before the request is read, so no order is created and there is nothing for
// a caller to undo.
Json panelAuth::create_order(const Get& /*get*/) { throw ModuleError("create_order is not built yet"); }
Json panelAuth::create_order_voucher(const Get& /*get*/) { throw ModuleError("create_order_voucher is not built yet"); }
Json panelAuth::create_plugin_other_order(const Get& /*get*/) { throw ModuleError("create_plugin_other_order is not built yet"); }
Json panelAuth::get_buy_code(const Get& /*get*/) { throw ModuleError("get_buy_code is not built yet"); }
// An exception and not a status value: a caller that polls cannot take it for an unpaid order, but
// must be ready to catch it.
Json panelAuth::check_pay_status(const Get& /*get*/) { throw ModuleError("check_pay_status is not built yet"); }
Json panelAuth::get_wx_order_status(const Get& /*get*/) { throw ModuleError("get_wx_order_status is not built yet"); }
Json panelAuth::flush_pay_status(const Get& /*get*/) { throw ModuleError("flush_pay_status is not built yet"); }
Json panelAuth::get_order_status(const Get& /*get*/) { throw ModuleError("get_order_status is not built yet"); }
Json panelAuth::get_re_order_status(const Get& /*get*/) { throw ModuleError("get_re_order_status is not built yet"); }
Json panelAuth::get_order_stat(const Get& /*get*/) { throw ModuleError("get_order_stat is not built yet"); }
Json panelAuth::get_voucher(const Get& /*get*/) { throw ModuleError("get_voucher is not built yet"); }
// A program may hold only one definition of a non-inline member. class/suites.cpp also defines
// this one, create_suite_order and get_suite_pay_result, so these three stubs and that file cannot
// be linked together.
Json panelAuth::get_suite_list(const Get& /*get*/) { throw ModuleError("get_suite_list is not built yet"); }
Json panelAuth::create_suite_order(const Get& /*get*/) { throw ModuleError("create_suite_order is not built yet"); }
Json panelAuth::get_suite_pay_result(const Get& /*get*/) { throw ModuleError("get_suite_pay_result is not built yet"); }
// Throws without attempting any unbinding, so the authorization stays as it was before the call.
Json panelAuth::unbind_authorization(const Get& /*get*/) { throw ModuleError("unbind_authorization is not built yet"); }
Json panelAuth::rest_unbind_count(const Get& /*get*/) { throw ModuleError("rest_unbind_count is not built yet"); }
Json panelAuth::get_pay_unbind_count(const Get& /*get*/) { throw ModuleError("get_pay_unbind_count is not built yet"); }

}  // namespace vardo
