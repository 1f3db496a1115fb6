// The sandbox cloud: a stateful stand-in for the vendor's cloud service and
// home site, served over real HTTPS on the loopback interface.
//
// It serves every root the module talks to (/api/, /api/Plugin/, /api/invite/,
// /api/wpanel/, /api/sale_suite/, /api/v2/... and the home site's
// /api/Pluginother/...), checks the demo account's identity, keeps orders,
// payments, purchases, coupons, vouchers, credits, suites and unbind counts in
// memory, records the requests it receives, and can be switched into fault
// modes. What grows with the requests is bounded (Options: the last requests,
// the open orders and the most recently paid ones), so a long run stays flat.
// Its CA is kept in the state folder across starts, so that a client that read
// ca.pem once still trusts it after a restart.
//
// A control tree outside /api/ lets another process drive it over HTTPS:
//   POST /sandbox/pay       id=PAYMENT_ID          a pending payment becomes paid
//   POST /sandbox/fault     mode=NAME [suffix=S] [times=N]
//   POST /sandbox/slow      ms=N
//   POST /sandbox/requests                         recorded requests (access keys masked)
//   POST /sandbox/clear                            forget recorded requests
//   POST /sandbox/state                            orders, purchases, counts, what is held
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.hpp"

namespace vardo::sandbox {

struct Options {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;           // 0: pick a free port
  std::string state_dir;            // where ca.pem, ca-key.pem, account.json are kept; empty: a fresh temp dir
  int pay_after_polls = 3;          // a payment turns paid on the Nth status poll (0: only on mark_paid)
  std::size_t catalogue_size = 24;  // plugins in the catalogue; past the built-in ones, generated entries
  std::size_t max_body = 1 << 20;   // requests with a larger body are refused with 413
  bool rsa_keys = false;            // RSA certificates instead of ECDSA (for the Windows tests under Wine)

  // Bounds of what is kept in memory. The oldest go first; the newest request
  // is kept whatever its size (a body is at most max_body).
  std::size_t max_recorded = 10000;              // requests kept for requests() and /sandbox/requests
  std::size_t max_recorded_bytes = 16ULL << 20;  // their bytes (paths, names and values)
  std::size_t max_open_orders = 4096;            // unpaid orders; an evicted one answers "no such order"
  std::size_t max_paid_orders = 4096;            // paid orders, evicted in the order they were paid
};

// What the sandbox holds at a moment, to check its bounds.
struct Held {
  std::size_t requests = 0;
  std::size_t request_bytes = 0;
  std::size_t open_orders = 0;
  std::size_t paid_orders = 0;
};

// One request as received: the path (e.g. "/api/Plugin/get_product_list") and
// the form fields in body order, url-decoded.
struct RecordedRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> fields;

  // The last value of a field, or nothing when it was not sent.
  std::optional<std::string> field(std::string_view name) const;
};

enum class Fault {
  None,              // answer normally
  Html,              // 200 with an HTML error page
  Empty,             // 200 with an empty body
  NotJson,           // 200 with the body "ok"
  UnicodeSpace,      // the normal JSON wrapped in U+00A0 / U+3000 and line feeds
  Slow,              // the normal answer, trickled over the slow delay
  Hang,              // read the request, never answer until stop()
  Reset,             // close the TCP connection (RST) without answering
  Huge,              // 200 with ~64 MiB of valid JSON (one long string)
  Http500Json,       // status 500 with {"status": false, "msg": "server error"}
  ExecuteThenReset,  // carry the request out, then reset without answering
  Echo,              // 200 with {"status": true, "msg": "ok", "data": the request's fields}, the key among them
  Hostile,           // every text laced with escape sequences and the key; the home site a page of it (hostile.hpp)
};

// Names used by the control path and the command line ("html", "not_json", ...).
std::string_view fault_name(Fault f);
std::optional<Fault> parse_fault(std::string_view name);

class Sandbox {
 public:
  explicit Sandbox(Options options = {});
  ~Sandbox();  // stops and joins
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Makes the certificates, writes ca.pem and account.json, and listens.
  // Returns when connections are accepted. Throws std::runtime_error on failure.
  void start();
  // Releases hanging and slow answers, closes every connection, joins. Idempotent.
  void stop();

  std::string api_root() const;      // "https://127.0.0.1:PORT/api/"
  std::string home() const;          // "https://127.0.0.1:PORT" (home site: /api/Pluginother/...)
  std::string ca_file() const;       // PEM of the CA that signed the server cert
  std::string account_file() const;  // account.json: the record a host writes to data/userInfo.json
  std::string state_dir() const;
  std::uint16_t port() const;

  // The demo account: {"uid": 1001, "username": "...", "access_key": "..."}.
  // Random at first start; kept across runs in state_dir/account.json. Like
  // the paths and the port above, valid once start() has returned.
  Json account_record() const;

  // The requests received (the last Options::max_recorded), oldest first.
  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  Held held() const;
  std::size_t connections() const;  // TLS connections accepted so far

  // Faults are matched by path suffix; the longest matching suffix wins and
  // an empty suffix matches every /api/ path. `times` limits the fault to the
  // next N matching requests (-1: until changed). Fault::None with an empty
  // suffix clears every fault; with a suffix it clears that one.
  void set_fault(Fault f, std::string path_suffix = "", int times = -1);
  void set_slow_delay(std::chrono::milliseconds delay);  // for Slow: trickle the answer over this time

  // A pending payment (by oid, wxoid or order_id) becomes paid; false when unknown.
  bool mark_paid(const std::string& payment_id);
  // The store's state for tests and the control path: orders, purchases, counts.
  Json state() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The port `panelauth sandbox` listens on unless told otherwise, so that the
// settings it prints stay true from one run to the next.
inline constexpr std::uint16_t kDefaultPort = 8790;

// Runs the sandbox standalone until SIGINT/SIGTERM; prints its API root, home
// URL, CA file and account file (never the access key), and the settings to
// paste into a shell. With `panel_dir`, the demo account is installed there
// as the panel's account record first (never over a different account).
// Returns an exit status.
int run_standalone(const Options& options, const std::string& panel_dir = "");

}  // namespace vardo::sandbox
