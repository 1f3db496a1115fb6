#include "app/demo/demo.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/messages.hpp"
#include "app/common/redact.hpp"
#include "app/demo/demo_terminal.hpp"
#include "class/panelAuth.hpp"
#include "codec/secret.hpp"
#include "hosts/common/files.hpp"
#include "hosts/common/http_client.hpp"
#include "hosts/common/http_common.hpp"
#include "hosts/common/local_time.hpp"
#include "hosts/common/native.hpp"
#include "hosts/common/temp_dir.hpp"
// The Windows build has neither the sandbox nor libqrencode: its demo buys
// from a sandbox given by address and shows the payment link without a code.
#ifndef _WIN32
#include "app/common/terminal_qr.hpp"
#include "sandbox/panel.hpp"
#endif

namespace vardo::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using terminal::fit;
using terminal::Interrupted;
using terminal::InterruptGuard;
using terminal::LineReader;
using terminal::Ui;
using terminal::use_terminal;

// A step that cannot go on; the message is for the user.
class DemoFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string money(const Json& v) {
  if (v.is_number()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v.get<double>());
    return buf;
  }
  return v.is_string() ? v.get<std::string>() : "-";
}

std::string local_time(std::int64_t t, const char* format) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!native::to_local_time(tt, tm)) return std::to_string(t);
  char buf[64];
  return std::strftime(buf, sizeof buf, format, &tm) > 0 ? buf : "";
}

// A period of `n` months; a period that is not a number is shown as it came.
std::string months(const std::string& n) {
  try {
    std::size_t used = 0;
    const unsigned long count = std::stoul(n, &used);
    if (used == n.size()) return format(trn("%1 month", "%1 months", count), n);
  } catch (const std::exception&) {  // not a number
  }
  return format(trn("%1 month", "%1 months", 2), n);
}

// A status result answered instead of the record a step needs; the cloud's
// message is shown through the guard (`key` masked).
void require_answer(const Json& answer, const char* what, std::string_view key) {
  if (answer.is_object() && answer.contains("status") && !equals_true(answer["status"]))
    // TRANSLATORS: an operation's name, then the cloud's message.
    throw DemoFailure(format(tr("%1: %2"), what, shown(text_of(answer.value("msg", Json(tr("no message")))), key)));
  if (!truthy(answer)) throw DemoFailure(format(tr("%1: no answer from the cloud (see the messages above)"), what));
}

// The sandbox cloud the demo buys from.
class DemoCloud {
 public:
  virtual ~DemoCloud() = default;
  // The "cloud" line of the demo's heading.
  virtual std::string where() const = 0;
  // Installs the demo account into `panel` and returns the settings that
  // point the host at this cloud and that panel.
  virtual native::Settings enter(const fs::path& panel) = 0;
  // Marks the order's payment paid; false when the sandbox does not know it.
  virtual bool pay(const std::string& oid) = 0;
  // Whether it pays by itself after some polls (else the demo pays).
  virtual bool pays_by_itself() const = 0;
};

#ifndef _WIN32
// A sandbox of the demo's own, in this process.
class OwnSandbox final : public DemoCloud {
 public:
  explicit OwnSandbox(int pay_after_polls) {
    sandbox::Options options;
    options.pay_after_polls = pay_after_polls;
    cloud_ = std::make_unique<sandbox::Sandbox>(options);
    cloud_->start();
  }
  std::string where() const override { return format(tr("%1  (the sandbox, in this process)"), cloud_->api_root()); }
  native::Settings enter(const fs::path& panel) override {
    sandbox::log_in_panel(*cloud_, panel);
    return sandbox::panel_settings(*cloud_, panel);
  }
  bool pay(const std::string& oid) override { return cloud_->mark_paid(oid); }
  bool pays_by_itself() const override { return true; }

 private:
  std::unique_ptr<sandbox::Sandbox> cloud_;
};
#endif

