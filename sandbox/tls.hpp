// Certificates of the sandbox: a CA of its own and a server certificate for
// the loopback names, signed by it. The CA may be kept from an earlier start
// (files.hpp keeps it in the state folder); the server key is new each start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vardo::sandbox {

struct Certificates {
  std::string ca_pem;    // the CA certificate a client trusts
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// A certificate authority: the certificate clients trust and its private key.
struct Authority {
  std::string cert_pem;
  std::string key_pem;
};

// A CA lives long enough to be kept across many starts, and is replaced while
// it still has some time left, so that no start issues a certificate that
// outlives it by much.
inline constexpr std::chrono::hours kAuthorityLifetime{24 * 365 * 3};
inline constexpr std::chrono::hours kAuthorityMinRemaining{24 * 30};

// A new sandbox CA with an ECDSA P-256 key, or an RSA 2048 one when `rsa`.
// Throws std::runtime_error on failure.
Authority make_authority(bool rsa);

// Why `ca` cannot sign this start's certificate, or nothing when it can: it
// must be a sandbox CA (self-signed, a CA, under the sandbox's name) of the
// key kind asked, `key_pem` must be its key, and it must be valid now and for
// kAuthorityMinRemaining more.
std::optional<std::string> authority_problem(const Authority& ca, bool rsa);

// A server certificate valid for 127.0.0.1, ::1, localhost and the extra IP
// addresses given (text form), signed by `authority`, with a new key of the kind
// asked. Throws std::runtime_error on failure.
Certificates issue_certificates(const Authority& authority, const std::vector<std::string>& extra_ips = {},
                                bool rsa = false);

// A new CA and a server certificate under it; nothing is kept.
Certificates make_certificates(const std::vector<std::string>& extra_ips = {}, bool rsa = false);

}  // namespace vardo::sandbox
