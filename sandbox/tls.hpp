// Certificates made at start: a throw-away CA and a server certificate for
// the loopback names, signed by it. Nothing is read from or trusted on disk.
#pragma once

#include <string>
#include <vector>

namespace vardo::sandbox {

struct Certificates {
  std::string ca_pem;    // the CA certificate a client trusts
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// Makes a CA and a server certificate valid for 127.0.0.1, localhost and the
// extra IP addresses given (text form), with ECDSA P-256 keys, or RSA 2048
// ones when `rsa`. Throws std::runtime_error on failure.
Certificates make_certificates(const std::vector<std::string>& extra_ips = {}, bool rsa = false);

}  // namespace vardo::sandbox