// A sandbox cloud already running elsewhere (`panelauth sandbox`), driven
// through its control path at the same origin as its API.
class SandboxAt final : public DemoCloud {
 public:
  explicit SandboxAt(native::Settings given) : given_(std::move(given)), origin_(native::url_origin(given_.cloud_api)) {
    if (origin_.empty()) throw DemoFailure(format(tr("not a URL: %1"), native::display_url(given_.cloud_api)));
    // The home site is the sandbox itself.
    given_.home = origin_;
    http_ = std::make_unique<native::HttpClient>(given_);
    // The demo orders and pays through the sandbox's control path: against
    // anything else (the vendor's cloud above all) it must not order at all.
    const Json state = control("state", Json::object());
    if (!state.is_object() || !state.contains("orders"))
      throw DemoFailure(format(tr("%1 is not the sandbox cloud: the demo buys only from a sandbox (panelauth sandbox)"),
                               native::display_url(given_.cloud_api)));
  }
  std::string where() const override {
    return format(tr("%1  (the sandbox at this address)"), native::display_url(given_.cloud_api));
  }
  native::Settings enter(const fs::path& panel) override {
    const fs::path record = given_.panel_dir / "data" / "userInfo.json";
    const std::optional<std::string> account = native::read_text_file(record);
    if (!account)
      throw DemoFailure(format(tr("no demo account in %1: start the sandbox with --panel naming that panel folder"),
                               record.string()));
    // A copy in the demo's own folder, so the demo never writes beside it.
    native::write_file_atomic(panel / "data" / "userInfo.json", *account, 0600);
    native::Settings settings = given_;
    settings.panel_dir = panel;
    settings.work_dir = panel;
    return settings;
  }
  bool pay(const std::string& oid) override {
    const Json answer = control("pay", Json{{"id", oid}});
    return answer.is_object() && equals_true(answer.value("status", Json(false)));
  }
  bool pays_by_itself() const override { return false; }

 private:
  Json control(const std::string& name, const Json& fields) {
    std::string body;
    try {
      body = http_->post(origin_ + "/sandbox/" + name, fields);
    } catch (const std::exception& e) {
      throw DemoFailure(format(tr("the sandbox at %1 does not answer: %2"), native::display_url(origin_), e.what()));
    }
    try {
      return loads(body);
    } catch (const std::exception&) {
      return Json();  // not JSON: not the sandbox
    }
  }

  native::Settings given_;
  std::string origin_;
  std::unique_ptr<native::HttpClient> http_;
};

std::unique_ptr<DemoCloud> demo_cloud(const DemoOptions& options) {
  if (options.sandbox_at) return std::make_unique<SandboxAt>(*options.sandbox_at);
#ifdef _WIN32
  // The command refuses a demo without an address before it gets here.
  throw std::invalid_argument("the Windows demo needs the address of a sandbox cloud");
#else
  // Interactive: only Enter pays; otherwise the sandbox pays by itself.
  return std::make_unique<OwnSandbox>(options.interactive ? 0 : std::max(1, options.pay_after_polls));
#endif
}

class Demo {
 public:
  Demo(const DemoOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), input_(options.input_fd), ui_(out, use_terminal(options.style)), err_(err) {}

  int run() {
    try {
      return steps();
    } catch (const DemoFailure&) {
      throw;
    } catch (const std::exception& e) {
      throw DemoFailure(guarded(e.what()));  // the module's errors may quote an answer
    }
  }

 private:
  int steps() {
    cloud_ = demo_cloud(options_);
    // The demo account goes into a panel folder of the demo's own, never over
    // a real account record.
    native::Settings settings = cloud_->enter(panel_.dir());
    settings.timeout = std::chrono::seconds(20);
    key_ = redact_.key();
    host_ = std::make_unique<native::NativeHost>(settings, module_out_);
    host_->bind_session(&session_);
    host_->bind_cache(&cache_);

    ui_.out() << format(tr("%1: a plugin purchase from the catalogue to paid"), ui_.paint("1", "panelauth demo"))
              << '\n';
    ui_.field(tr("cloud"), cloud_->where());
    ui_.field(tr("panel"), format(tr("%1  (a demo panel, removed at the end)"), panel_.dir().string()));

    const Json catalogue = show_catalogue();
    const Json* plugin = choose(catalogue);
    if (plugin == nullptr) return 2;
    const std::string name = text_of(plugin->value("name", Json("")));
    show_price(name);
    const std::string oid = show_payment_code(*plugin);
    const int polls = wait_for_payment(oid);
    ui_.line(format(trn("%1 after %2 poll", "%1 after %2 polls", static_cast<unsigned long>(polls)),
                    ui_.paint("1;32", tr("paid")), polls));
    show_purchases(*plugin);
    ui_.out() << '\n'
              << format(tr("done: %1 bought and paid in the sandbox; the demo panel is removed."), guarded(name))
              << '\n';
    return 0;
  }

