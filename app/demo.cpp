/*
 * Plays a plugin purchase from start to finish against a sandbox cloud in the same process.
 * run_demo builds a Demo, whose run starts the sandbox, logs a temporary panel in and then takes
 * five steps in order: catalogue, price, payment code, polling, purchased list. The steps send
 * their requests through op and write through Ui; the chosen plugin and the order's oid carry the
 * state from one step to the next. Interruptions and failed steps travel as exceptions, so
 * destructors clean up before run_demo turns them into exit codes.
 */
#include "demo.hpp"

#include <poll.h>
#include <unistd.h>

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

#include "class/panelAuth.hpp"
#include "host/native/native.hpp"
#include "sandbox/panel.hpp"
#include "terminal_qr.hpp"

namespace vardo::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Interruption -----------------------------------------------------------

volatile std::sig_atomic_t g_interrupted = 0;
// Only sets a flag, since very little is allowed inside a signal handler; InterruptGuard::check
// does the throwing from ordinary code.
void on_interrupt(int /*signal*/) { g_interrupted = 1; }

// Not derived from std::exception, so the handlers for that type in the steps below let it pass up
// to run_demo.
struct Interrupted {};

// Ctrl+C ends the demo through the normal unwinding, so the sandbox stops and
// the demo panel folder is removed.
class InterruptGuard {
 public:
  // Clears a flag left by an earlier run before the handler goes in, and keeps the previous
  // actions for the destructor to restore.
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = &on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~InterruptGuard() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Turns the flag into an exception where unwinding is possible. The flag stays set, so later
  // checks throw too until a new guard clears it.
  static void check() {
    if (g_interrupted != 0) throw Interrupted{};
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// A step that cannot go on; the message is for the user.
class DemoFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Input ------------------------------------------------------------------

// Lines from a file descriptor with a time limit, without the buffering of
// std::cin, so waiting for Enter can share the loop that polls the cloud.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A line (without its line break) if one is complete within `timeout_ms`
  // (-1: no limit). Nothing on time-out or at the end of input (see ended()).
  std::optional<std::string> line(int timeout_ms) {
    // Without a limit the deadline is simply now, and it is never consulted: the loop looks at it
    // only when timeout_ms is not negative.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      // Buffered text is served before polling, since one read can bring several lines: "a\nb\n"
      // gives "a" now and "b" on the next call without touching the descriptor.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      // The last line may lack its line break, so the rest of the buffer is returned once as a
      // line; only then does ended() become true.
      if (ended_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, std::string());
      }
      int wait = -1;
      if (timeout_ms >= 0) {
        // Computed anew on each pass, so input that arrives in pieces does not extend the limit. A
        // limit of 0 therefore returns only what is already buffered.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        wait = static_cast<int>(left);
      }
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, wait);
      // Must come before the test of n: Ctrl+C makes poll fail with EINTR, and the loop would
      // otherwise go back to waiting.
      InterruptGuard::check();
      if (n < 0) continue;  // EINTR from another signal
      if (n == 0) return std::nullopt;
      char chunk[256];
      // An invalid descriptor is treated as the end of input without reading. Otherwise read
      // returns what is there, up to 256 bytes, and the loop looks for a line break again.
      const ssize_t got = (p.revents & POLLNVAL) != 0 ? 0 : ::read(fd_, chunk, sizeof chunk);
      if (got > 0) {
        buf_.append(chunk, static_cast<std::size_t>(got));
      } else {
        ended_ = true;
      }
    }
  }
  bool ended() const { return ended_ && buf_.empty(); }

 private:
  int fd_;
  std::string buf_;
  bool ended_ = false;
};

// ---- Output -----------------------------------------------------------------

