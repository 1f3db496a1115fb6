// The sandbox's fixed goods: plugins, the professional edition, suites,
// coupon offers and the vouchers a fresh demo account holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/json.hpp"

namespace vardo::sandbox {

// Purchase periods in months and their prices.
using Prices = std::vector<std::pair<int, double>>;

struct PluginItem {
  std::int64_t id = 0;
  std::string name;  // the key the module looks plugins up by; a few are Chinese
  std::string title;
  std::string ps;
  std::string version;
  int type = 8;
  bool coupon = false;  // coupon offers apply to it
  Prices prices;
};

struct Suite {
  std::int64_t id = 0;
  std::string name;
  std::string ps;
  std::vector<std::int64_t> plugin_ids;
  Prices prices;
};

struct CouponOffer {
  std::string id;
  std::string name;
  double value = 0;                      // taken off the price
  double condition = 0;                  // the order must cost at least this much
  std::vector<std::int64_t> plugin_ids;  // empty: every coupon-able plugin
};

struct VoucherSeed {
  std::string code;
  std::int64_t product_id = 0;  // 0: any plugin
  int months = 1;
  std::string name;
};

inline constexpr std::int64_t kProEditionId = 100000030;
inline constexpr int kUnbindPackCount = 3;  // unbindings one paid unbind order adds
inline constexpr double kUnbindPackPrice = 19.9;

// The first `size` plugins: the built-in ones, then generated entries.
std::vector<PluginItem> make_catalogue(std::size_t size);
const Prices& pro_prices();
const std::vector<Suite>& suites();
const std::vector<CouponOffer>& coupon_offers();
const std::vector<VoucherSeed>& voucher_seeds();
const std::vector<std::string>& plugin_remarks();

const double* price_for(const Prices& prices, int months);
Json prices_json(const Prices& prices);
// Each period with its price, the one-month price times the period, and the
// ratio between them.
Json discounts_json(const Prices& prices);
Json plugin_json(const PluginItem& p);

}  // namespace vardo::sandbox
