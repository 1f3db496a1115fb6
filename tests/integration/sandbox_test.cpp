// The sandbox cloud over real HTTPS, seen through libcurl the way the native
// host sees it: certificate verified against the sandbox's CA, form bodies,
// keep-alive, and each fault mode as the client experiences it.
#include <curl/curl.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "sandbox_client.hpp"
#include "scratch_dir.hpp"

namespace vardo::sandbox {
namespace {

using vardo::testing::Fields;
using vardo::testing::kServerId;
using vardo::testing::logged_in;
using vardo::testing::logged_out;
using vardo::testing::ScratchDir;
using Client = vardo::testing::SandboxClient;
using Reply = vardo::testing::SandboxReply;

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.pay_after_polls = 3;
    sb_ = std::make_unique<Sandbox>(o);
    sb_->start();
  }
  void TearDown() override { sb_->stop(); }

  std::string api(const std::string& path) const { return sb_->api_root() + path; }
  Client client() const { return Client(sb_->ca_file()); }

  std::unique_ptr<Sandbox> sb_;
};

TEST(SandboxLifecycle, StartsWritesItsFilesStopsAndKeepsTheAccount) {
  const ScratchDir scratch("sandbox-test-");
  const auto dir = scratch.path() / "state";
  Options o;
  o.state_dir = dir.string();
  Json first_account;
  std::string api_root;
  {
    Sandbox sb(o);
    sb.start();
    ASSERT_NE(sb.port(), 0);
    api_root = sb.api_root();
    EXPECT_EQ(api_root, "https://127.0.0.1:" + std::to_string(sb.port()) + "/api/");
    std::ifstream ca(sb.ca_file());
    std::stringstream pem;
    pem << ca.rdbuf();
    EXPECT_NE(pem.str().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    std::ifstream account_file(sb.account_file());
    first_account = Json::parse(account_file);
    EXPECT_EQ(first_account, sb.account_record());
    EXPECT_EQ(first_account["uid"], 1001);
    EXPECT_EQ(std::filesystem::status(sb.account_file()).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);

    Client c(sb.ca_file());
    EXPECT_EQ(c.post(api_root + "Plugin/get_product_list", logged_out()).status, 200);
    sb.stop();
    sb.stop();  // idempotent
    EXPECT_EQ(c.post(api_root + "Plugin/get_product_list", logged_out()).code, CURLE_COULDNT_CONNECT);
  }
  Sandbox again(o);
  again.start();
  EXPECT_EQ(again.account_record(), first_account) << "the account survives a restart on the same state folder";
  again.stop();
}

// The key kind of the certificates: ECDSA unless RSA is asked for (the
// Windows tests ask, as Wine's crypt32 refuses some ECDSA signatures). Either
// way a verifying client completes the handshake by name and by address.
TEST(SandboxLifecycle, CertificatesOfTheKeyKindAskedFor) {
  for (const bool rsa : {false, true}) {
    Options o;
    o.rsa_keys = rsa;
    Sandbox sb(o);
    sb.start();
    std::ifstream ca(sb.ca_file());
    std::stringstream pem;
    pem << ca.rdbuf();
    const std::string text = pem.str();
    gnutls_x509_crt_t crt = nullptr;
    ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
    const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                               static_cast<unsigned>(text.size())};
    ASSERT_EQ(gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM), 0);
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, nullptr), rsa ? GNUTLS_PK_RSA : GNUTLS_PK_ECDSA);
    gnutls_x509_crt_deinit(crt);
    Client c(sb.ca_file());
    const std::string port = std::to_string(sb.port());
    EXPECT_EQ(c.post("https://localhost:" + port + "/api/Plugin/get_product_list", logged_out()).status, 200) << rsa;
    EXPECT_EQ(c.post(sb.api_root() + "Plugin/get_product_list", logged_out()).status, 200) << rsa;
  }
}

TEST_F(SandboxTest, CatalogueOverVerifiedHttpsWithRawUtf8) {
  Client c = client();
  const Reply r = c.post(api("Plugin/get_product_list"), logged_in(*sb_));
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  const Json list = r.json();
  ASSERT_TRUE(list.is_array());
  EXPECT_GE(list.size(), 24u);
  for (const auto& p : list) {
    EXPECT_TRUE(p["id"].is_number_integer() && p["name"].is_string()) << p.dump();
  }
  EXPECT_NE(r.body.find("Nginx防火墙"), std::string::npos) << "non-ASCII must travel as raw UTF-8, not \\u escapes";
  EXPECT_NE(r.body.find("\xF0\x9F"), std::string::npos) << "some text lies beyond the BMP";

  // Trust comes from the sandbox's CA only: the system store rejects it.
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, api("Plugin/get_product_list").c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "uid=0");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::collect);
  std::string ignored;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
  EXPECT_EQ(curl_easy_perform(h), CURLE_PEER_FAILED_VERIFICATION);
  curl_easy_cleanup(h);

  // The certificate names localhost as well.
  const std::string by_name = "https://localhost:" + std::to_string(sb_->port()) + "/api/Plugin/get_product_list";
  EXPECT_EQ(c.post(by_name, logged_out()).code, CURLE_OK);
}

