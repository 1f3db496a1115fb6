/*
 * Creates a short-lived certificate authority and a server certificate signed by it, using GnuTLS,
 * and returns them as PEM text with the server's private key. Each certificate goes through the
 * same steps: generate a key, fill the common fields, add its own extensions, then sign, which
 * must come last because the signature covers everything before it. Errors become exceptions in
 * check(), and the Key and Crt owners release their handles on the way out. The CA's private key
 * is not exported, so it is gone once make_certificates() returns.
 */
#include "sandbox/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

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

// ECDSA P-256: generated in a millisecond, so every start gets fresh keys.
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

void fill_common(Crt& crt, Key& key, const char* cn, unsigned serial_no) {
  // Version 3 is required for the extensions added later, such as key usage and alternative names.
  check(gnutls_x509_crt_set_version(crt.c, 3), "set_version");
  // Serials must differ between the CA and the leaf; a random prefix keeps
  // them distinct from any earlier run's certificates a client may hold.
  std::array<unsigned char, 9> serial{};
  // Fills the first eight bytes only; the ninth is serial_no, so the CA ends in 1 and the leaf in
  // 2 and they differ whatever the random part is.
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size() - 1), "rnd");
  serial[0] &= 0x7f;  // positive
  serial[serial.size() - 1] = static_cast<unsigned char>(serial_no);
  check(gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size()), "set_serial");
  const std::time_t now = std::time(nullptr);
  // Starting an hour in the past tolerates clients whose clock runs slightly behind.
  check(gnutls_x509_crt_set_activation_time(crt.c, now - 3600), "set_activation_time");
  check(gnutls_x509_crt_set_expiration_time(crt.c, now + 90L * 24 * 3600), "set_expiration_time");
  check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                      static_cast<unsigned>(std::string(cn).size())),
        "set_dn");
  check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, "Vardo sandbox", 13), "set_dn");
  check(gnutls_x509_crt_set_key(crt.c, key.k), "set_key");
  std::array<unsigned char, 64> id{};
  // Goes in as the buffer's capacity and comes back as the length written, 20 bytes for SHA-1.
  size_t id_size = id.size();
  check(gnutls_x509_crt_get_key_id(crt.c, GNUTLS_KEYID_USE_SHA1, id.data(), &id_size), "get_key_id");
  check(gnutls_x509_crt_set_subject_key_id(crt.c, id.data(), id_size), "set_subject_key_id");
}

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

Certificates make_certificates(const std::vector<std::string>& extra_ips, bool rsa) {
  Key ca_key;
  generate(ca_key, rsa);
  Crt ca;
  fill_common(ca, ca_key, "Vardo Sandbox CA", 1);
  // A path length of 0 lets this CA sign server certificates but no further CAs.
  check(gnutls_x509_crt_set_basic_constraints(ca.c, 1, 0), "ca basic_constraints");
  check(gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca key_usage");
  check(gnutls_x509_crt_sign2(ca.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "ca sign");

  Key key;
  generate(key, rsa);
  Crt crt;
  fill_common(crt, key, "127.0.0.1", 2);
  check(gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1), "basic_constraints");
  // Signing is enough for ephemeral key exchange with either key type; static RSA key exchange
  // would need key encipherment too.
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
  // Copies the CA's subject key id into the leaf so clients can match it to its issuer;
  // fill_common() must have set that id on the CA first.
  check(gnutls_x509_crt_set_authority_key_id(crt.c, ca_id.data(), ca_id_size), "authority_key_id");
  check(gnutls_x509_crt_sign2(crt.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign");

  Certificates out;
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(ca.c, GNUTLS_X509_FMT_PEM, &d), "export ca");
  out.ca_pem = take(d);
  check(gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &d), "export crt");
  out.cert_pem = take(d);
  check(gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &d), "export key");
  out.key_pem = take(d);
  return out;
}

}  // namespace vardo::sandbox
