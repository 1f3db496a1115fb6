/*
 * Turns the facts a TLS probe gathered into doctor's report entries, each with a verdict, a detail
 * and, unless it is OK, advice. A failed handshake yields one entry, whose advice depends on the
 * kind of failure, on whether the host is loopback and on whether a CA file is set. After a passed
 * handshake, the certificate and the clock are judged from a filled TlsFacts, and two entries are
 * appended to the caller's list. Nothing here opens a connection or reads the clock: times are
 * compared as the probe recorded them.
 */
#include "app/doctor/doctor_tls.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "app/common/messages.hpp"
#include "codec/ascii.hpp"

namespace vardo::app {

namespace {

// Names that show up in the issuer of certificates made by HTTPS-inspecting
// proxies and security products.
constexpr std::string_view kInterceptors[] = {
    "fortinet",   "fortigate", "palo alto",      "zscaler",    "blue coat",   "bluecoat",   "sophos",
    "kaspersky",  "eset ssl",  "avast",          "avg web",    "bitdefender", "netskope",   "mitmproxy",
    "charles",    "fiddler",   "portswigger",    "forcepoint", "barracuda",   "watchguard", "check point",
    "mcafee web", "untangle",  "cisco umbrella", "websense",   "squid"};

}  // namespace

bool is_loopback(const std::string& host) {
  if (ascii_lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1";
}

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a new
// TlsFailure value. Handshake leaves by break and shares the final return.
std::string tls_advice(TlsFailure why, bool loopback, const native::Settings& s) {
  switch (why) {
    case TlsFailure::Dates:
      return tr(
          "the certificate is outside its validity dates: renew it on the server, or correct this machine's "
          "clock");
    case TlsFailure::Name:
      return tr("the certificate does not name this host: check the host name in --cloud / --home");
    case TlsFailure::Untrusted:
      // Loopback is tested before ca_file, so a local test server gets the --ca-file hint even
      // when a file is already set. For other hosts, the hint to give a CA file appears only while
      // none is set.
      if (loopback)
        return tr("give the CA that signed this server's certificate with --ca-file (the sandbox writes it as ca.pem)");
      return s.ca_file.empty()
                 ? tr("the certificate is not signed by a trusted CA: if the cloud uses a private CA, give it with "
                      "--ca-file; if a proxy or security product intercepts HTTPS, exempt this host from inspection; "
                      "never turn verification off")
                 : tr("the certificate is not signed by a trusted CA: if a proxy or security product intercepts "
                      "HTTPS, exempt this host from inspection; never turn verification off");
    case TlsFailure::Unclear:
      return tr(
          "the port does not speak TLS, something between here and the server breaks the handshake, or the "
          "certificate is not trusted (Windows reports some refusals only as a failed handshake)");
    case TlsFailure::Handshake: break;
  }
  return tr("the port does not speak TLS, or something between here and the server breaks the handshake");
}

}  // namespace

DoctorCheck handshake_failed(const std::string& label, bool certificate_refused, const std::string& error,
                             TlsFailure why, bool loopback, const native::Settings& s) {
  const std::string trust =
      s.ca_file.empty() ? tr("the system trust store") : format(tr("the system trust store + %1"), s.ca_file);
  // certificate_refused changes only the wording of the detail; the advice follows from why, so
  // the caller has to keep the two consistent.
  return fail(
      format(tr("%1: TLS handshake"), label),
      format(certificate_refused ? tr("certificate refused (with %1): %2") : tr("handshake failed (with %1): %2"),
             trust, error),
      tls_advice(why, loopback, s));
}

// needs_extra should be true only if the system store alone did not suffice; merely having a CA
// file in the settings is not enough for that wording.
DoctorCheck handshake_passed(const std::string& label, bool needs_extra, const native::Settings& s) {
  return ok(format(tr("%1: TLS handshake"), label), needs_extra
                                                        ? format(tr("verified with the extra CA file %1"), s.ca_file)
                                                        : std::string(tr("verified with the system trust store")));
}

// Appends exactly two entries, the certificate first and then the clock, whichever branches are
// taken. It expects needs_extra and loopback to be set in the facts by the caller, since they
// choose between a warning and an OK.
void certificate_and_clock_checks(const std::string& label, const TlsFacts& f, const native::Settings& s,
                                  std::vector<DoctorCheck>& out) {
  const std::string cert_name = format(tr("%1: certificate"), label);
  if (!f.details) {
    out.push_back(
        warn(cert_name, tr("the TLS library gave no certificate details"), tr("none needed when the handshake is OK")));
  } else {
    const std::string detail =
        format(tr("subject %1; issuer %2; expires %3; chain of %4"), f.subject, f.issuer, f.expires_text, f.chain);
    // The product names are stored in lower case, so the issuer is lowered before the substring
    // search: "Zscaler Root CA" matches "zscaler".
    const std::string lowered = ascii_lower(f.issuer);
    const auto* const product = std::find_if(std::begin(kInterceptors), std::end(kInterceptors),
                                             [&](std::string_view n) { return lowered.find(n) != std::string::npos; });
    // The order of these branches is a ranking, as only one certificate entry is made. An issuer
    // that names an inspecting product hides the notes on the extra CA and on expiry. A loopback
    // host with its own CA skips the second branch but still reaches the expiry test.
    if (product != std::end(kInterceptors)) {
      out.push_back(
          warn(cert_name,
               format(tr("%1 -- the issuer names an HTTPS-inspecting product (%2): the connection looks intercepted"),
                      detail, *product),
               tr("exempt this host from HTTPS inspection, so the access key travels only to the cloud")));
    } else if (f.needs_extra && !f.loopback) {
      out.push_back(warn(cert_name, format(tr("%1 -- trusted only through the extra CA file"), detail),
                         format(tr("a private CA, or an interception proxy whose CA was installed: make sure %1 is "
                                   "meant to vouch for this host"),
                                s.ca_file)));
    } else if (f.expires > 0 && f.expires - f.local_time < std::time_t{14} * 24 * 3600) {
      // The limit is 14 * 24 * 3600 = 1209600 s. A certificate with 10 days left has 864000 s and
      // warns; one with 20 days has 1728000 s and does not. An expiry of 0 means unknown and never
      // warns.
      out.push_back(warn(cert_name, format(tr("%1 -- expires within 14 days"), detail),
                         tr("the server's certificate needs renewing")));
    } else {
      out.push_back(
          ok(cert_name, f.needs_extra ? format(tr("%1 (a loopback test cloud with its own CA)"), detail) : detail));
    }
  }

  const std::string clock_name = format(tr("%1: clock"), label);
  // Tested before server_time, which is also unset when no answer came; the other order would
  // blame a missing Date header for a failed request.
  if (!f.answered) {
    out.push_back(warn(clock_name, format(tr("no HTTP answer to compare the clock with: %1"), f.error),
                       tr("the TLS handshake worked; see the identity request below")));
  } else if (f.server_time <= 0) {
    out.push_back(warn(clock_name, tr("the server sent no usable Date header; the clock was not compared"),
                       tr("make sure this machine keeps time (NTP)")));
  } else {
    // Positive when this machine is ahead. With a local time of 1000 and a server time of 1420,
    // skew is -420 and size 420, reported as 420 s behind. A difference of exactly 300 s either
    // way still passes.
    const long long skew = static_cast<long long>(f.local_time) - static_cast<long long>(f.server_time);
    const long long size = skew < 0 ? -skew : skew;
    if (skew > 300 || skew < -300) {
      out.push_back(warn(clock_name,
                         format(skew < 0 ? tr("this machine's clock is %1 s behind the server's (Date: %2)")
                                         : tr("this machine's clock is %1 s ahead of the server's (Date: %2)"),
                                size, f.date),
                         tr("set the clock (enable NTP): certificates and payment expiry times depend on it")));
    } else {
      out.push_back(ok(clock_name, format(tr("within %1 s of the server's Date"), size)));
    }
  }
}

}  // namespace vardo::app
