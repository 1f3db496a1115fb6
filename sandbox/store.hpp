// The sandbox's business state and the answers of every /api/ path.
//
// One mutex guards everything: requests are short and the sandbox is a test
// double, so simplicity beats throughput here.
//
// Orders are the one thing that grows with the requests: open ones and paid
// ones are kept up to a bound each, the oldest open (by creation) and the
// earliest paid (by payment) going first, so a payment a client still polls
// keeps answering paid while others come and go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/json.hpp"
#include "sandbox/catalogue.hpp"
#include "sandbox/form.hpp"

namespace vardo::sandbox {

class Store {
 public:
  // The orders kept of each kind (at least one).
  struct Limits {
    std::size_t open_orders;
    std::size_t paid_orders;
  };

  // `account` is {"uid", "username", "access_key"}.
  Store(Json account, int pay_after_polls, std::size_t catalogue_size, Limits limits);

  // The answer to a path below /api/ (given without the "/api/" prefix, e.g.
  // "Plugin/create_order" or "Pluginother/order_stat").
  Json answer(const std::string& path, const Fields& fields);

  static constexpr std::int64_t kMonth = 30LL * 24 * 3600;  // a purchase period's month
  static constexpr std::int64_t kQrLifetime = 900;          // seconds a payment code stays valid

  bool mark_paid(const std::string& id);
  Json state() const;
  Json account() const;
  std::size_t open_orders() const;
  std::size_t paid_orders() const;

 private:
  enum class Kind { Plugin, Pro, Suite, Unbind, HomeNew, HomeRenew };
  enum class Identity { Ok, Anonymous, Bad };

  struct Order {
    std::uint64_t number = 0;  // its key in orders_
    std::string oid;           // number as text; also the order_id of suite and home-site orders
    std::string wxoid;
    std::string qr;
    Kind kind = Kind::Plugin;
    std::int64_t product_id = 0;  // plugin, edition or suite
    int months = 1;
    int num = 1;
    double price = 0;
    std::string coupon;
    std::int64_t created = 0;
    bool paid = false;
    int polls = 0;
  };
  struct Purchase {
    std::int64_t pid = 0;
    std::int64_t first_paid = 0;
    std::int64_t endtime = 0;
  };
  struct Voucher {
    VoucherSeed seed;
    bool used = false;
    std::int64_t used_at = 0;
  };

  using Handler = Json (Store::*)(const Fields&);
  struct Route {
    Handler handler;
    bool anonymous_ok;
  };
  static const std::map<std::string, Route>& routes();

  Identity identity(const Fields& f) const;

  // State helpers; the caller holds mu_.
  const PluginItem* plugin(std::int64_t id) const;
  const Suite* suite(std::int64_t id) const;
  Order* find_order(const std::string& id);
  Order* latest(Kind kind);
  Order& new_order(Kind kind, std::int64_t product_id, int months, int num, double price);
  Json order_answer(const Order& o) const;
  // Counts a status poll; the order turns paid on the pay_after_polls-th one.
  bool poll(Order& o);
  void settle(Order& o);
  // Evicts orders past the limits; run once a handler is done with its orders.
  void trim();
  void forget(std::map<std::uint64_t, Order>::iterator it);
  void extend(std::int64_t pid, int months);
  Json purchase_json(const Purchase& p) const;
  Json voucher_json(const Voucher& v) const;
  Json coupon_json(const CouponOffer& c) const;
  std::vector<const CouponOffer*> offers_for(std::int64_t pid) const;

  // Plugin root.
  Json product_list(const Fields& f);
  Json product_discount(const Fields& f);
  Json create_plugin_order(const Fields& f);
  Json check_product_pays(const Fields& f);
  Json check_order_pay_status(const Fields& f);
  Json order_list_byuser(const Fields& f);
  Json coupon_list(const Fields& f);
  Json apply_coupon(const Fields& f);
  Json plugin_vouchers(const Fields& f);
  Json plugin_voucher_order(const Fields& f);
  Json plugin_renewal_status(const Fields& f);
  // Invite root: the professional edition.
  Json pro_order(const Fields& f);
  Json pro_voucher_order(const Fields& f);
  Json pro_order_status(const Fields& f);
  Json pro_renewal_status(const Fields& f);
  Json pro_discount(const Fields& f);
  Json pro_vouchers(const Fields& f);
  // wpanel root.
  Json set_user_rec(const Fields& f);
  Json set_user_adviser(const Fields& f);
  Json remarks(const Fields& f);
  // v2 paths.
  Json credits(const Fields& f);
  Json coupons(const Fields& f);
  Json last_paid_time(const Fields& f);
  Json rest_unbind_count(const Fields& f);
  Json unbind_authorization(const Fields& f);
  Json unbind_count_order(const Fields& f);
  // Suite root.
  Json suite_index(const Fields& f);
  Json suite_buy(const Fields& f);
  Json suite_pay_result(const Fields& f);
  // Home site.
  Json home_create_order(const Fields& f);
  Json home_renew_order(const Fields& f);
  Json home_order_stat(const Fields& f);
  Json home_re_order_stat(const Fields& f);

  mutable std::mutex mu_;
  const Json account_;
  const int pay_after_polls_;
  const std::vector<PluginItem> catalogue_;
  const Limits limits_;
  std::map<std::uint64_t, Order> orders_;                 // by oid number, i.e. in creation order
  std::unordered_map<std::string, std::uint64_t> by_id_;  // oid and wxoid to the key in orders_
  std::deque<std::uint64_t> paid_;                        // paid orders, in the order they were paid
  std::uint64_t next_order_ = 880001;
  std::vector<Purchase> purchases_;
  std::map<std::int64_t, std::int64_t> last_paid_;
  std::vector<Voucher> vouchers_;
  std::set<std::int64_t> renewed_;  // plugins renewed with a voucher
  std::int64_t pro_endtime_ = 0;
  bool pro_renewed_ = false;
  std::vector<std::string> claimed_coupons_;
  std::set<std::string> used_coupons_;
  std::int64_t credits_ = 1200;
  int unbind_left_ = 2;
  bool user_rec_ = false;
  std::string adviser_ = "0";
};

}  // namespace vardo::sandbox
