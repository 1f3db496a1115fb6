#include "sandbox/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

namespace vardo::sandbox {
namespace {

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("sandbox TLS: ") + what + ": " + gnutls_strerror(rc));
}

// Owns one GnuTLS key handle. Copying is disabled because two owners would free the same handle;
// Crt below follows the same rule.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() { check(gnutls_x509_privkey_init(&k), "privkey_init"); }
  ~Key() { gnutls_x509_privkey_deinit(k); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt() { check(gnutls_x509_crt_init(&c), "crt_init"); }
  ~Crt() { gnutls_x509_crt_deinit(c); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
};

// The export calls allocate the buffer and leave freeing it to the caller. The datum is passed by
// value, so the caller's copy still points at freed memory until the next export overwrites it.
std::string take(gnutls_datum_t d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

// ECDSA P-256: generated in a millisecond, so every start gets a fresh server key.
// RSA for clients that fail some valid ECDSA signatures (Wine's crypt32
// refuses those whose r or s is shorter than 32 bytes).
void generate(Key& key, bool rsa) {
  if (rsa) {
    check(gnutls_x509_privkey_generate(key.k, GNUTLS_PK_RSA, 2048, 0), "privkey_generate");
    return;
  }
  // The bits argument carries an encoded curve here, not a key size, which is how GnuTLS is told
  // to use exactly this curve.
  check(gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "privkey_generate");
}

constexpr const char* kAuthorityName = "Vardo Sandbox CA";
constexpr const char* kOrganization = "Vardo sandbox";
constexpr std::time_t kServerLifetime = 90L * 24 * 3600;

std::time_t seconds(std::chrono::hours h) { return static_cast<std::time_t>(h.count()) * 3600; }

void fill_common(Crt& crt, Key& key, const char* cn, unsigned serial_no, std::time_t expires) {
  check(gnutls_x509_crt_set_version(crt.c, 3), "set_version");
  // Serials must differ between the CA and the leaf; a random prefix keeps
  // them distinct from any earlier run's certificates a client may hold.
  std::array<unsigned char, 9> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size() - 1), "rnd");
  serial[0] &= 0x7f;  // positive
  serial[serial.size() - 1] = static_cast<unsigned char>(serial_no);
  check(gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size()), "set_serial");
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt.c, now - 3600), "set_activation_time");
  check(gnutls_x509_crt_set_expiration_time(crt.c, expires), "set_expiration_time");
  check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                      static_cast<unsigned>(std::string(cn).size())),
        "set_dn");
  check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, kOrganization,
                                      static_cast<unsigned>(std::string(kOrganization).size())),
        "set_dn");
  check(gnutls_x509_crt_set_key(crt.c, key.k), "set_key");
  std::array<unsigned char, 64> id{};
  size_t id_size = id.size();
  check(gnutls_x509_crt_get_key_id(crt.c, GNUTLS_KEYID_USE_SHA1, id.data(), &id_size), "get_key_id");
  check(gnutls_x509_crt_set_subject_key_id(crt.c, id.data(), id_size), "set_subject_key_id");
}

gnutls_datum_t datum(const std::string& pem) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                        static_cast<unsigned>(pem.size())};
}

// The PEM's first certificate or key into `crt` / `key`; false when there is none.
bool import(Crt& crt, const std::string& pem) {
  const gnutls_datum_t d = datum(pem);
  return gnutls_x509_crt_import(crt.c, &d, GNUTLS_X509_FMT_PEM) >= 0;
}

bool import(Key& key, const std::string& pem) {
  const gnutls_datum_t d = datum(pem);
  return gnutls_x509_privkey_import(key.k, &d, GNUTLS_X509_FMT_PEM) >= 0;
}

std::string dn_part(const Crt& crt, const char* oid) {
  std::array<char, 256> text{};
  size_t size = text.size();
  if (gnutls_x509_crt_get_dn_by_oid(crt.c, oid, 0, 0, text.data(), &size) < 0) return "";
  return {text.data(), size};
}

const char* kind_name(bool rsa) { return rsa ? "RSA" : "ECDSA"; }

// The address is stored as raw bytes, 4 for IPv4 and 16 for IPv6. Text that is neither, such as a
// host name, is skipped without an error.
void add_ip(Crt& crt, const std::string& ip) {
  std::array<unsigned char, 16> raw{};
  if (inet_pton(AF_INET, ip.c_str(), raw.data()) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, raw.data(), 4, GNUTLS_FSAN_APPEND),
          "san ip");
  } else if (inet_pton(AF_INET6, ip.c_str(), raw.data()) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, raw.data(), 16, GNUTLS_FSAN_APPEND),
          "san ip6");
  }
}

}  // namespace