TEST_F(SandboxTest, RecordsFieldsInBodyOrderDecodingBothSpaceForms) {
  Client c = client();
  sb_->clear_requests();
  c.post_raw(api("Plugin/get_product_list"), "b=x+y&a=x%20y&empty=&bare&u=%E4%B8%AD&pct=100%25&uid=0");
  const auto recorded = sb_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, "/api/Plugin/get_product_list");
  const Fields expected = {{"b", "x y"}, {"a", "x y"},    {"empty", ""}, {"bare", ""},
                           {"u", "中"},  {"pct", "100%"}, {"uid", "0"}};
  EXPECT_EQ(recorded[0].fields, expected);
}

struct IdentityCase {
  std::string name;
  std::string path;
  Fields fields;  // the envelope is built from these by `build`
  enum Envelope { LoggedIn, LoggedOut, Custom } envelope;
  std::string expected_msg;  // empty: the catalogue list
};

class IdentityTest : public SandboxTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, AnswersWithJsonNeverAnErrorPage) {
  const auto& tc = GetParam();
  Fields fields = tc.fields;
  const Json account = sb_->account_record();
  const std::string key = account["access_key"].get<std::string>();
  if (tc.envelope == IdentityCase::LoggedIn) fields = logged_in(*sb_, fields);
  if (tc.envelope == IdentityCase::LoggedOut) fields = logged_out(fields);
  for (auto& [k, v] : fields) {
    if (v == "$KEY") v = key;
    if (v == "$KEY-") v = key.substr(1) + "x";
  }
  Client c = client();
  const Reply r = c.post(api(tc.path), fields);
  ASSERT_EQ(r.status, 200);
  const Json answer = r.json();
  if (tc.expected_msg.empty()) {
    EXPECT_TRUE(answer.is_array() && !answer.empty()) << r.body;
  } else {
    EXPECT_EQ(answer, (Json{{"status", false}, {"msg", tc.expected_msg}}));
  }
}

const std::string kDenied = "用户身份验证失败";

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityTest,
    ::testing::Values(
        IdentityCase{"logged_in", "Plugin/get_product_list", {}, IdentityCase::LoggedIn, ""},
        IdentityCase{"logged_out_gets_catalogue", "Plugin/get_product_list", {}, IdentityCase::LoggedOut, ""},
        IdentityCase{"logged_out_cannot_order",
                     "Plugin/create_order",
                     {{"pid", "100000101"}, {"cycle", "1"}},
                     IdentityCase::LoggedOut,
                     "请先登录"},
        IdentityCase{"wrong_access_key",
                     "v2/user/get_credits",
                     {{"uid", "1001"}, {"serverid", kServerId}, {"access_key", "$KEY-"}, {"os", "Windows"}},
                     IdentityCase::Custom,
                     kDenied},
        IdentityCase{"wrong_uid",
                     "v2/user/get_credits",
                     {{"uid", "1002"}, {"serverid", kServerId}, {"access_key", "$KEY"}, {"os", "Windows"}},
                     IdentityCase::Custom,
                     kDenied},
        IdentityCase{"key_without_uid",
                     "wpanel/set_user_rec",
                     {{"serverid", kServerId}, {"access_key", "$KEY"}, {"os", "Windows"}},
                     IdentityCase::Custom,
                     kDenied},
        IdentityCase{"serverid_63_chars",
                     "invite/get_order_status",
                     {{"uid", "1001"}, {"serverid", kServerId.substr(1)}, {"access_key", "$KEY"}},
                     IdentityCase::Custom,
                     kDenied},
        IdentityCase{"serverid_with_hyphen",
                     "sale_suite/index",
                     {{"uid", "1001"}, {"serverid", kServerId.substr(1) + "-"}, {"access_key", "$KEY"}},
                     IdentityCase::Custom,
                     kDenied},
        IdentityCase{"uid_but_no_key",
                     "Plugin/get_product_list",
                     {{"uid", "1001"}, {"serverid", kServerId}},
                     IdentityCase::Custom,
                     kDenied},
        IdentityCase{"home_site_logged_out",
                     "Pluginother/create_order",
                     {{"status", "False"}, {"msg", "请先登录Vardo官网用户"}, {"pid", "100000101"}, {"cycle", "1"}},
                     IdentityCase::Custom,
                     "请先登录"},
        IdentityCase{"unknown_path", "Plugin/no_such_thing", {}, IdentityCase::LoggedIn, "接口不存在"}),
    [](const auto& row) { return row.param.name; });

