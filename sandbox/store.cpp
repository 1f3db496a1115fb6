#include "sandbox/store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "hosts/common/random.hpp"

namespace vardo::sandbox {
namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// 64 word characters; a single trailing line feed is tolerated because a
// stored identifier file may end with one and is sent as read.
bool valid_serverid(std::string_view sid) {
  if (sid.size() == 65 && sid.back() == '\n') sid.remove_suffix(1);
  return sid.size() == 64 && std::all_of(sid.begin(), sid.end(), is_word);
}

// Form fields arrive as text while the account's uid may be a JSON number or string, so both 1001
// and "1001" must compare equal to the field 1001. Strings are taken directly because dump() would
// wrap them in quotes.
std::string uid_text(const Json& uid) {
  if (uid.is_number_integer()) return std::to_string(uid.get<std::int64_t>());
  if (uid.is_string()) return uid.get<std::string>();
  return uid.dump();
}

const char* kind_name(int k) {
  // The order must follow Store::Kind, since state() casts the enumerator to an index. A kind
  // added there without a name here makes at() throw std::out_of_range.
  static constexpr std::array<const char*, 6> kNames = {"plugin", "pro", "suite", "unbind", "home_new", "home_renew"};
  return kNames.at(static_cast<std::size_t>(k));
}

}  // namespace

Store::Store(Json account, int pay_after_polls, std::size_t catalogue_size, Limits limits)
    : account_(std::move(account)),
      pay_after_polls_(pay_after_polls),
      catalogue_(make_catalogue(catalogue_size)),
      limits_{std::max<std::size_t>(limits.open_orders, 1), std::max<std::size_t>(limits.paid_orders, 1)} {
  for (const auto& seed : voucher_seeds()) vouchers_.push_back(Voucher{seed, false, 0});
}

// Built once, on the first call; the language makes that initialisation thread-safe and the table
// is const, so answer() can search it before locking. Only the product list admits callers who are
// not logged in.
const std::map<std::string, Store::Route>& Store::routes() {
  static const std::map<std::string, Route> table = {
      {"Plugin/get_product_list", {&Store::product_list, true}},
      {"Plugin/get_product_discount", {&Store::product_discount, false}},
      {"Plugin/create_order", {&Store::create_plugin_order, false}},
      {"Plugin/check_product_pays", {&Store::check_product_pays, false}},
      {"Plugin/check_order_pay_status", {&Store::check_order_pay_status, false}},
      {"Plugin/get_order_list_byuser", {&Store::order_list_byuser, false}},
      {"Plugin/get_coupon_list", {&Store::coupon_list, false}},
      {"Plugin/apply_coupon", {&Store::apply_coupon, false}},
      {"Plugin/get_voucher", {&Store::plugin_vouchers, false}},
      {"Plugin/create_order_voucher", {&Store::plugin_voucher_order, false}},
      {"Plugin/get_re_order_status", {&Store::plugin_renewal_status, false}},
      {"invite/create_order", {&Store::pro_order, false}},
      {"invite/create_order_voucher", {&Store::pro_voucher_order, false}},
      {"invite/get_order_status", {&Store::pro_order_status, false}},
      {"invite/get_re_order_status", {&Store::pro_renewal_status, false}},
      {"invite/get_product_discount_by", {&Store::pro_discount, false}},
      {"invite/get_voucher", {&Store::pro_vouchers, false}},
      {"wpanel/set_user_rec", {&Store::set_user_rec, false}},
      {"wpanel/set_user_adviser", {&Store::set_user_adviser, false}},
      {"wpanel/get_plugin_remarks", {&Store::remarks, false}},
      {"v2/user/get_credits", {&Store::credits, false}},
      {"v2/user/get_coupons", {&Store::coupons, false}},
      {"v2/order/product/get_last_paid_time", {&Store::last_paid_time, false}},
      {"v2/authorization_v1/rest_unbind_count", {&Store::rest_unbind_count, false}},
      {"v2/authorization_v1/unbind_authorization", {&Store::unbind_authorization, false}},
      {"v2/order/unbind_count/create", {&Store::unbind_count_order, false}},
      {"sale_suite/index", {&Store::suite_index, false}},
      {"sale_suite/buy", {&Store::suite_buy, false}},
      {"sale_suite/payResult", {&Store::suite_pay_result, false}},
      {"Pluginother/create_order", {&Store::home_create_order, false}},
      {"Pluginother/renew_order", {&Store::home_renew_order, false}},
      {"Pluginother/order_stat", {&Store::home_order_stat, false}},
      {"Pluginother/re_order_stat", {&Store::home_re_order_stat, false}},
  };
  return table;
}