Authority make_authority(bool rsa) {
  Key key;
  generate(key, rsa);
  Crt ca;
  fill_common(ca, key, kAuthorityName, 1, std::time(nullptr) + seconds(kAuthorityLifetime));
  check(gnutls_x509_crt_set_basic_constraints(ca.c, 1, 0), "ca basic_constraints");
  check(gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca key_usage");
  check(gnutls_x509_crt_sign2(ca.c, ca.c, key.k, GNUTLS_DIG_SHA256, 0), "ca sign");
  Authority out;
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(ca.c, GNUTLS_X509_FMT_PEM, &d), "export ca");
  out.cert_pem = take(d);
  check(gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &d), "export ca key");
  out.key_pem = take(d);
  return out;
}

std::optional<std::string> authority_problem(const Authority& ca, bool rsa) {
  Crt crt;
  if (!import(crt, ca.cert_pem)) return "ca.pem holds no certificate";
  Key key;
  if (!import(key, ca.key_pem)) return "the key does not decode";
  if (dn_part(crt, GNUTLS_OID_X520_COMMON_NAME) != kAuthorityName ||
      dn_part(crt, GNUTLS_OID_X520_ORGANIZATION_NAME) != kOrganization) {
    return "ca.pem is not the sandbox's CA";
  }
  unsigned critical = 0;
  unsigned is_ca = 0;
  int path_len = 0;
  unsigned verified = 0;
  if (gnutls_x509_crt_get_basic_constraints(crt.c, &critical, &is_ca, &path_len) < 0 || is_ca == 0 ||
      gnutls_x509_crt_check_issuer(crt.c, crt.c) != 1 ||
      gnutls_x509_crt_verify(crt.c, &crt.c, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &verified) < 0 || verified != 0) {
    return "ca.pem is not a self-signed CA";
  }
  const int kind = gnutls_x509_crt_get_pk_algorithm(crt.c, nullptr);
  if (kind != GNUTLS_PK_RSA && kind != GNUTLS_PK_ECDSA) return "ca.pem's key is neither RSA nor ECDSA";
  if ((kind == GNUTLS_PK_RSA) != rsa) {
    return std::string("ca.pem is an ") + kind_name(!rsa) + " CA and " + kind_name(rsa) + " was asked for";
  }
  std::array<unsigned char, 64> crt_id{};
  std::array<unsigned char, 64> key_id{};
  size_t crt_id_size = crt_id.size();
  size_t key_id_size = key_id.size();
  if (gnutls_x509_crt_get_key_id(crt.c, GNUTLS_KEYID_USE_SHA256, crt_id.data(), &crt_id_size) < 0 ||
      gnutls_x509_privkey_get_key_id(key.k, GNUTLS_KEYID_USE_SHA256, key_id.data(), &key_id_size) < 0 ||
      crt_id_size != key_id_size || crt_id != key_id) {
    return "the key is not the key of ca.pem";
  }
  const std::time_t now = std::time(nullptr);
  if (gnutls_x509_crt_get_activation_time(crt.c) > now) return "ca.pem is not valid yet";
  if (gnutls_x509_crt_get_expiration_time(crt.c) < now + seconds(kAuthorityMinRemaining)) {
    return "ca.pem has expired or expires within 30 days";
  }
  return std::nullopt;
}

Certificates issue_certificates(const Authority& authority, const std::vector<std::string>& extra_ips, bool rsa) {
  Crt ca;
  Key ca_key;
  if (!import(ca, authority.cert_pem) || !import(ca_key, authority.key_pem)) {
    throw std::runtime_error("sandbox TLS: the CA does not decode");
  }
  Key key;
  generate(key, rsa);
  Crt crt;
  // Never past the CA's own end: a chain whose CA expired first fails.
  const std::time_t expires = std::min(std::time(nullptr) + kServerLifetime, gnutls_x509_crt_get_expiration_time(ca.c));
  fill_common(crt, key, "127.0.0.1", 2, expires);
  check(gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1), "basic_constraints");
  check(gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE), "key_usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0), "key_purpose");
  check(gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND), "san dns");
  add_ip(crt, "127.0.0.1");
  add_ip(crt, "::1");
  for (const auto& ip : extra_ips) {
    if (ip != "127.0.0.1" && ip != "0.0.0.0" && ip != "::") add_ip(crt, ip);
  }
  std::array<unsigned char, 64> ca_id{};
  size_t ca_id_size = ca_id.size();
  check(gnutls_x509_crt_get_subject_key_id(ca.c, ca_id.data(), &ca_id_size, nullptr), "ca key id");
  check(gnutls_x509_crt_set_authority_key_id(crt.c, ca_id.data(), ca_id_size), "authority_key_id");
  check(gnutls_x509_crt_sign2(crt.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign");

  Certificates out;
  out.ca_pem = authority.cert_pem;
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &d), "export crt");
  out.cert_pem = take(d);
  check(gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &d), "export key");
  out.key_pem = take(d);
  return out;
}

Certificates make_certificates(const std::vector<std::string>& extra_ips, bool rsa) {
  return issue_certificates(make_authority(rsa), extra_ips, rsa);
}

}  // namespace vardo::sandbox