  // What the cloud says, as the terminal may show it: through the guard
  // every front uses (the key masked, controls made visible), before any
  // cut to a column's width.
  std::string guarded(std::string_view text) const { return shown(text, key_); }
  std::string guarded_value(const Json& value) const { return guarded(text_of(value)); }
  std::string guarded_money(const Json& value) const { return guarded(money(value)); }

  void require_answer(const Json& answer, const char* what) const { app::require_answer(answer, what, key_); }

  Json op(std::string_view name, const Get& get) {
    InterruptGuard::check();
    Host host = host_->host();
    return vardo::call(host, name, {Arg(get)});
  }

  Json show_catalogue() {
    ui_.step(1, tr("The store catalogue"), "get_business_plugin");
    Json catalogue = op("get_business_plugin", Get::empty());
    require_answer(catalogue, "get_business_plugin");
    if (!catalogue.is_array() || catalogue.empty())
      throw DemoFailure(tr("the store catalogue is not a list of plugins"));
    const std::size_t shown = options_.interactive ? catalogue.size() : std::min<std::size_t>(catalogue.size(), 12);
    // The periods on sale, in months, as the price columns.
    std::map<int, std::string> periods;
    for (std::size_t i = 0; i < shown; ++i) {
      const Json price = catalogue[i].is_object() ? catalogue[i].value("price", Json()) : Json();
      if (!price.is_object()) continue;
      for (const auto& [key, value] : price.items()) {
        try {
          periods.emplace(std::stoi(key), key);
        } catch (const std::exception&) {  // a period that is not a number gets no column
        }
      }
    }
    while (periods.size() > 4) periods.erase(std::prev(periods.end()));
    Ui::Table t;
    t.head = {"#", tr("name"), tr("title")};
    t.right = {true, false, false};
    for (const auto& [m, key] : periods) {
      // TRANSLATORS: a price column's head: the price for a period of %1 months.
      t.head.push_back(format(tr("%1 mo"), guarded(key)));
      t.right.push_back(true);
    }
    for (std::size_t i = 0; i < shown; ++i) {
      const Json& p = catalogue[i];
      if (!p.is_object()) continue;
      std::vector<std::string> row = {std::to_string(i + 1), guarded_value(p.value("name", Json())),
                                      guarded_value(p.value("title", Json()))};
      const Json price = p.value("price", Json::object());
      for (const auto& [m, key] : periods)
        row.push_back(price.is_object() ? guarded_money(price.value(key, Json())) : "-");
      t.rows.push_back(std::move(row));
    }
    ui_.line(format(trn("%1 plugin; price per period:", "%1 plugins; price per period:", catalogue.size()),
                    catalogue.size()));
    ui_.table(t);
    if (shown < catalogue.size()) ui_.line(format(tr("  ... %1 more"), catalogue.size() - shown));
    return catalogue;
  }

  const Json* find(const Json& catalogue, std::string_view name) {
    for (const Json& p : catalogue) {
      if (p.is_object() && p.value("name", Json()) == name) return &p;
    }
    return nullptr;
  }

  const Json* choose(const Json& catalogue) {
    if (!options_.plugin.empty()) {
      if (const Json* p = find(catalogue, options_.plugin)) return p;
      err_ << "panelauth demo: "
           << format(tr("no plugin named '%1' in the catalogue; for example %2"), guarded(options_.plugin),
                     guarded_value(catalogue[0].value("name", Json())))
           << '\n';
      return nullptr;
    }
    if (!options_.interactive) return &catalogue[0];
    for (int tries = 0; tries < 3; ++tries) {
      ui_.out() << "\n  " << format(tr("Plugin to buy (number 1-%1 or name) [1]: "), catalogue.size()) << std::flush;
      const auto answer = input_.line(-1);
      if (!answer || answer->empty()) {
        if (!answer) ui_.out() << '\n';
        return &catalogue[0];
      }
      try {
        std::size_t used = 0;
        const long n = std::stol(*answer, &used);
        if (used == answer->size() && n >= 1 && static_cast<std::size_t>(n) <= catalogue.size())
          return &catalogue[static_cast<std::size_t>(n - 1)];
      } catch (const std::exception&) {  // not a number: maybe a name
      }
      if (const Json* p = find(catalogue, *answer)) return p;
      ui_.line(format(tr("no such plugin: %1"), guarded(*answer)));
    }
    throw DemoFailure(tr("no plugin chosen"));
  }