Json Store::answer(const std::string& path, const Fields& fields) {
  const auto& table = routes();
  const auto it = table.find(path);
  if (it == table.end()) return Json{{"status", false}, {"msg", "接口不存在"}};
  std::lock_guard lock(mu_);
  switch (identity(fields)) {
    case Identity::Bad: return Json{{"status", false}, {"msg", "用户身份验证失败"}};
    case Identity::Anonymous:
      if (!it->second.anonymous_ok) return Json{{"status", false}, {"msg", "请先登录"}};
      break;
    case Identity::Ok: break;
  }
  Json out = (this->*it->second.handler)(fields);
  trim();
  return out;
}

// Logged out means uid 0 (or none) and no access key at all; anything else
// must match the account exactly and name a well-formed installation.
Store::Identity Store::identity(const Fields& f) const {
  const auto uid = field_of(f, "uid");
  const auto key = field_of(f, "access_key");
  // A real uid sent without a key is Bad, not Anonymous, so a half-complete login is refused even
  // on routes open to anonymous callers.
  if (!key) return !uid || *uid == "0" ? Identity::Anonymous : Identity::Bad;
  if (!uid || *uid != uid_text(account_.at("uid")) || *key != account_.at("access_key").get<std::string>()) {
    return Identity::Bad;
  }
  const auto sid = field_of(f, "serverid");
  return sid && valid_serverid(*sid) ? Identity::Ok : Identity::Bad;
}

