// The answer of each /api/ path. Every handler runs with Store::mu_ held and
// the caller's identity already checked.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "sandbox/store.hpp"

namespace vardo::sandbox {
namespace {

Json fail(const std::string& msg) { return Json{{"status", false}, {"msg", msg}}; }
Json ok(const std::string& msg) { return Json{{"status", true}, {"msg", msg}}; }

// An absent field and a malformed number both come back as nothing, so a handler that must tell
// them apart calls field_of first, as create_plugin_order does for num.
std::optional<long long> int_field(const Fields& f, std::string_view name) {
  const auto v = field_of(f, name);
  return v ? to_int(*v) : std::nullopt;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// ---- Plugin root -----------------------------------------------------------

Json Store::product_list(const Fields& /*f*/) {
  Json out = Json::array();
  for (const auto& p : catalogue_) out.push_back(plugin_json(p));
  return out;
}

Json Store::product_discount(const Fields& f) {
  const auto pid = int_field(f, "pid");
  if (!pid) return fail("参数错误: pid");
  const auto* p = plugin(*pid);
  if (!p) return fail("插件不存在");
  Json offers = Json::array();
  for (const auto* c : offers_for(p->id)) offers.push_back(coupon_json(*c));
  return Json{{"status", true},
              {"msg", "获取成功"},
              {"pid", p->id},
              {"name", p->name},
              {"title", p->title},
              {"price", prices_json(p->prices)},
              {"discount", discounts_json(p->prices)},
              {"is_coupon", offers}};
}

Json Store::create_plugin_order(const Fields& f) {
  const auto pid = int_field(f, "pid");
  const auto* p = pid ? plugin(*pid) : nullptr;
  if (!p) return fail("插件不存在");
  const auto months = int_field(f, "cycle");
  // price_for doubles as the check of the period: a cycle without a price gives null, and the test
  // below covers a missing or malformed one too.
  const double* unit = months ? price_for(p->prices, static_cast<int>(*months)) : nullptr;
  if (!unit) return fail("购买周期不正确");
  // Leaving num out means one, but a num that is present and not a number is refused rather than
  // taken as one.
  const auto num = field_of(f, "num") ? int_field(f, "num") : std::optional<long long>(1);
  if (!num || *num < 1 || *num > 100) return fail("购买数量不正确");
  double price = *unit * static_cast<double>(*num);
  const auto coupon = field_of(f, "coupon").value_or("");
  if (!coupon.empty()) {
    const auto offers = offers_for(p->id);
    const auto it = std::find_if(offers.begin(), offers.end(), [&](const CouponOffer* c) { return c->id == coupon; });
    // The threshold applies to the whole sum, before the deduction. At a unit price of 10 and num
    // 3 the sum is 30, so an offer with condition 50 is refused and one with condition 30 and
    // value 5 leaves 25.
    if (it == offers.end() || price < (*it)->condition) return fail("优惠券不可用");
    price -= (*it)->value;
  }
  // Every check comes before this call, so a refused request leaves no order behind.
  Order& o = new_order(Kind::Plugin, p->id, static_cast<int>(*months), static_cast<int>(*num), price);
  o.coupon = coupon;
  Json out = order_answer(o);
  out["pid"] = p->id;
  out["title"] = p->title;
  out["num"] = o.num;
  Json offers = Json::array();
  if (coupon.empty()) {
    for (const auto* c : offers_for(p->id)) offers.push_back(coupon_json(*c));
  }
  out["is_coupon"] = offers;
  return out;
}

Json Store::check_product_pays(const Fields& f) {
  Order* o = find_order(field_of(f, "id").value_or(""));
  if (!o) return fail("订单不存在");
  // Asking for the status can change it: polls count towards Options::pay_after_polls, so with the
  // default 3 an unpaid order reports paid on the third one.
  return poll(*o) ? ok("支付成功") : fail("未支付");
}

Json Store::check_order_pay_status(const Fields& f) {
  Order* o = find_order(field_of(f, "wxoid").value_or(""));
  if (!o) return fail("订单不存在");
  return poll(*o) ? ok("支付成功") : fail("未支付");
}

Json Store::order_list_byuser(const Fields& /*f*/) {
  Json out = Json::array();
  for (const auto& p : purchases_) out.push_back(purchase_json(p));
  return out;
}

Json Store::coupon_list(const Fields& /*f*/) {
  Json out = Json::array();
  for (const auto& c : coupon_offers()) {
    // Claiming makes no difference here: an offer stays listed until its id is in used_coupons_,
    // whereas coupons() lists by claim.
    if (!used_coupons_.contains(c.id)) out.push_back(coupon_json(c));
  }
  return out;
}

// Claims the offer named by `coupon`, or every offer not yet claimed.
Json Store::apply_coupon(const Fields& f) {
  const auto wanted = field_of(f, "coupon").value_or("");
  Json claimed = Json::array();
  for (const auto& c : coupon_offers()) {
    if (!wanted.empty() && c.id != wanted) continue;
    // Keeps an id from entering claimed_coupons_ twice; a repeated claim adds nothing and ends in
    // the failure below.
    if (std::find(claimed_coupons_.begin(), claimed_coupons_.end(), c.id) != claimed_coupons_.end()) continue;
    claimed_coupons_.push_back(c.id);
    claimed.push_back(coupon_json(c));
  }
  if (claimed.empty()) return fail("没有可领取的优惠券");
  Json out = ok("领取成功");
  out["data"] = claimed;
  return out;
}

Json Store::plugin_vouchers(const Fields& f) {
  // Zero, which also stands for a missing or malformed pid, switches the product filter off.
  const auto pid = int_field(f, "pid").value_or(0);
  const auto status = field_of(f, "status").value_or("");
  Json out = Json::array();
  for (const auto& v : vouchers_) {
    if (v.seed.product_id == kProEditionId) continue;
    // A voucher with product_id 0 fits any plugin. For pid 5, vouchers with product_id 0 and 5
    // stay and one with 7 is dropped.
    if (pid != 0 && v.seed.product_id != 0 && v.seed.product_id != pid) continue;
    // Status 0 asks for unused vouchers and 1 for used ones; any other text, or none, returns
    // both.
    if ((status == "0" && v.used) || (status == "1" && !v.used)) continue;
    out.push_back(voucher_json(v));
  }
  return out;
}

Json Store::plugin_voucher_order(const Fields& f) {
  const auto pid = int_field(f, "pid");
  const auto* p = pid ? plugin(*pid) : nullptr;
  if (!p) return fail("插件不存在");
  const auto code = field_of(f, "code").value_or("");
  const auto it =
      std::find_if(vouchers_.begin(), vouchers_.end(), [&](const Voucher& v) { return v.seed.code == code; });
  if (it == vouchers_.end()) return fail("代金券不存在");
  if (it->used) return fail("代金券已使用");
  if (it->seed.product_id != 0 && it->seed.product_id != p->id) return fail("代金券不适用于该插件");
  // The voucher is spent only after the last check, so a refusal leaves it usable for another try.
  it->used = true;
  it->used_at = now();
  extend(p->id, it->seed.months);
  // This route creates no order. The two records set here are what plugin_renewal_status and
  // last_paid_time read afterwards.
  renewed_.insert(p->id);
  last_paid_[p->id] = it->used_at;
  return ok("续费成功");
}

Json Store::plugin_renewal_status(const Fields& f) {
  const auto pid = int_field(f, "pid");
  if (!pid || !plugin(*pid)) return fail("插件不存在");
  return renewed_.contains(*pid) ? ok("续费成功") : fail("暂无续费记录");
}

// ---- Invite root: the professional edition ---------------------------------

Json Store::pro_order(const Fields& f) {
  const auto months = int_field(f, "cycle");
  const double* price = months ? price_for(pro_prices(), static_cast<int>(*months)) : nullptr;
  if (!price) return fail("购买周期不正确");
  return order_answer(new_order(Kind::Pro, kProEditionId, static_cast<int>(*months), 1, *price));
}

Json Store::pro_voucher_order(const Fields& f) {
  const auto code = field_of(f, "code").value_or("");
  const auto it =
      std::find_if(vouchers_.begin(), vouchers_.end(), [&](const Voucher& v) { return v.seed.code == code; });
  if (it == vouchers_.end()) return fail("代金券不存在");
  if (it->used) return fail("代金券已使用");
  if (it->seed.product_id != kProEditionId) return fail("代金券不适用于专业版");
  it->used = true;
  it->used_at = now();
  // Time still left is kept, and a lapsed edition starts from now. Redeemed at 5000 with two
  // months, an end at 8000 becomes 8000 + 2 * kMonth, while an end at 3000 becomes 5000 + 2 *
  // kMonth.
  pro_endtime_ = std::max(pro_endtime_, it->used_at) + it->seed.months * kMonth;
  pro_renewed_ = true;
  last_paid_[kProEditionId] = it->used_at;
  Json out = ok("续费成功");
  out["endtime"] = pro_endtime_;
  return out;
}

Json Store::pro_order_status(const Fields& /*f*/) {
  // The request names no order, so the answer is about the one latest() picks; a client cannot ask
  // for a particular order here.
  Order* o = latest(Kind::Pro);
  if (!o) return fail("暂无订单");
  if (!poll(*o)) return fail("未支付");
  Json out = ok("支付成功");
  out["endtime"] = pro_endtime_;
  return out;
}

// NOLINTNEXTLINE(readability-make-member-function-const): a route; the table holds non-const members
Json Store::pro_renewal_status(const Fields& /*f*/) { return pro_renewed_ ? ok("续费成功") : fail("暂无续费记录"); }

Json Store::pro_discount(const Fields& /*f*/) {
  return Json{{"status", true},
              {"msg", "获取成功"},
              {"pid", kProEditionId},
              {"name", "专业版"},
              {"price", prices_json(pro_prices())},
              {"discount", discounts_json(pro_prices())}};
}

Json Store::pro_vouchers(const Fields& f) {
  // A missing or malformed product_id falls back to the professional edition. The comparison below
  // is exact, with no any-product case as in plugin_vouchers.
  const auto product = int_field(f, "product_id").value_or(kProEditionId);
  const auto status = field_of(f, "status").value_or("");
  Json out = Json::array();
  for (const auto& v : vouchers_) {
    if (v.seed.product_id != product) continue;
    if ((status == "0" && v.used) || (status == "1" && !v.used)) continue;
    out.push_back(voucher_json(v));
  }
  return out;
}

// ---- wpanel root -------------------------------------------------------------

Json Store::set_user_rec(const Fields& /*f*/) {
  user_rec_ = true;
  return ok("设置成功");
}

Json Store::set_user_adviser(const Fields& f) {
  const auto status = field_of(f, "status");
  // Only a missing field is refused; an empty value is stored like any other text, as the status
  // is not interpreted here.
  if (!status) return fail("参数错误: status");
  adviser_ = *status;
  return ok("设置成功");
}

Json Store::remarks(const Fields& /*f*/) {
  Json list = Json::array();
  int id = 1;
  for (const auto& r : plugin_remarks()) list.push_back(Json{{"id", id++}, {"remark", r}});
  Json out = ok("获取成功");
  out["data"] = list;
  return out;
}

// ---- v2 paths ------------------------------------------------------------------

Json Store::credits(const Fields& /*f*/) {
  Json out = ok("获取成功");
  out["data"] = Json{{"credits", credits_}};
  return out;
}

Json Store::coupons(const Fields& /*f*/) {
  Json list = Json::array();
  for (const auto& c : coupon_offers()) {
    if (std::find(claimed_coupons_.begin(), claimed_coupons_.end(), c.id) != claimed_coupons_.end()) {
      list.push_back(coupon_json(c));
    }
  }
  Json out = ok("获取成功");
  out["data"] = list;
  return out;
}

Json Store::last_paid_time(const Fields& f) {
  const auto product = int_field(f, "product_id");
  if (!product) return fail("参数错误: product_id");
  const auto it = last_paid_.find(*product);
  Json out = ok("获取成功");
  // A product without a recorded payment, even one not in the catalogue, gets time 0 and a success
  // answer.
  out["data"] = Json{{"product_id", *product}, {"last_paid_time", it == last_paid_.end() ? 0 : it->second}};
  return out;
}

Json Store::rest_unbind_count(const Fields& /*f*/) {
  Json out = ok("获取成功");
  out["data"] = Json{{"rest_unbind_count", unbind_left_}};
  return out;
}

Json Store::unbind_authorization(const Fields& /*f*/) {
  // With one left, the call succeeds and answers 0; the next is refused, so this route does not
  // take the count below zero.
  if (unbind_left_ <= 0) return fail("解绑次数已用完，请购买解绑次数");
  --unbind_left_;
  Json out = ok("解绑成功");
  out["data"] = Json{{"rest_unbind_count", unbind_left_}};
  return out;
}

Json Store::unbind_count_order(const Fields& f) {
  const auto product = int_field(f, "product_id");
  if (!product || (*product != kProEditionId && !plugin(*product))) return fail("产品不存在");
  // A pack is ordered without period or quantity, so both are passed as 1. Placing the order does
  // not raise unbind_left_ here.
  Json out = order_answer(new_order(Kind::Unbind, *product, 1, 1, kUnbindPackPrice));
  out["count"] = kUnbindPackCount;
  return out;
}

// ---- Suite root ----------------------------------------------------------------

Json Store::suite_index(const Fields& /*f*/) {
  Json out = Json::array();
  for (const auto& s : suites()) {
    Json plugins = Json::array();
    for (const auto pid : s.plugin_ids) {
      // A suite may name a plugin the catalogue lacks; such an id is left out of the list instead
      // of failing the route.
      if (const auto* p = plugin(pid)) plugins.push_back(Json{{"pid", p->id}, {"name", p->name}, {"title", p->title}});
    }
    out.push_back(Json{{"id", s.id},
                       {"name", s.name},
                       {"ps", s.ps},
                       {"plugins", plugins},
                       {"price", prices_json(s.prices)},
                       {"discount", discounts_json(s.prices)}});
  }
  return out;
}

namespace {

// Shared by suite and home orders. The oid must start with decimal digits, since it goes out as a
// number and std::stoll throws otherwise. Expiry counts from creation, so repeating the answer for
// an old order does not extend it.
Json home_or_suite_answer(const std::string& oid, const std::string& qr, double price, std::int64_t created) {
  return Json{
      {"status", true},
      {"msg", "订单创建成功，请扫码支付"},
      {"data",
       Json{
           {"order_id", std::stoll(oid)}, {"qrcode", qr}, {"price", price}, {"expire", created + Store::kQrLifetime}}}};
}

}  // namespace

Json Store::suite_buy(const Fields& f) {
  const auto id = int_field(f, "suite_id");
  const auto* s = id ? suite(*id) : nullptr;
  if (!s) return fail("套餐不存在");
  const auto order_id = field_of(f, "order_id").value_or("0");
  // A missing, empty or "0" order_id asks for a new order; anything else shows an existing one
  // again, with its first QR code, price and expiry, and cycle is not read.
  if (order_id != "0" && !order_id.empty()) {
    Order* o = find_order(order_id);
    if (!o || o->kind != Kind::Suite || o->product_id != s->id) return fail("订单不存在");
    return home_or_suite_answer(o->oid, o->qr, o->price, o->created);
  }
  const auto months = int_field(f, "cycle");
  const double* price = months ? price_for(s->prices, static_cast<int>(*months)) : nullptr;
  if (!price) return fail("购买周期不正确");
  const Order& o = new_order(Kind::Suite, s->id, static_cast<int>(*months), 1, *price);
  Json out = home_or_suite_answer(o.oid, o.qr, o.price, o.created);
  out["data"]["suite_id"] = s->id;
  out["data"]["cycle"] = o.months;
  return out;
}

Json Store::suite_pay_result(const Fields& f) {
  Order* o = find_order(field_of(f, "order_id").value_or(""));
  // The kind is checked before poll, so asking here about another kind of order does not count as
  // a poll of it.
  if (!o || o->kind != Kind::Suite) return fail("订单不存在");
  return poll(*o) ? ok("支付成功") : fail("未支付");
}

// ---- Home site -------------------------------------------------------------------

Json Store::home_create_order(const Fields& f) {
  const auto pid = int_field(f, "pid");
  const auto* p = pid ? plugin(*pid) : nullptr;
  if (!p) return fail("插件不存在");
  const auto months = int_field(f, "cycle");
  const double* price = months ? price_for(p->prices, static_cast<int>(*months)) : nullptr;
  if (!price) return fail("购买周期不正确");
  // The kind decides which status route knows the order: HomeNew is answered by home_order_stat,
  // HomeRenew by home_re_order_stat.
  const Order& o = new_order(Kind::HomeNew, p->id, static_cast<int>(*months), 1, *price);
  return home_or_suite_answer(o.oid, o.qr, o.price, o.created);
}

Json Store::home_renew_order(const Fields& f) {
  const auto pid = int_field(f, "pid");
  const auto* p = pid ? plugin(*pid) : nullptr;
  if (!p) return fail("插件不存在");
  // Renewal needs an entry in purchases_. This test comes before the cycle check, so an unbought
  // plugin gets this message even with a bad cycle.
  if (std::none_of(purchases_.begin(), purchases_.end(), [&](const Purchase& x) { return x.pid == p->id; })) {
    return fail("该插件尚未购买，无法续费");
  }
  const auto months = int_field(f, "cycle");
  const double* price = months ? price_for(p->prices, static_cast<int>(*months)) : nullptr;
  if (!price) return fail("购买周期不正确");
  const Order& o = new_order(Kind::HomeRenew, p->id, static_cast<int>(*months), 1, *price);
  return home_or_suite_answer(o.oid, o.qr, o.price, o.created);
}

Json Store::home_order_stat(const Fields& f) {
  Order* o = find_order(field_of(f, "order_id").value_or(""));
  if (!o || o->kind != Kind::HomeNew) return fail("订单不存在");
  return poll(*o) ? ok("支付成功") : fail("未支付");
}

Json Store::home_re_order_stat(const Fields& f) {
  Order* o = find_order(field_of(f, "order_id").value_or(""));
  // The mirror of home_order_stat: an order from home_create_order is reported as missing here and
  // is not polled.
  if (!o || o->kind != Kind::HomeRenew) return fail("订单不存在");
  return poll(*o) ? ok("支付成功") : fail("未支付");
}

}  // namespace vardo::sandbox
