/*
 * Holds the sandbox's goods as built-in tables and turns plugins and prices into JSON. Each table
 * is a function-local static, built on first call and then handed out by const reference, while
 * make_catalogue returns a fresh vector the caller may change. Suites, offers and vouchers point
 * at plugins by id alone, so an id changed in the plugin table must change there too. The JSON
 * builders share the price lists: plugin_json nests prices_json, and discounts_json takes its base
 * from price_for.
 */
#include "sandbox/catalogue.hpp"

#include <algorithm>
#include <cmath>

namespace vardo::sandbox {
namespace {

// Derives the version and the longer periods from the id and the monthly price, so a table row
// states only what differs. Id 100000101 leaves 5 modulo 7 and 1 modulo 5, giving version "2.5.1".
PluginItem item(std::int64_t id, std::string name, std::string title, std::string ps, double month, int type = 8,
                bool coupon = false) {
  PluginItem p;
  p.id = id;
  p.name = std::move(name);
  p.title = std::move(title);
  p.ps = std::move(ps);
  p.version = "2." + std::to_string(id % 7) + "." + std::to_string(id % 5);
  p.type = type;
  p.coupon = coupon;
  const auto round1 = [](double v) { return std::round(v * 10) / 10; };
  // Longer periods cost fewer months than they last, rounded to one decimal: 29.9 a month gives
  // 83.7 for 3 months, 155.5 for 6 and 299.0 for 12. The monthly price is kept as given.
  p.prices = {{1, month}, {3, round1(month * 2.8)}, {6, round1(month * 5.2)}, {12, round1(month * 10)}};
  return p;
}

const std::vector<PluginItem>& built_in() {
  // Order matters: make_catalogue takes a prefix, so moving a row changes which plugins a small
  // catalogue holds.
  static const std::vector<PluginItem> items = {
      item(100000101, "waf_nginx", "Nginx防火墙", "有效防止SQL注入、XSS、CC攻击等常见网站攻击", 29.9, 8, true),
      item(100000102, "waf_iis", "IIS防火墙", "为IIS站点提供CC防御与恶意请求拦截", 29.9, 8, true),
      item(100000103, "site_monitor", "网站监控报表", "实时分析网站流量、蜘蛛与异常请求", 19.9, 8, true),
      item(100000104, "tamper_proof", "网站防篡改程序", "事件型防篡改，阻止木马写入网站目录", 39.9, 8, true),
      item(100000105, "sys_harden", "系统加固", "加固远程桌面、账户与关键目录的安全策略", 9.9),
      item(100000106, "load_balance", "负载均衡", "基于Nginx的多节点负载均衡与健康检查", 15.0, 12),
      item(100000107, "mail_server", "邮局服务器", "一键搭建企业邮局，支持SMTP/IMAP与反垃圾", 25.0, 12, true),
      item(100000108, "db_backup", "数据库自动备份", "🚀 定时把数据库备份到对象存储，一键还原", 12.9, 8, true),
      item(100000109, "msg_push", "消息推送", "告警经邮件、企业微信、钉钉推送 📣", 5.0),
      item(100000110, "disk_quota", "磁盘配额", "按站点限制磁盘与流量用量", 6.9),
      item(100000111, "ssl_manager", "SSL证书管家", "证书到期提醒与自动续签", 8.8, 8, true),
      item(100000112, "task_manager", "任务管理器", "查看进程、服务、启动项与网络连接", 4.9),
      item(100000113, "log_analysis", "日志分析", "按IP、URL、状态码统计访问日志", 14.9, 8, true),
      item(100000114, "anti_ddos", "CC防御", "按频率与指纹识别拦截CC攻击", 19.9, 8, true),
      item(100000115, "file_sync", "文件同步", "多台服务器之间实时同步网站文件", 11.0),
      item(100000116, "网站加速", "网站加速", "页面缓存与静态资源压缩，首屏提速", 9.9, 8, true),
      item(100000117, "云存储", "云存储网关", "把对象存储挂载为本地盘符 🗄️", 7.9),
      item(100000118, "docker_manager", "Docker管理器", "管理容器、镜像与编排", 3.0, 6),
      item(100000119, "remote_backup", "异地备份", "网站与数据库异地增量备份", 16.9, 8, true),
      item(100000120, "vuln_scan", "漏洞扫描", "🛡️ 扫描网站程序与系统组件的已知漏洞", 22.0, 8,
           true),
      item(100000121, "url_rewrite", "伪静态转换", "Apache/Nginx规则转换为IIS URL重写", 3.9),
      item(100000122, "ftp_plus", "FTP增强", "FTP账号配额、IP白名单与传输日志", 4.5),
      item(100000123, "node_manager", "Node项目管理", "Node.js版本切换与项目守护", 6.0, 12),
      item(100000124, "desktop_guard", "远程桌面安全", "远程桌面登录告警与爆破拦截", 12.0, 8, true),
  };
  return items;
}

}  // namespace

// Size 0 gives an empty list, and a size within the built-in table cuts it short. Beyond its 24
// rows entries are generated: for size 25, index 24 becomes id 100001024, "sample_plugin_25", at
// 25.0 a month.
std::vector<PluginItem> make_catalogue(std::size_t size) {
  const auto& base = built_in();
  // The min keeps the end iterator inside the built-in table when more is asked for than it holds.
  std::vector<PluginItem> out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(std::min(size, base.size())));
  for (std::size_t i = base.size(); i < size; ++i) {
    const auto n = std::to_string(i + 1);
    // Generated ids start from 100001000, clear of the built-in ones, and depend only on the
    // index, so an entry stays the same whatever the size.
    out.push_back(item(100001000 + static_cast<std::int64_t>(i), "sample_plugin_" + n, "示例插件" + n,
                       "用于压力测试的生成条目 #" + n, 1.0 + static_cast<double>(i % 30)));
  }
  return out;
}

