// The transports through the native host against the sandbox cloud over
// HTTPS, for what only a real exchange shows: time-outs, certificates,
// connections, the answer cap. What the fake host can show as well is in the
// shared suite (public_contract_test.cpp).
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"

namespace vardo {
namespace {

using sandbox::Fault;
using testing::CloudTest;

class TransportHttp : public CloudTest {
 protected:
  std::string access_key() { return cloud().account_record().at("access_key").get<std::string>(); }
};

// An answer over the cap is a failed exchange: null from every transport,
// reported by send_cloud alone, the key never in the report.
TEST_F(TransportHttp, AnswerOverTheCapGivesNullAndOnlySendCloudReports) {
  cloud().set_fault(Fault::Huge);
  const std::vector<std::pair<std::string, std::string>> roads{{"send_cloud", "get_coupon_list"},
                                                               {"send_cloud_pro", "get_order_status"},
                                                               {"send_cloud_v2", "v2/user/get_credits"},
                                                               {"send_cloud_wpanel", "get_plugin_remarks"},
                                                               {"send_cloud_suite", "index"}};
  const std::string key = access_key();
  for (const auto& [transport, module] : roads) {
    SCOPED_TRACE(transport);
    const std::size_t before = output().size();
    EXPECT_TRUE(call(transport, {Json(module), Json::object()}).is_null());
    const std::string written = output().substr(before);
    EXPECT_EQ(!written.empty(), transport == "send_cloud") << written;
    EXPECT_EQ(written.find(key), std::string::npos) << "the access key reached the output";
  }
}

TEST_F(TransportHttp, AnswerThatNeverComesEndsAtTheTimeOut) {
  cloud().set_fault(Fault::Hang, "get_product_list");
  native::Settings s = settings();
  s.timeout = std::chrono::seconds(1);
  std::ostringstream out;
  native::NativeHost quick(s, out);
  Host host = quick.host();
  EXPECT_EQ(vardo::call(host, "send_cloud", {Json("get_product_list"), Json::object()}), nullptr);
  EXPECT_NE(out.str().find("HttpError"), std::string::npos) << out.str();
}

TEST_F(TransportHttp, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  native::Settings s = settings();
  s.ca_file.clear();  // the sandbox's CA is not in the system store
  std::ostringstream out;
  native::NativeHost untrusting(s, out);
  Host host = untrusting.host();
  EXPECT_EQ(vardo::call(host, "send_cloud", {Json("get_product_list"), Json::object()}), nullptr);
  EXPECT_TRUE(cloud().requests().empty()) << "a request reached the server over an unverified connection";
  EXPECT_NE(out.str().find("certificate"), std::string::npos) << out.str();
}

TEST_F(TransportHttp, SequentialCallsReuseOneConnection) {
  call("send_cloud", {Json("get_product_list"), Json::object()});  // warm: this thread's connection is open
  const std::size_t before = cloud().connections();
  for (int i = 0; i < 20; ++i) call("send_cloud_v2", {Json("v2/user/get_credits"), Json::object()});
  EXPECT_EQ(cloud().connections(), before) << "each call opened a new TLS connection";
  EXPECT_EQ(cloud().requests().size(), 21U);
}

}  // namespace
}  // namespace vardo