  void show_price(const std::string& name) {
    ui_.step(2, format(tr("The price of %1"), guarded(name)), "get_plugin_price pluginName=" + guarded(name));
    Get get = Get::empty();
    get.set("pluginName", name);
    const Json price = op("get_plugin_price", get);
    require_answer(price, "get_plugin_price");
    if (price.contains("title")) ui_.field(tr("plugin"), guarded(name) + "  " + guarded_value(price["title"]));
    const Json discounts = price.value("discount", Json());
    if (discounts.is_array()) {
      for (const Json& d : discounts) {
        if (!d.is_object()) continue;
        std::string value = fit(guarded_money(d.value("price", Json())), 8, true);
        const Json full = d.value("original_price", Json());
        if (full.is_number() && d.value("price", Json()).is_number() && full.get<double>() > d["price"].get<double>())
          value += ui_.paint("2", "   " + format(tr("instead of %1"), money(full)));
        ui_.field(months(guarded_value(d.value("cycle", Json()))), value);
      }
    } else if (price.value("price", Json()).is_object()) {
      for (const auto& [key, value] : price["price"].items())
        ui_.field(months(guarded(key)), fit(guarded_money(value), 8, true));
    }
    const Json offers = price.value("is_coupon", Json());
    if (offers.is_array() && !offers.empty())
      ui_.line(format(trn("%1 coupon offer for this plugin", "%1 coupon offers for this plugin", offers.size()),
                      offers.size()));
  }

  std::string show_payment_code(const Json& plugin) {
    const std::string pid = text_of(plugin.value("id", Json()));
    ui_.step(3, tr("The payment code"), "get_buy_code pid=" + guarded(pid) + " cycle=1");
    Get get = Get::empty();
    get.set("pid", pid);
    get.set("cycle", "1");
    const Json order = op("get_buy_code", get);
    require_answer(order, "get_buy_code");
    const std::string url = text_of(order.value("data", Json()));
    std::string oid = text_of(order.value("oid", Json()));
    if (url.empty() || oid.empty())
      throw DemoFailure(format(tr("%1: the answer has no payment URL or no oid"), "get_buy_code"));
    // A payment link that carries the account's key is not shown at all: a
    // code drawn from it would hand the key to whoever scans the screen, and
    // one drawn from the masked link would lead the payer nowhere. A link that
    // holds anything the guard has to escape is shown escaped, without a code.
    const bool holds_key = mask_secret(url, key_) != url;
    const std::string visible = guarded(url);
#ifndef _WIN32
    if (!holds_key && visible == url) {
      ui_.out() << '\n';
      const std::string qr = terminal_qr(url, QrStyle{4, ui_.tty()});
      std::size_t start = 0;
      while (start < qr.size()) {
        const std::size_t end = qr.find('\n', start);
        ui_.out() << "  " << qr.substr(start, end - start) << '\n';
        start = end + 1;
      }
      ui_.out() << '\n';
    }
#endif
    ui_.field(tr("pay at"), holds_key ? tr("(not shown: the cloud's payment link holds the account's access key)")
                                      : ui_.paint("4", visible));
    ui_.field(tr("amount"), format(tr("%1 for %2"), guarded_money(order.value("price", Json())), months("1")));
    ui_.field(tr("order"), "oid " + guarded(oid));
    const Json expire = order.value("expire", Json());
    if (expire.is_number()) {
      const auto at = expire.get<std::int64_t>();
      const auto left = at - static_cast<std::int64_t>(std::time(nullptr));
      ui_.field(tr("expires"), local_time(at, "%Y-%m-%d %H:%M:%S") + "  " +
                                   (left > 0 ? format(tr("(in %1 min)"), (left + 59) / 60) : tr("(expired)")));
    }
    return oid;
  }

