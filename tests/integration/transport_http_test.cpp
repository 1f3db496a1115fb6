// The transports through the native host against the sandbox cloud over HTTPS.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"

namespace vardo {
namespace {

using sandbox::Fault;
using testing::CloudTest;

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

class TransportHttp : public CloudTest {
 protected:
  std::string access_key() { return cloud().account_record().at("access_key").get<std::string>(); }
  std::string serverid() { return text_of(Json::parse(testing::read_file(user_file())).at("serverid")); }
};

TEST_F(TransportHttp, EnvelopeFollowsTheCallersFieldsInOrder) {
  Json catalogue = call("send_cloud", {Json("get_product_list"), Json{{"page", "1"}, {"uid", "mine"}}});
  ASSERT_TRUE(catalogue.is_array());
  EXPECT_GE(catalogue.size(), 20U);

  auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/api/Plugin/get_product_list");
  EXPECT_EQ(
      requests[0].fields,
      (Fields{
          {"page", "1"}, {"uid", "1001"}, {"serverid", serverid()}, {"access_key", access_key()}, {"os", "Windows"}}));
}

TEST_F(TransportHttp, NotLoggedInStillAsksWithUidZero) {
  logout();
  Json catalogue = call("send_cloud", {Json("get_product_list"), Json::object()});
  EXPECT_TRUE(catalogue.is_array());
  auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].fields, (Fields{{"uid", "0"}, {"serverid", ""}, {"os", "Windows"}}));
}

TEST_F(TransportHttp, FirstRequestGivesTheRecordItsIdentifierInThePythonForm) {
  testing::write_file(user_file(), R"({"uid": 1001, "nickname": "管理员", "access_key": ")" + access_key() + "\"}");
  call("send_cloud", {Json("get_order_list_byuser"), Json::object()});

  const std::string sid = testing::read_file(panel() / "data" / "sid.pl");
  EXPECT_EQ(sid.size(), 64U);
  EXPECT_EQ(testing::read_file(user_file()), R"({"uid": 1001, "nickname": "\u7ba1\u7406\u5458", "access_key": ")" +
                                                 access_key() + R"(", "serverid": ")" + sid + "\"}");
  ASSERT_EQ(cloud().requests().size(), 1U);
  EXPECT_EQ(cloud().requests()[0].field("serverid"), sid);
}

TEST_F(TransportHttp, EachTransportPostsBelowItsRoot) {
  const std::vector<std::pair<std::string, std::string>> roads{
      {"send_cloud", "/api/Plugin/get_coupon_list"}, {"send_cloud_pro", "/api/invite/get_order_status"},
      {"send_cloud_v2", "/api/v2/user/get_credits"}, {"send_cloud_wpanel", "/api/wpanel/get_plugin_remarks"},
      {"send_cloud_suite", "/api/sale_suite/index"},
  };
  for (const auto& [transport, path] : roads) {
    SCOPED_TRACE(transport);
    cloud().clear_requests();
    const std::string module = path.substr(path.find('/', 5) + 1);
    const std::string below = transport == "send_cloud_v2" ? path.substr(5) : module;
    Json answer = call(transport, {Json(below), Json::object()});
    EXPECT_FALSE(answer.is_null());
    ASSERT_EQ(cloud().requests().size(), 1U);
    EXPECT_EQ(cloud().requests()[0].path, path);
  }
}

struct FaultCase {
  Fault fault;
  bool send_cloud_decodes;  // send_cloud gives an answer
  bool variants_decode;     // the four variants give an answer
};

TEST_F(TransportHttp, FaultsGiveNullAndOnlySendCloudReports) {
  const std::vector<FaultCase> cases{
      {Fault::Html, false, false},  {Fault::Empty, false, false},       {Fault::NotJson, false, false},
      {Fault::Reset, false, false}, {Fault::UnicodeSpace, true, false}, {Fault::Http500Json, true, true},
      {Fault::Huge, false, false},
  };
  const std::vector<std::pair<std::string, std::string>> roads{{"send_cloud", "get_coupon_list"},
                                                               {"send_cloud_pro", "get_order_status"},
                                                               {"send_cloud_v2", "v2/user/get_credits"},
                                                               {"send_cloud_wpanel", "get_plugin_remarks"},
                                                               {"send_cloud_suite", "index"}};
  const std::string key = access_key();
  for (const FaultCase& c : cases) {
    cloud().set_fault(c.fault);
    for (const auto& [transport, module] : roads) {
      SCOPED_TRACE(std::string(sandbox::fault_name(c.fault)) + " through " + transport);
      const std::size_t before = output().size();
      Json answer = call(transport, {Json(module), Json::object()});
      const bool is_send_cloud = transport == "send_cloud";
      const bool decodes = is_send_cloud ? c.send_cloud_decodes : c.variants_decode;
      EXPECT_EQ(answer.is_null(), !decodes) << answer.dump().substr(0, 200);
      const std::string written = output().substr(before);
      EXPECT_EQ(!written.empty(), is_send_cloud && !decodes) << written;
      EXPECT_EQ(written.find(key), std::string::npos) << "the access key reached the output";
    }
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
