// What doctor makes of an origin's TLS certificate and of this machine's
// clock, once the handshake passed: the same judgement on both systems, from
// facts each system's probe gathers in its own way.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "codec/ascii.hpp"

#include "app/doctor/doctor_net.hpp"

namespace vardo::app {

struct TlsFacts {
  bool details = false;  // the TLS library told the certificate's subject, issuer and dates
  std::string subject;   // of the server's certificate
  std::string issuer;
  std::string expires_text;      // its end of validity, as the TLS library writes it
  std::time_t expires = 0;       // the same as a time; 0: unknown
  std::size_t chain = 0;         // certificates the server presented
  bool needs_extra = false;      // verified only with the extra CA file
  bool loopback = false;         // the origin is this machine
  bool answered = false;         // an HTTP answer came
  std::string date;              // its Date header
  std::time_t server_time = -1;  // the Date as a time; <= 0: none usable
  std::time_t local_time = 0;    // this machine's time when the answer came
  std::string error;             // why no answer came
};

// What a failed handshake most likely means, as each system's TLS library
// lets it be told.
enum class TlsFailure {
  Dates,      // the certificate is outside its validity dates
  Name,       // it does not name the host
  Untrusted,  // no trusted CA signed it
  Handshake,  // the handshake itself failed
  Unclear,    // a failed handshake that may also be an untrusted certificate (WinHTTP)
};

// The "TLS handshake" check of the origin named `label`: failed (with what
// helps against `why`), or passed, saying whether only the extra CA file of
// the settings made it pass.
DoctorCheck handshake_failed(const std::string& label, bool certificate_refused, const std::string& error,
                             TlsFailure why, bool loopback, const native::Settings& s);
DoctorCheck handshake_passed(const std::string& label, bool needs_extra, const native::Settings& s);

// The "certificate" and "clock" checks of the origin named `label`.
void certificate_and_clock_checks(const std::string& label, const TlsFacts& facts, const native::Settings& s,
                                  std::vector<DoctorCheck>& out);

// Whether `host` is this machine (localhost, 127.0.0.0/8, ::1).
bool is_loopback(const std::string& host);

}  // namespace vardo::app