const Prices& pro_prices() {
  static const Prices prices = {{1, 39.9}, {3, 109.0}, {6, 199.0}, {12, 359.0}, {24, 659.0}};
  return prices;
}

// Suites don't all sell the same periods: the first has no 3-month price, so price_for gives null
// there.
const std::vector<Suite>& suites() {
  static const std::vector<Suite> items = {
      {1, "建站必备套餐", "防火墙、监控与备份，一次配齐", {100000101, 100000103, 100000108}, {{1, 49.9}, {12, 499.0}}},
      {2,
       "安全防护套餐",
       "从入口到系统的全套防护 🔒",
       {100000102, 100000104, 100000105, 100000114},
       {{1, 79.0}, {6, 399.0}, {12, 699.0}}},
      {3,
       "运维效率套餐",
       "日志、任务、推送与同步",
       {100000113, 100000112, 100000109, 100000115},
       {{1, 29.9}, {3, 79.0}, {12, 269.0}}},
  };
  return items;
}

const std::vector<CouponOffer>& coupon_offers() {
  // For the second offer, the Nginx plugin's 6-month price of 155.5 misses the 199 condition,
  // while its 12-month 299.0 meets it.
  static const std::vector<CouponOffer> items = {
      {"CPN-NEW10", "新用户立减10元", 10.0, 29.0, {}},
      {"CPN-WAF30", "防火墙专享满199减30", 30.0, 199.0, {100000101, 100000102}},
      {"CPN-YEAR50", "年付满299减50 🎉", 50.0, 299.0, {}},
  };
  return items;
}

const std::vector<VoucherSeed>& voucher_seeds() {
  static const std::vector<VoucherSeed> items = {
      {"VCH-PLUGIN-1M", 0, 1, "插件通用续费券（1个月）"},
      {"VCH-WAF-3M", 100000101, 3, "Nginx防火墙续费券（3个月）"},
      {"VCH-PRO-1M", kProEditionId, 1, "专业版续费券（1个月）"},
      {"VCH-PRO-12M", kProEditionId, 12, "专业版续费券（12个月）"},
  };
  return items;
}

const std::vector<std::string>& plugin_remarks() {
  static const std::vector<std::string> items = {
      "购买后在软件商店中安装即可使用",
      "插件到期后可用代金券或在线支付续费",
      "专业版用户可免费使用部分插件",
      "如有疑问请联系客服 ☎️",
  };
  return items;
}

// The result points into `prices`: it is valid only while that vector lives unchanged, so don't
// pass a temporary. Null means the period isn't sold.
const double* price_for(const Prices& prices, int months) {
  for (const auto& [m, price] : prices) {
    if (m == months) return &price;
  }
  return nullptr;
}

Json prices_json(const Prices& prices) {
  Json out = Json::object();
  // JSON object keys are text, hence "12" rather than 12; a repeated period would keep its last
  // price.
  for (const auto& [m, price] : prices) out[std::to_string(m)] = price;
  return out;
}

Json discounts_json(const Prices& prices) {
  Json out = Json::array();
  const double* month = price_for(prices, 1);
  for (const auto& [m, price] : prices) {
    // Without a one-month price the period's own price stands in, which makes the ratio 1.
    const double full = month ? *month * m : price;
    // The check avoids dividing by zero for free goods. For 29.9 monthly and 83.7 for 3 months,
    // full is 89.7 and the ratio 0.93.
    const double ratio = full > 0 ? std::round(price / full * 100) / 100 : 1.0;
    out.push_back(Json{{"cycle", m},
                       {"price", price},
                       {"original_price", std::round(full * 100) / 100},
                       {"discount", ratio},
                       {"ps", m == 1 ? std::string("按月购买") : std::to_string(m) + "个月"}});
  }
  return out;
}

// The coupon flag goes out as the number 1 or 0, not as a JSON boolean.
Json plugin_json(const PluginItem& p) {
  return Json{{"id", p.id},
              {"name", p.name},
              {"title", p.title},
              {"ps", p.ps},
              {"version", p.version},
              {"type", p.type},
              {"developer", "Vardo"},
              {"price", prices_json(p.prices)},
              {"is_coupon", p.coupon ? 1 : 0}};
}

}  // namespace vardo::sandbox