  // Polls once a second, as a host panel's page does, until the cloud says paid.
  int wait_for_payment(const std::string& oid) {
    ui_.step(4, tr("Waiting for the payment"), "check_pay_status id=" + guarded(oid) + "  " + tr("(once a second)"));
    if (options_.interactive) ui_.line(tr("scan the code, or press Enter to pay the order in the sandbox"));
    static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    std::size_t frame = 0;
    bool pay_asked = false;
    for (int polls = 1; polls <= options_.max_polls; ++polls) {
      Get get = Get::empty();
      get.set("id", oid);
      const Json answer = op("check_pay_status", get);
      if (answer.is_object() && equals_true(answer.value("status", Json(false)))) {
        ui_.end_status();
        ui_.line(format(tr("poll %1: %2"), polls, guarded_value(answer.value("msg", Json(tr("paid"))))));
        return polls;
      }
      if (!options_.interactive && !cloud_->pays_by_itself() && polls == options_.pay_after_polls) {
        pay(oid);
        continue;
      }
      const std::string said = guarded(answer.is_object() ? text_of(answer.value("msg", Json())) : answer.dump());
      const std::string text = format(tr("poll %1: %2 (not paid yet)"), polls, said);
      if (!ui_.tty()) ui_.status(text);
      const auto until = Clock::now() + options_.poll_interval;
      while (Clock::now() < until) {
        if (ui_.tty()) ui_.status(ui_.paint("33", std::string(kFrames[frame++ % std::size(kFrames)])) + " " + text);
        const auto slice =
            std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), std::chrono::milliseconds(100));
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
        if (options_.interactive && !pay_asked) {
          if (input_.line(ms) || input_.ended()) {
            pay_asked = true;
            pay(oid);
            break;
          }
        } else {
          std::this_thread::sleep_for(slice);
        }
        InterruptGuard::check();
      }
    }
    ui_.end_status();
    throw DemoFailure(
        format(trn("not paid after %1 poll", "not paid after %1 polls", static_cast<unsigned long>(options_.max_polls)),
               options_.max_polls));
  }

  // The demo pays in the sandbox's place (Enter, or --pay-after polls).
  void pay(const std::string& oid) {
    ui_.end_status();
    ui_.line(cloud_->pay(oid) ? tr("the sandbox marks the order paid") : tr("the sandbox does not know the order"));
  }

  void show_purchases(const Json& plugin) {
    ui_.step(5, tr("The purchased plugins, fetched anew"), "get_plugin_list");
    const Json list = op("get_plugin_list", Get::empty());
    require_answer(list, "get_plugin_list");
    if (!list.is_array()) throw DemoFailure(format(tr("%1: the answer is not a list"), "get_plugin_list"));
    Ui::Table t;
    t.head = {tr("name"), tr("title"), tr("paid until"), tr("state")};
    t.right = {false, false, false, false};
    for (const Json& p : list) {
      if (!p.is_object()) continue;
      const Json end = p.value("endtime", Json());
      const Json state = p.value("state", Json());
      t.rows.push_back({guarded_value(p.value("name", Json())), guarded_value(p.value("title", Json())),
                        end.is_number() ? local_time(end.get<std::int64_t>(), "%Y-%m-%d") : guarded_value(end),
                        state.is_null()      ? ""
                        : equals_true(state) ? tr("active")
                                             : tr("expired")});
      const bool same = p.value("name", Json()) == plugin.value("name", Json()) ||
                        (p.contains("pid") && p["pid"] == plugin.value("id", Json()));
      if (same) t.marked = t.rows.size() - 1;
    }
    ui_.table(t);
    if (t.marked >= t.rows.size())
      throw DemoFailure(format(tr("the purchased list does not show %1"), guarded_value(plugin.value("name", Json()))));
  }

  DemoOptions options_;
  LineReader input_;
  Ui ui_;
  std::ostream& err_;
  InterruptGuard interrupt_;
  DemoPanel panel_;
  Redactor redact_{panel_.dir() / "data" / "userInfo.json"};
  std::string key_;  // the demo account's, once it is in the demo panel
  // What the module writes (a failed request quoting the server) reaches
  // standard error through the guard too.
  GuardedOutput module_lines_{err_, redact_};
  std::ostream module_out_{&module_lines_};
  std::unique_ptr<DemoCloud> cloud_;
  native::MemorySession session_;
  native::MemoryCache cache_;
  std::unique_ptr<native::NativeHost> host_;
};

}  // namespace

int run_demo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
  try {
    Demo demo(options, out, err);
    return demo.run();
  } catch (const Interrupted&) {
    out << '\n';
    err << "panelauth demo: " << tr("interrupted") << '\n';
    return 130;
  } catch (const DemoFailure& e) {
    out << '\n';
    // Guarded where it was made (the key masked); no line of its own here either.
    err << "panelauth demo: " << printable(e.what()) << '\n';
    return 1;
  }
}

DemoPanel::DemoPanel(const std::optional<fs::path>& given) {
  dir_ = given ? *given : owned_.emplace("panelauth-demo-").path();
  native::create_private_folders(dir_ / "data");
}

}  // namespace vardo::app
