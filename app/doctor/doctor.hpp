// `panelauth doctor`: tells an administrator why the store does not work.
// It looks at the host settings, the account record and the installation
// identifier, the network path to every cloud root and the home site (proxy,
// name resolution, TCP, TLS with the host's own trust settings, the
// certificate, the clock), and makes one identity-checked request through the
// module. The account's access key is never printed: it is shown masked, and
// every text of the report is scrubbed of it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "hosts/common/settings.hpp"

namespace vardo::app {

struct DoctorCheck {
  std::string name;
  std::string status;  // "OK", "WARN" or "FAIL"
  std::string detail;  // one line
  std::string advice;  // one line; empty when there is nothing to do
};

// Runs every check in order. Network checks of an origin stop at the first
// that fails (a refused connection has no certificate to look at). Never
// throws for what it finds; every finding is a check.
std::vector<DoctorCheck> doctor_checks(const native::Settings& settings);

// The account record alone, read and judged as the module reads it (what
// `serve` announces at start); the key never appears in it.
DoctorCheck account_record_check(const native::Settings& settings);

// {"checks": [{"name", "status", "detail", "advice"}...], "ok": no FAIL}
Json doctor_json(const std::vector<DoctorCheck>& checks);

struct DoctorOptions {
  bool json = false;                                               // one JSON object instead of the text report
  enum class Style { Auto, Plain, Terminal } style = Style::Auto;  // Auto: colour on a terminal
};

// Prints the report on `out`; returns 0 when no check failed, 1 otherwise.
int run_doctor(const native::Settings& settings, const DoctorOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vardo::app