// Returns null for an unknown id, which callers must handle. The pointer stays valid as long as
// the Store, because catalogue_ is const.
const PluginItem* Store::plugin(std::int64_t id) const {
  for (const auto& p : catalogue_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Suite* Store::suite(std::int64_t id) const {
  for (const auto& s : suites()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Store::Order* Store::find_order(const std::string& id) {
  const auto at = by_id_.find(id);
  if (at == by_id_.end()) return nullptr;
  const auto it = orders_.find(at->second);
  return it == orders_.end() ? nullptr : &it->second;
}

Store::Order* Store::latest(Kind kind) {
  const auto it =
      std::find_if(orders_.rbegin(), orders_.rend(), [&](const auto& entry) { return entry.second.kind == kind; });
  return it == orders_.rend() ? nullptr : &it->second;
}

void Store::forget(std::map<std::uint64_t, Order>::iterator it) {
  by_id_.erase(it->second.oid);
  by_id_.erase(it->second.wxoid);
  orders_.erase(it);
}

void Store::trim() {
  while (paid_.size() > limits_.paid_orders) {
    if (const auto it = orders_.find(paid_.front()); it != orders_.end()) forget(it);
    paid_.pop_front();
  }
  // The open orders come first among the oldest ones: the paid ones met on
  // the way are at most limits_.paid_orders.
  for (auto it = orders_.begin(); it != orders_.end() && orders_.size() - paid_.size() > limits_.open_orders;) {
    if (it->second.paid) {
      ++it;
    } else {
      forget(it++);
    }
  }
}

std::size_t Store::open_orders() const {
  std::lock_guard lock(mu_);
  return orders_.size() - paid_.size();
}

std::size_t Store::paid_orders() const {
  std::lock_guard lock(mu_);
  return paid_.size();
}

Store::Order& Store::new_order(Kind kind, std::int64_t product_id, int months, int num, double price) {
  const std::uint64_t number = next_order_++;
  Order o;
  o.number = number;
  o.oid = std::to_string(number);
  o.wxoid = "wx" + native::random_hex(12);
  o.qr = "https://pay.sandbox.vardo.example/qr/" + native::random_hex(16);
  o.kind = kind;
  o.product_id = product_id;
  o.months = months;
  o.num = num;
  o.price = std::round(price * 100) / 100;
  o.created = now();
  by_id_[o.oid] = number;
  by_id_[o.wxoid] = number;
  return orders_.emplace(number, std::move(o)).first->second;
}

// The expiry is an absolute time counted from creation, so answering again for the same order does
// not prolong it: created at 1000, it expires at 1900.
Json Store::order_answer(const Order& o) const {
  return Json{{"status", true},   {"msg", "订单创建成功，请扫码支付"}, {"data", o.qr},     {"oid", o.oid},
              {"wxoid", o.wxoid}, {"expire", o.created + kQrLifetime}, {"price", o.price}, {"cycle", o.months}};
}

bool Store::poll(Order& o) {
  if (o.paid) return true;
  ++o.polls;
  // With a setting of 3, two polls report unpaid and the third settles and reports paid; later
  // polls return early without counting. Zero or less turns this off, so polling alone never
  // settles an order.
  if (pay_after_polls_ > 0 && o.polls >= pay_after_polls_) settle(o);
  return o.paid;
}

void Store::settle(Order& o) {
  if (o.paid) return;
  o.paid = true;
  paid_.push_back(o.number);
  const auto t = now();
  switch (o.kind) {
    case Kind::Plugin:
    case Kind::HomeNew:
    case Kind::HomeRenew:
      extend(o.product_id, o.months * o.num);
      if (!o.coupon.empty()) used_coupons_.insert(o.coupon);
      last_paid_[o.product_id] = t;
      break;
    case Kind::Pro:
      pro_endtime_ = std::max(pro_endtime_, t) + o.months * kMonth;
      last_paid_[o.product_id] = t;
      break;
    case Kind::Suite:
      // A suite is paid for its plugins: their last paid time moves, not the
      // suite number's (suite numbers are not product ids).
      if (const auto* s = suite(o.product_id)) {
        for (const auto pid : s->plugin_ids) {
          if (plugin(pid)) {
            extend(pid, o.months);
            last_paid_[pid] = t;
          }
        }
      }
      break;
    case Kind::Unbind:
      // Buying unbindings is not a payment for the product itself.
      unbind_left_ += kUnbindPackCount * o.num;
      break;
  }
  // Credits are earned by spending, one per yuan paid.
  credits_ += std::llround(o.price);
}

// Keeps one purchase per plugin: a repeat payment moves the end time of the existing entry and
// leaves first_paid alone.
void Store::extend(std::int64_t pid, int months) {
  const auto t = now();
  for (auto& p : purchases_) {
    if (p.pid == pid) {
      // With 10 days left, one month gives 40 days from now; if it ended 10 days ago, the result
      // is 30 days from now, as the gap is not charged.
      p.endtime = std::max(p.endtime, t) + months * kMonth;
      return;
    }
  }
  purchases_.push_back(Purchase{pid, t, t + months * kMonth});
}

// A purchase whose id is not in the catalogue is still reported, with empty name and title and
// type 8. State is 1 only while the end lies strictly in the future.
Json Store::purchase_json(const Purchase& p) const {
  const auto* item = plugin(p.pid);
  return Json{{"pid", p.pid},
              {"name", item ? item->name : std::string()},
              {"title", item ? item->title : std::string()},
              {"type", item ? item->type : 8},
              {"buy_time", p.first_paid},
              {"endtime", p.endtime},
              {"state", p.endtime > now() ? 1 : 0}};
}

Json Store::voucher_json(const Voucher& v) const {
  return Json{{"code", v.seed.code},    {"name", v.seed.name},      {"product_id", v.seed.product_id},
              {"cycle", v.seed.months}, {"status", v.used ? 1 : 0}, {"use_time", v.used_at}};
}

Json Store::coupon_json(const CouponOffer& c) const {
  const bool claimed = std::find(claimed_coupons_.begin(), claimed_coupons_.end(), c.id) != claimed_coupons_.end();
  return Json{{"id", c.id},
              {"name", c.name},
              {"val", c.value},
              {"condition", c.condition},
              {"pids", c.plugin_ids},
              {"received", claimed ? 1 : 0},
              {"used", used_coupons_.contains(c.id) ? 1 : 0}};
}

// Lists the unused coupons that fit a plugin, claimed or not. An unknown plugin, or one that does
// not take coupons, gets an empty list.
std::vector<const CouponOffer*> Store::offers_for(std::int64_t pid) const {
  std::vector<const CouponOffer*> out;
  const auto* item = plugin(pid);
  if (!item || !item->coupon) return out;
  for (const auto& c : coupon_offers()) {
    if (used_coupons_.contains(c.id)) continue;
    // An empty id list means the coupon is valid for every plugin that takes coupons.
    if (c.plugin_ids.empty() || std::find(c.plugin_ids.begin(), c.plugin_ids.end(), pid) != c.plugin_ids.end()) {
      out.push_back(&c);
    }
  }
  return out;
}

bool Store::mark_paid(const std::string& id) {
  std::lock_guard lock(mu_);
  Order* o = find_order(id);
  if (!o) return false;
  settle(*o);
  trim();
  return true;
}

// Needs no lock because account_ is const. Unlike state(), the result includes the access key, so
// it should not be logged.
Json Store::account() const { return account_; }

// Everything but the access key: this goes to the control path and to logs.
Json Store::state() const {
  std::lock_guard lock(mu_);
  Json orders = Json::array();
  for (const auto& entry : orders_) {
    const Order& o = entry.second;
    orders.push_back(Json{{"oid", o.oid},
                          {"wxoid", o.wxoid},
                          {"kind", kind_name(static_cast<int>(o.kind))},
                          {"product_id", o.product_id},
                          {"cycle", o.months},
                          {"num", o.num},
                          {"price", o.price},
                          {"coupon", o.coupon},
                          {"paid", o.paid},
                          {"polls", o.polls}});
  }
  Json purchases = Json::array();
  for (const auto& p : purchases_) purchases.push_back(purchase_json(p));
  Json vouchers = Json::array();
  for (const auto& v : vouchers_) vouchers.push_back(voucher_json(v));
  return Json{{"uid", account_.at("uid")},
              {"orders", orders},
              {"purchases", purchases},
              {"vouchers", vouchers},
              {"claimed_coupons", claimed_coupons_},
              {"used_coupons", used_coupons_},
              {"credits", credits_},
              {"unbind_left", unbind_left_},
              {"pro_endtime", pro_endtime_},
              {"user_rec", user_rec_},
              {"adviser", adviser_}};
}

}  // namespace vardo::sandbox