// What a client sees in each fault mode.
struct FaultCase {
  std::string name;
  Fault fault;
  CURLcode transport;  // what curl reports; a reset must not look like an orderly close
  long status;
  std::string body;  // expected body, when exact
};

class FaultTest : public SandboxTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ClientSeesTheFault) {
  const auto& tc = GetParam();
  sb_->set_fault(tc.fault);
  sb_->set_slow_delay(std::chrono::milliseconds(200));
  Client c = client();
  // 64 MiB over TLS from a sandbox in this process: slow under the sanitizers
  // on a busy machine, so the huge body gets a minute.
  const Reply r = c.post(api("v2/user/get_credits"), logged_in(*sb_), tc.fault == Fault::Huge ? 60000 : 10000);
  if (tc.transport != CURLE_OK) {
    EXPECT_EQ(r.code, tc.transport) << curl_easy_strerror(r.code);
    EXPECT_TRUE(r.body.empty());
    return;
  }
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, tc.status);
  switch (tc.fault) {
    case Fault::Html:
      EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
      EXPECT_FALSE(Json::accept(r.body));
      break;
    case Fault::UnicodeSpace: {
      // JSON's own white space rule rejects it; stripping U+00A0 / U+3000 recovers the answer.
      EXPECT_FALSE(Json::accept(r.body));
      std::string inner = r.body;
      for (const std::string space : {"\xC2\xA0", "\xE3\x80\x80"}) {
        for (auto at = inner.find(space); at != std::string::npos; at = inner.find(space))
          inner.erase(at, space.size());
      }
      EXPECT_EQ(Json::parse(inner)["status"], true);
      break;
    }
    case Fault::Slow: EXPECT_EQ(r.json()["status"], true); break;
    case Fault::Huge:
      EXPECT_GE(r.body.size(), 64u << 20);
      EXPECT_EQ(r.body.front(), '"');
      EXPECT_EQ(r.body.back(), '"');
      EXPECT_EQ(r.body.find_first_not_of('a', 1), r.body.size() - 1);
      break;
    default: EXPECT_EQ(r.body, tc.body);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultTest,
                         ::testing::Values(FaultCase{"html", Fault::Html, CURLE_OK, 200, ""},
                                           FaultCase{"empty", Fault::Empty, CURLE_OK, 200, ""},
                                           FaultCase{"not_json", Fault::NotJson, CURLE_OK, 200, "ok"},
                                           FaultCase{"unicode_space", Fault::UnicodeSpace, CURLE_OK, 200, ""},
                                           FaultCase{"slow_still_completes", Fault::Slow, CURLE_OK, 200, ""},
                                           FaultCase{"huge", Fault::Huge, CURLE_OK, 200, ""},
                                           FaultCase{"http500_json", Fault::Http500Json, CURLE_OK, 500,
                                                     R"({"status":false,"msg":"server error"})"},
                                           FaultCase{"reset", Fault::Reset, CURLE_RECV_ERROR, 0, ""},
                                           FaultCase{"execute_then_reset", Fault::ExecuteThenReset, CURLE_RECV_ERROR, 0,
                                                     ""}),
                         [](const auto& row) { return row.param.name; });

TEST_F(SandboxTest, FaultsMatchBySuffixAndCountDown) {
  sb_->set_fault(Fault::NotJson, "get_product_list", 1);
  sb_->set_fault(Fault::Empty, "Plugin/get_coupon_list");
  Client c = client();
  EXPECT_EQ(c.post(api("Plugin/get_product_list"), logged_in(*sb_)).body, "ok");
  EXPECT_TRUE(c.post(api("Plugin/get_product_list"), logged_in(*sb_)).json().is_array()) << "used up after one";
  EXPECT_EQ(c.post(api("Plugin/get_coupon_list"), logged_in(*sb_)).body, "");
  EXPECT_EQ(c.post(api("Plugin/get_coupon_list"), logged_in(*sb_)).body, "") << "no count: stays on";
  EXPECT_TRUE(c.post(api("v2/user/get_credits"), logged_in(*sb_)).json()["status"]) << "other paths untouched";
  sb_->set_fault(Fault::None);
  EXPECT_TRUE(c.post(api("Plugin/get_coupon_list"), logged_in(*sb_)).json().is_array());
}

TEST_F(SandboxTest, ExecuteThenResetStillCarriesTheOrderOut) {
  sb_->set_fault(Fault::ExecuteThenReset, "create_order");
  Client c = client();
  const Reply r = c.post(api("Plugin/create_order"), logged_in(*sb_, {{"pid", "100000101"}, {"cycle", "1"}}));
  EXPECT_NE(r.code, CURLE_OK);
  ASSERT_EQ(sb_->state()["orders"].size(), 1u);
  EXPECT_EQ(sb_->state()["orders"][0]["product_id"], 100000101);
}

