// `panelauth sandbox` restarted on the same state folder keeps its CA, so a
// client that read ca.pem once still trusts it; a state whose CA cannot serve
// gets a new one, and the sandbox says so. Real processes, real HTTPS.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "sandbox/tls.hpp"
#include "sandbox_client.hpp"
#include "scratch_dir.hpp"
#include "serve_process.hpp"

namespace vardo::sandbox {
namespace {

namespace fs = std::filesystem;
using vardo::testing::read_file;
using vardo::testing::ScratchDir;
using vardo::testing::ServeProcess;
using vardo::testing::write_file;
using Client = vardo::testing::SandboxClient;

// A self-signed CA of the test's own making: another name, or the sandbox's
// name with a validity that has ended.
Authority self_signed(const std::string& common_name, std::time_t not_after) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_set_version(crt, 3);
  const std::array<unsigned char, 2> serial{0x11, 0x22};
  gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  gnutls_x509_crt_set_activation_time(crt, not_after - 30L * 24 * 3600);
  gnutls_x509_crt_set_expiration_time(crt, not_after);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                static_cast<unsigned>(common_name.size()));
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, "Vardo sandbox", 13);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_set_basic_constraints(crt, 1, 0);
  gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  Authority out;
  gnutls_datum_t d{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d);
  out.cert_pem.assign(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d);
  out.key_pem.assign(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

class SandboxRestart : public ::testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }
  fs::path ca() const { return state() / "ca.pem"; }
  fs::path ca_key() const { return state() / "ca-key.pem"; }

  std::unique_ptr<ServeProcess> start(bool rsa = false) {
    std::vector<std::string> args = {"sandbox", "--port", "0", "--state", state().string()};
    if (rsa) args.emplace_back("--rsa");
    auto p = std::make_unique<ServeProcess>(args, dir_.path() / ("sandbox" + std::to_string(++runs_) + ".err"));
    EXPECT_TRUE(p->running()) << p->errors();
    return p;
  }

  // A copy of ca.pem as it is now: what a client read once.
  fs::path keep_ca(const std::string& name) const {
    fs::path copy = dir_.path() / name;
    write_file(copy, read_file(ca()));
    return copy;
  }

  // A logged-in request trusting `ca_file`: the catalogue comes back.
  static CURLcode catalogue(const ServeProcess& sandbox, const fs::path& ca_file, const Json& account) {
    Client c(ca_file.string());
    const auto r = c.post(sandbox.printed("  api root") + "Plugin/get_product_list", testing::logged_in(account));
    if (r.code == CURLE_OK) {
      EXPECT_TRUE(r.status == 200 && r.json().is_array()) << r.body;
    }
    return r.code;
  }

  Json account() const { return Json::parse(read_file(state() / "account.json")); }

  static bool private_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
  }

  ScratchDir dir_{"sandbox-restart-"};
  int runs_ = 0;
};

TEST_F(SandboxRestart, KeepsItsCaSoAClientThatReadItOnceTrustsTheRestartedSandbox) {
  for (const bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RSA" : "ECDSA");
    fs::remove_all(state());
    auto first = start(rsa);
    const fs::path trusted = keep_ca(rsa ? "first-rsa.pem" : "first.pem");
    EXPECT_TRUE(private_file(ca_key())) << "the CA key is readable by its owner only";
    EXPECT_EQ(catalogue(*first, trusted, account()), CURLE_OK);
    first->stop();

    auto second = start(rsa);
    EXPECT_EQ(read_file(ca()), read_file(trusted)) << "ca.pem is the same after a restart";
    EXPECT_EQ(catalogue(*second, trusted, account()), CURLE_OK) << second->errors();
    EXPECT_EQ(second->errors().find("not used"), std::string::npos) << second->errors();
    EXPECT_NE(second->printed("  api root"), "");
  }
}

struct Unusable {
  std::string name;
  std::function<void(const fs::path& state)> spoil;
  std::string said;  // in the sandbox's line about the CA it does not use
  bool rsa = false;  // the restart asks for RSA
};

void PrintTo(const Unusable& u, std::ostream* os) { *os << u.name; }

class SandboxUnusableCa : public SandboxRestart, public ::testing::WithParamInterface<Unusable> {};

TEST_P(SandboxUnusableCa, IsReplacedByANewCaThatClientsOfTheNewCaPemTrust) {
  const Unusable& c = GetParam();
  start()->stop();
  const fs::path old_ca = keep_ca("old.pem");
  c.spoil(state());

  auto restarted = start(c.rsa);
  const std::string said = restarted->errors();
  EXPECT_NE(said.find("sandbox: the CA kept in " + state().string() + " is not used (" + c.said), std::string::npos)
      << said;
  EXPECT_NE(said.find("clients must trust the new " + ca().string()), std::string::npos) << said;
  EXPECT_NE(read_file(ca()), read_file(old_ca));
  EXPECT_TRUE(private_file(ca_key()));
  EXPECT_EQ(catalogue(*restarted, ca(), account()), CURLE_OK);
  EXPECT_EQ(catalogue(*restarted, old_ca, account()), CURLE_PEER_FAILED_VERIFICATION);
  restarted->stop();

  // The new CA is the one kept from now on.
  const fs::path recovered = keep_ca("recovered.pem");
  auto again = start(c.rsa);
  EXPECT_EQ(read_file(ca()), read_file(recovered));
  EXPECT_EQ(again->errors().find("not used"), std::string::npos) << again->errors();
}

void put_authority(const fs::path& state, const Authority& a) {
  write_file(state / "ca.pem", a.cert_pem);
  write_file(state / "ca-key.pem", a.key_pem);
}

INSTANTIATE_TEST_SUITE_P(
    States, SandboxUnusableCa,
    ::testing::Values(
        Unusable{"key_not_pem", [](const fs::path& s) { write_file(s / "ca-key.pem", "not a key\n"); },
                 "the key does not decode"},
        Unusable{"key_missing", [](const fs::path& s) { fs::remove(s / "ca-key.pem"); },
                 "no CA key is kept beside ca.pem"},
        Unusable{"key_of_another_ca",
                 [](const fs::path& s) { write_file(s / "ca-key.pem", make_authority(false).key_pem); },
                 "the key is not the key of ca.pem"},
        Unusable{
            "key_readable_by_others",
            [](const fs::path& s) { fs::permissions(s / "ca-key.pem", fs::perms::others_read, fs::perm_options::add); },
            "the CA key could be read by other users"},
        Unusable{"certificate_missing", [](const fs::path& s) { fs::remove(s / "ca.pem"); }, "ca.pem cannot be read"},
        Unusable{
            "another_ca",
            [](const fs::path& s) { put_authority(s, self_signed("Other CA", std::time(nullptr) + 86400L * 400)); },
            "ca.pem is not the sandbox's CA"},
        Unusable{
            "expired",
            [](const fs::path& s) { put_authority(s, self_signed("Vardo Sandbox CA", std::time(nullptr) - 86400)); },
            "ca.pem has expired"},
        Unusable{"other_key_kind", [](const fs::path&) {}, "ca.pem is an ECDSA CA and RSA was asked for", true}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace vardo::sandbox