std::size_t codepoint_width(char32_t c) {
  if (c == 0x200D || (c >= 0x300 && c <= 0x36F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
                    (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

// Calls `f(codepoint, bytes)` for each UTF-8 sequence; a stray byte counts as one.
template <typename F>
void each_codepoint(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means 4;
    // anything else is taken as a single byte.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is stepped through byte by byte, which keeps the
    // loop below from reading past the end.
    if (i + len > s.size()) len = 1;
    // The mask keeps the payload bits of the first byte. For C3 A9 it is 0x7F >> 2 = 0x1F, so c
    // starts as 0x03, and the next byte makes it (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(c, s.substr(i, len));
    i += len;
  }
}

// `text` cut to `width` columns (with an ellipsis) and padded to exactly that.
std::string fit(std::string_view text, std::size_t width, bool right = false) {
  std::string out;
  std::size_t used = 0;
  if (display_width(text) <= width) {
    out = text;
    used = display_width(text);
  } else {
    bool full = false;
    each_codepoint(text, [&](char32_t c, std::string_view bytes) {
      // The extra 1 reserves the ellipsis's column: "abcdef" in 5 columns keeps "abcd" and ends in
      // the ellipsis. full stays set, so a narrow character cannot slip in after a wide one that
      // did not fit.
      full = full || used + codepoint_width(c) + 1 > width;
      if (full) return;
      out += bytes;
      used += codepoint_width(c);
    });
    out += "\u2026";
    ++used;
  }
  // A cut can leave a column free: three wide characters in 4 columns keep one (2) plus the
  // ellipsis (1), and one space makes up the rest.
  const std::string pad(width > used ? width - used : 0, ' ');
  return right ? pad + out : out + pad;
}

// A string comes back without its JSON quotes and null as "", which callers treat as absent. Other
// values give their JSON text, so a numeric id 12 becomes "12".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A number gets two decimals, 9.9 becoming "9.90"; a string is shown as it came, and null or
// another type becomes "-".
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
  localtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit, and the buffer's content is then unspecified,
  // so it must not be returned.
  return std::strftime(buf, sizeof buf, format, &tm) > 0 ? buf : "";
}

std::string months(const std::string& n) { return n + (n == "1" ? " month" : " months"); }

// Writes the demo's output: with tty_ set in colour and with a status line redrawn in place,
// without it as plain lines. open_ records that a status line is on the screen without a line
// break, so end_status has to run before other text is written, or that text would be appended to
// the status.
class Ui {
 public:
  Ui(std::ostream& out, bool tty) : out_(out), tty_(tty) {}

  bool tty() const { return tty_; }
  std::ostream& out() { return out_; }
  // codes are the numbers of a terminal colour sequence, such as "1;36". The closing reset ends
  // every attribute, so text painted inside other painted text ends the outer style as well.
  std::string paint(std::string_view codes, std::string_view text) const {
    if (!tty_) return std::string(text);
    return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
  }

  void step(int n, std::string_view title, std::string_view call) {
    out_ << '\n'
         << paint("1;36", "[" + std::to_string(n) + "/5] " + std::string(title)) << "   " << paint("2", call) << '\n';
  }
  void line(std::string_view text) { out_ << "  " << text << '\n'; }
  void field(std::string_view label, std::string_view value) { out_ << "  " << fit(label, 10) << value << '\n'; }

  // One status line: redrawn in place on a terminal, one line each on a pipe.
  void status(std::string_view text) {
    if (tty_) {
      // Erasing the line first keeps a shorter status from leaving the tail of a longer one; the
      // flush is needed because no line break follows.
      out_ << "\r\x1b[2K  " << text << std::flush;
      open_ = true;
    } else {
      out_ << "  " << text << '\n';
    }
  }
  void end_status() {
    if (open_) out_ << "\r\x1b[2K" << std::flush;
    open_ = false;
  }

  // Each row must have exactly as many cells as head, and right one entry per column, since table
  // uses the same index for all of them. marked is the row to highlight; its default, the largest
  // size_t, matches none.
  struct Table {
    std::vector<std::string> head;
    std::vector<bool> right;
    std::vector<std::vector<std::string>> rows;
    std::size_t marked = static_cast<std::size_t>(-1);
  };
  void table(const Table& t) {
    std::vector<std::size_t> width(t.head.size());
    for (std::size_t c = 0; c < t.head.size(); ++c) {
      width[c] = display_width(t.head[c]);
      for (const auto& row : t.rows) width[c] = std::max(width[c], display_width(row[c]));
      // The cap keeps one long title from widening the whole table: a cell of 40 columns leaves
      // the width at 28, and fit cuts it to 27 columns and an ellipsis.
      width[c] = std::min<std::size_t>(width[c], 28);
    }
    const auto render = [&](const std::vector<std::string>& cells) {
      std::string s;
      // fit also pads a left-aligned last column; those trailing spaces are removed below, so the
      // mark of a bought plugin follows the text directly.
      for (std::size_t c = 0; c < cells.size(); ++c) s += (c > 0 ? "  " : "") + fit(cells[c], width[c], t.right[c]);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    };
    out_ << "    " << paint("1", render(t.head)) << '\n';
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const bool mark = r == t.marked;
      const std::string text = render(t.rows[r]);
      out_ << (mark ? "  * " : "    ") << (mark ? paint("1;32", text + "   <- just bought") : text) << '\n';
    }
  }

 private:
  std::ostream& out_;
  bool tty_;
  bool open_ = false;
};

// An explicit style wins over the environment. Auto asks about the process's standard output,
// whatever stream the demo writes to, and an empty NO_COLOR counts as unset.
bool use_terminal(DemoOptions::Style style) {
  if (style != DemoOptions::Style::Auto) return style == DemoOptions::Style::Terminal;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0') &&
         !(term != nullptr && std::string_view(term) == "dumb");
}

// A status result answered instead of the record a step needs.
void require_answer(const Json& answer, const char* what) {
  // An object whose status is not true is a refusal, and its msg becomes the user's message.
  // Records without a status, and lists, go on to the test below.
  if (answer.is_object() && answer.contains("status") && !equals_true(answer["status"]))
    throw DemoFailure(std::string(what) + ": " + text_of(answer.value("msg", Json("no message"))));
  if (!truthy(answer)) throw DemoFailure(std::string(what) + ": no answer from the cloud (see the messages above)");
}

// The demo panel: a fresh folder, removed with everything in it at the end.
class DemoPanel {
 public:
  DemoPanel() {
    // mkdtemp replaces the X's in place, hence the writable string, and creates a folder of a
    // unique name, so demos running side by side do not share one.
    std::string pattern = (fs::temp_directory_path() / "panelauth-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary demo panel folder");
    dir_ = pattern;
    fs::create_directories(dir_ / "data");
  }
  ~DemoPanel() {
    // With an error_code, a file that cannot be removed does not throw out of the destructor,
    // which may be running while another exception unwinds.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  DemoPanel(const DemoPanel&) = delete;
  DemoPanel& operator=(const DemoPanel&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

class Demo {
 public:
  Demo(const DemoOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), input_(options.input_fd), ui_(out, use_terminal(options.style)), err_(err) {}

  // Returns 0 after a completed purchase and 2 when the plugin named in the options is not in the
  // catalogue; a step that fails throws.
  int run() {
    // Zero is kept for interactive runs, so std::max raises a smaller option to 1 for the others,
    // where nobody is asked to press Enter.
    sandbox::Options cloud_options;
    // Interactive: only Enter pays; otherwise the sandbox pays by itself.
    cloud_options.pay_after_polls = options_.interactive ? 0 : std::max(1, options_.pay_after_polls);
    cloud_ = std::make_unique<sandbox::Sandbox>(cloud_options);
    cloud_->start();
    // The demo account goes into a panel folder of the demo's own, never over
    // a real account record.
    sandbox::log_in_panel(*cloud_, panel_.dir());
    native::Settings settings = sandbox::panel_settings(*cloud_, panel_.dir());
    settings.timeout = std::chrono::seconds(20);
    host_ = std::make_unique<native::NativeHost>(settings, err_);
    host_->bind_session(&session_);
    host_->bind_cache(&cache_);

    ui_.out() << ui_.paint("1", "panelauth demo") << ": a plugin purchase from the catalogue to paid\n";
    ui_.field("cloud", cloud_->api_root() + "  (the sandbox, in this process)");
    ui_.field("panel", panel_.dir().string() + "  (a demo panel, removed at the end)");

    const Json catalogue = show_catalogue();
    // plugin points into catalogue, which must stay alive and unchanged until show_purchases has
    // used it.
    const Json* plugin = choose(catalogue);
    if (plugin == nullptr) return 2;
    const std::string name = text_of(plugin->value("name", Json("")));
    show_price(name);
    const std::string oid = show_payment_code(*plugin);
    const int polls = wait_for_payment(oid);
    ui_.line(ui_.paint("1;32", "paid") + " after " + std::to_string(polls) + " poll" + (polls == 1 ? "" : "s"));
    show_purchases(*plugin);
    ui_.out() << '\n' << "done: " << name << " bought and paid in the sandbox; the demo panel is removed.\n";
    return 0;
  }

 private:
  // The steps' one way to the module: a pending Ctrl+C is noticed before the request goes out,
  // then the named operation runs with get as its single argument.
  Json op(std::string_view name, const Get& get) {
    InterruptGuard::check();
    Host host = host_->host();
    return vardo::call(host, name, {Arg(get)});
  }

  Json show_catalogue() {
    ui_.step(1, "The store catalogue", "get_business_plugin");
    Json catalogue = op("get_business_plugin", Get::empty());
    require_answer(catalogue, "get_business_plugin");
    if (!catalogue.is_array() || catalogue.empty()) throw DemoFailure("the store catalogue is not a list of plugins");
    // An interactive run lists every entry because the user picks by number. Otherwise the table
    // stops at 12 and the rest is only counted: 30 plugins end in "18 more".
    const std::size_t shown = options_.interactive ? catalogue.size() : std::min<std::size_t>(catalogue.size(), 12);
    // The periods on sale, in months, as the price columns.
    std::map<int, std::string> periods;
    for (std::size_t i = 0; i < shown; ++i) {
      const Json price = catalogue[i].is_object() ? catalogue[i].value("price", Json()) : Json();
      if (!price.is_object()) continue;
      for (const auto& [key, value] : price.items()) {
        try {
          // Keyed by number, so 3 sorts before 12, which text order would reverse; the key's own
          // text is kept for looking prices up. Past four periods the longest are dropped below:
          // 1, 3, 6, 12 and 36 lose 36.
          periods.emplace(std::stoi(key), key);
        } catch (const std::exception&) {  // a period that is not a number gets no column
        }
      }
    }
    while (periods.size() > 4) periods.erase(std::prev(periods.end()));
    Ui::Table t;
    t.head = {"#", "name", "title"};
    t.right = {true, false, false};
    for (const auto& [m, key] : periods) {
      t.head.push_back(key + " mo");
      t.right.push_back(true);
    }
    for (std::size_t i = 0; i < shown; ++i) {
      const Json& p = catalogue[i];
      // A skipped entry leaves a gap in the numbering, so "#" stays the catalogue position that
      // choose expects.
      if (!p.is_object()) continue;
      std::vector<std::string> row = {std::to_string(i + 1), text_of(p.value("name", Json())),
                                      text_of(p.value("title", Json()))};
      const Json price = p.value("price", Json::object());
      // Every period gets a cell, even without a price, so that the row matches the head; a
      // missing key yields null, which money shows as "-".
      for (const auto& [m, key] : periods) row.push_back(price.is_object() ? money(price.value(key, Json())) : "-");
      t.rows.push_back(std::move(row));
    }
    ui_.line(std::to_string(catalogue.size()) + " plugins; price per period:");
    ui_.table(t);
    if (shown < catalogue.size()) ui_.line("  ... " + std::to_string(catalogue.size() - shown) + " more");
    return catalogue;
  }

  // The match is exact and the first of equal names wins. The result points into catalogue, or is
  // nullptr.
  const Json* find(const Json& catalogue, std::string_view name) {
    for (const Json& p : catalogue) {
      if (p.is_object() && p.value("name", Json()) == name) return &p;
    }
    return nullptr;
  }

  // A plugin named in the options is never asked about, and a wrong one gives nullptr. Without a
  // name, a run that is not interactive takes the first entry. Using catalogue[0] relies on
  // show_catalogue having refused an empty list.
  const Json* choose(const Json& catalogue) {
    if (!options_.plugin.empty()) {
      if (const Json* p = find(catalogue, options_.plugin)) return p;
      err_ << "panelauth demo: no plugin named '" << options_.plugin << "' in the catalogue; for example "
           << text_of(catalogue[0].value("name", Json())) << '\n';
      return nullptr;
    }
    if (!options_.interactive) return &catalogue[0];
    for (int tries = 0; tries < 3; ++tries) {
      ui_.out() << "\n  Plugin to buy (number 1-" << catalogue.size() << " or name) [1]: " << std::flush;
      const auto answer = input_.line(-1);
      // Enter alone and the end of input both choose the default; at the end of input nobody typed
      // a line break, so one is written.
      if (!answer || answer->empty()) {
        if (!answer) ui_.out() << '\n';
        return &catalogue[0];
      }
      try {
        std::size_t used = 0;
        const long n = std::stol(*answer, &used);
        // used must cover the whole answer, or "3d-view" would be taken as number 3. A number out
        // of range falls through to the search by name.
        if (used == answer->size() && n >= 1 && static_cast<std::size_t>(n) <= catalogue.size())
          return &catalogue[static_cast<std::size_t>(n - 1)];
      } catch (const std::exception&) {  // not a number: maybe a name
      }
      if (const Json* p = find(catalogue, *answer)) return p;
      ui_.line("no such plugin: " + *answer);
    }
    throw DemoFailure("no plugin chosen");
  }

  void show_price(const std::string& name) {
    ui_.step(2, "The price of " + name, "get_plugin_price pluginName=" + name);
    Get get = Get::empty();
    get.set("pluginName", name);
    const Json price = op("get_plugin_price", get);
    require_answer(price, "get_plugin_price");
    if (price.contains("title")) ui_.field("plugin", name + "  " + text_of(price["title"]));
    const Json discounts = price.value("discount", Json());
    // A discount list, one entry per cycle, is preferred; the price object keyed by period is
    // shown only when there is no such list.
    if (discounts.is_array()) {
      for (const Json& d : discounts) {
        if (!d.is_object()) continue;
        std::string value = fit(money(d.value("price", Json())), 8, true);
        const Json full = d.value("original_price", Json());
        // Only a real reduction is mentioned: 80 against 100 adds "instead of 100.00", equal
        // prices add nothing. Both values must be numbers before they are compared.
        if (full.is_number() && d.value("price", Json()).is_number() && full.get<double>() > d["price"].get<double>())
          value += ui_.paint("2", "   instead of " + money(full));
        ui_.field(months(text_of(d.value("cycle", Json()))), value);
      }
    } else if (price.value("price", Json()).is_object()) {
      for (const auto& [key, value] : price["price"].items()) ui_.field(months(key), fit(money(value), 8, true));
    }
    const Json offers = price.value("is_coupon", Json());
    if (offers.is_array() && !offers.empty())
      ui_.line(std::to_string(offers.size()) + " coupon offer(s) for this plugin");
  }

  // Orders one month of the plugin, draws the payment URL as a QR code and returns the oid that
  // wait_for_payment polls with.
  std::string show_payment_code(const Json& plugin) {
    const std::string pid = text_of(plugin.value("id", Json()));
    ui_.step(3, "The payment code", "get_buy_code pid=" + pid + " cycle=1");
    Get get = Get::empty();
    get.set("pid", pid);
    get.set("cycle", "1");
    const Json order = op("get_buy_code", get);
    require_answer(order, "get_buy_code");
    const std::string url = text_of(order.value("data", Json()));
    std::string oid = text_of(order.value("oid", Json()));
    // text_of turns a missing or null field into "", so this one test covers absent and empty
    // values alike.
    if (url.empty() || oid.empty()) throw DemoFailure("get_buy_code: the answer has no payment URL or no oid");
    ui_.out() << '\n';
    const std::string qr = terminal_qr(url, QrStyle{4, ui_.tty()});
    std::size_t start = 0;
    while (start < qr.size()) {
      // Relies on terminal_qr ending every line with '\n'. Without the last one, end would be
      // npos, end + 1 would wrap to 0 and the loop would start over for ever.
      const std::size_t end = qr.find('\n', start);
      ui_.out() << "  " << qr.substr(start, end - start) << '\n';
      start = end + 1;
    }
    ui_.out() << '\n';
    ui_.field("pay at", ui_.paint("4", url));
    ui_.field("amount", money(order.value("price", Json())) + " for " + months("1"));
    ui_.field("order", "oid " + oid);
    const Json expire = order.value("expire", Json());
    if (expire.is_number()) {
      const auto at = expire.get<std::int64_t>();
      // Seconds until the order expires. Adding 59 before the division rounds up to whole minutes:
      // 60 seconds show as 1 min, 61 as 2.
      const auto left = at - static_cast<std::int64_t>(std::time(nullptr));
      ui_.field("expires", local_time(at, "%Y-%m-%d %H:%M:%S") +
                               (left > 0 ? "  (in " + std::to_string((left + 59) / 60) + " min)" : "  (expired)"));
    }
    return oid;
  }

  // Polls once a second, as a host panel's page does, until the cloud says paid.
  int wait_for_payment(const std::string& oid) {
    ui_.step(4, "Waiting for the payment", "check_pay_status id=" + oid + "  (once a second)");
    if (options_.interactive) ui_.line("scan the code, or press Enter to pay the order in the sandbox");
    static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    std::size_t frame = 0;
    // Set by the first Enter or the end of input, so that mark_paid is called only once; from then
    // on the loop merely sleeps between polls.
    bool pay_asked = false;
    for (int polls = 1; polls <= options_.max_polls; ++polls) {
      Get get = Get::empty();
      get.set("id", oid);
      const Json answer = op("check_pay_status", get);
      // Any other answer, an error included, counts as not paid yet and is followed by the next
      // poll until max_polls is reached.
      if (answer.is_object() && equals_true(answer.value("status", Json(false)))) {
        ui_.end_status();
        ui_.line("poll " + std::to_string(polls) + ": " + text_of(answer.value("msg", Json("paid"))));
        return polls;
      }
      const std::string said = answer.is_object() ? text_of(answer.value("msg", Json())) : answer.dump();
      const std::string text = "poll " + std::to_string(polls) + ": " + said + " (not paid yet)";
      // On a pipe the status is written once per poll; on a terminal the loop below redraws it
      // with the next spinner frame on each pass.
      if (!ui_.tty()) ui_.status(text);
      const auto until = Clock::now() + options_.poll_interval;
      while (Clock::now() < until) {
        if (ui_.tty()) ui_.status(ui_.paint("33", std::string(kFrames[frame++ % std::size(kFrames)])) + " " + text);
        // Slices of at most 100 ms keep the spinner moving and let Ctrl+C through quickly; an
        // interval of 1 s takes about ten. The lower bound covers an interval that runs out
        // between the loop's test and this line.
        const auto slice =
            std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), std::chrono::milliseconds(100));
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
        if (options_.interactive && !pay_asked) {
          // The end of input counts as Enter: no key could follow, and line would return at once
          // on every pass, turning the wait into a busy loop.
          if (input_.line(ms) || input_.ended()) {
            pay_asked = true;
            ui_.end_status();
            ui_.line(cloud_->mark_paid(oid) ? "the sandbox marks the order paid"
                                            : "the sandbox does not know the order");
            // Skips the rest of the interval, so the next poll asks about the order at once.
            break;
          }
        } else {
          std::this_thread::sleep_for(slice);
        }
        InterruptGuard::check();
      }
    }
    ui_.end_status();
    throw DemoFailure("not paid after " + std::to_string(options_.max_polls) + " polls");
  }

  // Confirms the purchase from a newly requested list rather than from the poll's answer; a list
  // without the plugin fails the demo.
  void show_purchases(const Json& plugin) {
    ui_.step(5, "The purchased plugins, fetched anew", "get_plugin_list");
    const Json list = op("get_plugin_list", Get::empty());
    require_answer(list, "get_plugin_list");
    if (!list.is_array()) throw DemoFailure("get_plugin_list: the answer is not a list");
    Ui::Table t;
    t.head = {"name", "title", "paid until", "state"};
    t.right = {false, false, false, false};
    for (const Json& p : list) {
      if (!p.is_object()) continue;
      const Json end = p.value("endtime", Json());
      const Json state = p.value("state", Json());
      // An endtime that is not a number is shown as its text, and a missing state leaves the cell
      // empty instead of calling the plugin expired.
      t.rows.push_back({text_of(p.value("name", Json())), text_of(p.value("title", Json())),
                        end.is_number() ? local_time(end.get<std::int64_t>(), "%Y-%m-%d") : text_of(end),
                        state.is_null()      ? ""
                        : equals_true(state) ? "active"
                                             : "expired"});
      const bool same = p.value("name", Json()) == plugin.value("name", Json()) ||
                        (p.contains("pid") && p["pid"] == plugin.value("id", Json()));
      // The index is that of the row just added, not the position in list, because entries that
      // are not objects get no row. If several match, the last is marked.
      if (same) t.marked = t.rows.size() - 1;
    }
    ui_.table(t);
    // Without a match marked still holds its default, the largest size_t, which is beyond any row.
    if (t.marked >= t.rows.size())
      throw DemoFailure("the purchased list does not show " + text_of(plugin.value("name", Json())));
  }

  // Members are destroyed in reverse order: host_ goes before the cache_ and session_ bound to it,
  // then the sandbox, then the panel folder. interrupt_ outlives them, so Ctrl+C during the
  // cleanup only sets the flag. Keep this order when adding members.
  DemoOptions options_;
  LineReader input_;
  Ui ui_;
  std::ostream& err_;
  InterruptGuard interrupt_;
  DemoPanel panel_;
  std::unique_ptr<sandbox::Sandbox> cloud_;
  native::MemorySession session_;
  native::MemoryCache cache_;
  std::unique_ptr<native::NativeHost> host_;
};

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  // U+4E2D followed by "a" gives 2 + 1 = 3.
  each_codepoint(text, [&](char32_t c, std::string_view) { width += codepoint_width(c); });
  return width;
}

// Turns the ending into an exit code: what run returns, 1 for a failed step, or 130 for an
// interruption, the shell's 128 plus SIGINT's 2, used for SIGTERM too. Other exceptions go on to
// the caller. demo lives inside the try block, so it is destroyed before a message is written.
int run_demo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
  try {
    Demo demo(options, out, err);
    return demo.run();
  } catch (const Interrupted&) {
    // A status line may still be open on the terminal; the line break lets the message start on a
    // line of its own.
    out << '\n';
    err << "panelauth demo: interrupted\n";
    return 130;
  } catch (const DemoFailure& e) {
    out << '\n';
    err << "panelauth demo: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace vardo::app
