// How the web front is set up: what start found and what the server is
// given. Read by the routes, the server and serve itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hosts/common/settings.hpp"

namespace vardo::app::serve {

// What serve finds wrong at start that `doctor` would call fatal, though serve
// still runs: it goes to the log and, through /api/session, onto the page.
struct StartNotice {
  std::string kind;    // "cloud": the placeholder cloud address; "account": no record; "account_unusable"
  std::string detail;  // the address or the record's path, shown as it is
  std::string log;     // the log line, in the command's words
};
// The notices for these settings (serve.cpp).
std::vector<StartNotice> start_notices(const native::Settings& settings);

struct ServerConfig {
  std::string bind;
  std::uint16_t port = 0;
  std::string tls_cert_pem;  // empty: plain HTTP
  std::string tls_key_pem;
  std::vector<std::string> allow_hosts;
  std::size_t max_body = std::size_t{64} * 1024;
  // Request deadlines and open connections (see ConnectionSlots).
  unsigned header_timeout_s = 10;
  unsigned body_timeout_s = 30;
  unsigned reply_timeout_s = 60;
  unsigned max_connections = 512;
  unsigned connection_timeout_s = 30;                      // idle time, also while an answer waits to be taken
  std::size_t connection_memory = std::size_t{32} * 1024;  // bounds the request line and headers
  unsigned io_threads = 2;                                 // read and write connections; never wait on the cloud
  unsigned workers = 32;  // requests that may reach the cloud carried out at once; more wait their turn
  // The rest (login, session, QR codes, operations that never reach the
  // cloud) have workers of their own: a cloud that does not answer holds
  // none of them up.
  unsigned local_workers = 4;
  bool sandbox = false;
  std::vector<StartNotice> notices;  // shown on the page after login
};

}  // namespace vardo::app::serve