TEST_F(SandboxTest, HangBlocksOnlyItsConnectionAndStopReleasesIt) {
  sb_->set_fault(Fault::Hang, "get_credits");
  Reply hung;
  std::thread waiter([&] {
    Client c = client();
    hung = c.post(api("v2/user/get_credits"), logged_in(*sb_), 60000);
  });
  Client c = client();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.post(api("Plugin/get_product_list"), logged_in(*sb_)).json().is_array());
  // Wait until the hanging request has been read, so stop() meets it in flight.
  for (int i = 0; i < 10000 && sb_->requests().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sb_->requests().size(), 4u);
  sb_->stop();
  waiter.join();
  EXPECT_NE(hung.code, CURLE_OK);
  EXPECT_TRUE(hung.body.empty());
}

TEST_F(SandboxTest, SequentialRequestsOnOneHandleShareOneConnection) {
  const std::size_t before = sb_->connections();
  {
    Client c = client();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(c.post(api("Plugin/get_product_list"), logged_in(*sb_)).status, 200);
  }
  EXPECT_EQ(sb_->connections() - before, 1u);
  Client other = client();
  other.post(api("Plugin/get_product_list"), logged_in(*sb_));
  EXPECT_EQ(sb_->connections() - before, 2u);
}

TEST_F(SandboxTest, PaymentTurnsPaidOnTheThirdPollAndLandsInPurchases) {
  Client c = client();
  EXPECT_EQ(c.post(api("Plugin/get_order_list_byuser"), logged_in(*sb_)).json(), Json::array());
  const Json order =
      c.post(api("Plugin/create_order"), logged_in(*sb_, {{"pid", "100000108"}, {"cycle", "3"}, {"num", "1"}})).json();
  ASSERT_EQ(order["status"], true) << order.dump();
  ASSERT_TRUE(order["is_coupon"].is_array());
  EXPECT_FALSE(order["is_coupon"].empty()) << "a coupon-able plugin carries its offers";
  const std::string oid = order["oid"].get<std::string>();
  const Json unpaid = {{"status", false}, {"msg", "未支付"}};
  const Json paid = {{"status", true}, {"msg", "支付成功"}};
  EXPECT_EQ(c.post(api("Plugin/check_product_pays"), logged_in(*sb_, {{"id", oid}})).json(), unpaid);
  EXPECT_EQ(
      c.post(api("Plugin/check_order_pay_status"), logged_in(*sb_, {{"wxoid", order["wxoid"].get<std::string>()}}))
          .json(),
      unpaid);
  EXPECT_EQ(c.post(api("Plugin/check_product_pays"), logged_in(*sb_, {{"id", oid}})).json(), paid);
  EXPECT_EQ(c.post(api("Plugin/check_product_pays"), logged_in(*sb_, {{"id", oid}})).json(), paid) << "final";
  const Json bought = c.post(api("Plugin/get_order_list_byuser"), logged_in(*sb_)).json();
  ASSERT_EQ(bought.size(), 1u);
  EXPECT_EQ(bought[0]["pid"], 100000108);
  EXPECT_EQ(bought[0]["state"], 1);

  // Another process pays through the control path.
  const Json other = c.post(api("invite/create_order"), logged_in(*sb_, {{"cycle", "12"}})).json();
  EXPECT_EQ(c.post(sb_->home() + "/sandbox/pay", {{"id", other["oid"].get<std::string>()}}).json()["status"], true);
  EXPECT_EQ(c.post(api("invite/get_order_status"), logged_in(*sb_)).json()["status"], true);
}

TEST_F(SandboxTest, CountedGoodsRunOut) {
  Client c = client();
  const auto unbind = [&] { return c.post(api("v2/authorization_v1/unbind_authorization"), logged_in(*sb_)).json(); };
  EXPECT_EQ(unbind()["status"], true);
  EXPECT_EQ(unbind()["status"], true);
  EXPECT_EQ(unbind()["status"], false) << "refused at zero";
  const Fields renew = {{"pid", "100000101"}, {"code", "VCH-WAF-3M"}};
  EXPECT_EQ(c.post(api("Plugin/create_order_voucher"), logged_in(*sb_, renew)).json()["status"], true);
  EXPECT_EQ(c.post(api("Plugin/create_order_voucher"), logged_in(*sb_, renew)).json()["msg"], "代金券已使用");
  EXPECT_EQ(c.post(api("Plugin/get_re_order_status"), logged_in(*sb_, {{"pid", "100000101"}})).json()["status"], true);
}

TEST_F(SandboxTest, OversizedBodyIsRefused) {
  Client c = client();
  const Reply r = c.post_raw(api("Plugin/get_product_list"), "uid=0&pad=" + std::string(2 << 20, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json()["status"], false);
}

}  // namespace
}  // namespace vardo::sandbox
