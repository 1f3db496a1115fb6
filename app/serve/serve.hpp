// `panelauth serve`: the host's web layer. It serves the store page and calls
// the module's browser-facing operations for logged-in browser sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "hosts/common/settings.hpp"

namespace vardo::app {

struct ServeOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8780;  // 0: any free port
  std::string tls_cert;       // PEM files; both or neither
  std::string tls_key;
  std::vector<std::string> allow_hosts;  // extra names accepted in the Host header
  std::chrono::seconds session_idle{30 * 60};
  std::string log_file;      // empty: the access log goes to standard error
  bool sandbox = false;      // run against an in-process sandbox cloud
  int pay_after_polls = 3;   // sandbox: a payment is paid on this status poll
  bool panel_given = false;  // --panel was on the command line
  std::string redis_url;     // empty: sessions and cache in this process
  std::string redis_prefix = "panelauth:";
  std::string redis_password_file;  // empty: the password from VARDO_REDIS_PASSWORD, if any
  std::string redis_user;           // empty: VARDO_REDIS_USER, if any
  bool keep_token = false;          // log in with the last start's token instead of a new one
  unsigned header_timeout_s = 10;
  unsigned body_timeout_s = 30;
  unsigned max_connections = 512;
};

// Parses an idle time: seconds, or a number followed by s, m or h ("90",
// "30m", "2h"). Throws std::invalid_argument for anything else or zero.
std::chrono::seconds parse_idle(const std::string& text);

// Runs the web front until SIGINT or SIGTERM, then stops accepting, lets the
// requests in progress finish and returns 0 (a second signal ends the
// process at once). `base` is the host configuration from the command line;
// with --sandbox its panel and cloud are replaced by the demo ones. Prints
// where it listens and the login URL on `out`; refuses to start (exit status
// 2, reason on `err`) when the options are not safe. Throws
// std::runtime_error when it cannot listen or set up its files.
int run_serve(const ServeOptions& options, const native::Settings& base, std::ostream& out, std::ostream& err);

}  // namespace vardo::app
