// The native HTTP client against the sandbox cloud over real HTTPS: trust,
// connection reuse, and the failures that must surface as HttpError without
// a request being sent twice. The fields in order and the body of a 500, for
// this host and the fake alike, are in public_contract_test.cpp (every native
// case there trusts the sandbox through the extra CA file).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/public.hpp"
#include "hosts/common/http_client.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using vardo::HttpError;
using vardo::Json;
using vardo::native::HttpClient;
using vardo::native::Settings;
using vardo::sandbox::Fault;
using vardo::sandbox::Sandbox;

class NativeHttpsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<Sandbox>();
    cloud_->start();
  }
  static void TearDownTestSuite() { cloud_.reset(); }
  void SetUp() override {
    cloud_->set_fault(Fault::None);
    cloud_->clear_requests();
  }

  static Sandbox& cloud() { return *cloud_; }
  static std::string url(const std::string& path) { return cloud_->api_root() + path; }

  static Settings trusting() {
    Settings s;
    s.ca_file = cloud_->ca_file();
    s.connect_timeout = std::chrono::seconds(2);
    s.timeout = std::chrono::seconds(10);
    return s;
  }

  // The identity fields of the sandbox's demo account.
  static Json logged_in(Json fields = Json::object()) {
    Json account = cloud_->account_record();
    fields["uid"] = account["uid"];
    fields["serverid"] = std::string(64, 'a');
    fields["access_key"] = account["access_key"];
    fields["os"] = "Windows";
    return fields;
  }

  static std::string access_key() { return cloud_->account_record()["access_key"].get<std::string>(); }

 private:
  static inline std::unique_ptr<Sandbox> cloud_;
};

TEST_F(NativeHttpsTest, UntrustedCertificateFailsBeforeAnythingIsSent) {
  Settings s = trusting();
  s.ca_file.clear();  // the sandbox's CA is in no system store
  HttpClient client(s);
  try {
    client.post(url("Plugin/get_product_list"), logged_in());
    FAIL() << "an unverified server was accepted";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(access_key()), std::string::npos);
  }
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(NativeHttpsTest, TwentyCallsShareOneConnection) {
  HttpClient client(trusting());
  const std::size_t before = cloud().connections();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(vardo::loads(client.post(url("v2/user/get_credits"), logged_in())).is_object()) << "call " << i;
  }
  EXPECT_EQ(cloud().connections() - before, 1u);
  EXPECT_EQ(cloud().requests().size(), 20u);
}

TEST_F(NativeHttpsTest, ThreadsNeverShareAConnectionYetEachReusesItsOwn) {
  HttpClient client(trusting());
  const std::size_t before = cloud().connections();
  constexpr int kThreads = 3, kCalls = 5;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        try {
          if (!vardo::loads(client.post(url("Plugin/get_product_list"), logged_in())).is_array()) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(cloud().requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_LE(cloud().connections() - before, static_cast<std::size_t>(kThreads));
}

// The order was created, then the connection reset before the answer: the
// request must not be sent again on a new connection (a second order).
TEST_F(NativeHttpsTest, ResetAfterTheOrderWasMadeIsNotRetried) {
  HttpClient client(trusting());
  ASSERT_NO_THROW(client.post(url("Plugin/get_product_list"), logged_in()));  // the connection is now reused
  const std::size_t orders_before = cloud().state()["orders"].size();
  cloud().set_fault(Fault::ExecuteThenReset, "create_order");

  Json order = Json::object();
  order["pid"] = 100000101;
  order["cycle"] = 1;
  EXPECT_THROW(client.post(url("Plugin/create_order"), logged_in(order)), HttpError);

  EXPECT_EQ(cloud().requests().size(), 2u) << "the order request was sent again";
  EXPECT_EQ(cloud().state()["orders"].size(), orders_before + 1);
}

struct HttpsFailure {
  const char* name;
  Fault fault;
  std::size_t cap;  // answer size cap; 0: the default
  const char* reason;
};

class NativeHttpsFailure : public NativeHttpsTest, public testing::WithParamInterface<HttpsFailure> {};

TEST_P(NativeHttpsFailure, IsAnHttpError) {
  cloud().set_fault(GetParam().fault);
  cloud().set_slow_delay(std::chrono::milliseconds(3000));
  Settings s = trusting();
  s.timeout = std::chrono::milliseconds(1000);
  if (GetParam().cap != 0) s.max_answer_bytes = GetParam().cap;
  HttpClient client(s);
  try {
    client.post(url("Plugin/get_product_list"), logged_in());
    FAIL() << "no HttpError";
  } catch (const HttpError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find(url("Plugin/get_product_list")), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
    EXPECT_EQ(message.find(access_key()), std::string::npos) << "the access key reached an error text";
  }
  EXPECT_EQ(cloud().requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, NativeHttpsFailure,
                         testing::Values(HttpsFailure{"huge_answer", Fault::Huge, 0, "larger than"},
                                         HttpsFailure{"over_a_small_cap", Fault::None, 64, "larger than 64 bytes"},
                                         HttpsFailure{"hang", Fault::Hang, 0, "imeout"},
                                         HttpsFailure{"trickle_past_the_time_out", Fault::Slow, 0, "imeout"},
                                         HttpsFailure{"reset", Fault::Reset, 0, ""}),
                         [](const testing::TestParamInfo<HttpsFailure>& row) { return std::string(row.param.name); });

}  // namespace
