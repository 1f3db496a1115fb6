// The registry's word on which operations may reach the cloud, checked against
// what each operation does: `serve` runs the local ones on workers of their
// own, so one marked local that posts after all would wait behind a cloud
// that does not answer, and one marked cloud that never posts would only
// take a cloud worker.
#include <gtest/gtest.h>

#include <map>

#include "fake_host.hpp"

namespace vardo {
namespace {

using fake::FakeHost;

// Every request parameter the operation reads, with a value that gets it past
// its own checks, and the states a cached operation reads before it posts.
struct Stored {
  const char* name;
  bool cached;  // the session flags and cache files are there
};

std::vector<Arg> arguments_of(const OperationInfo& op) {
  switch (op.signature) {
    case Signature::Nothing:
    case Signature::Force: return {};
    case Signature::Transport: return {Json("get_product_list"), Json::object()};
    case Signature::PluginName: return {Json("waf")};
    case Signature::Get: break;
  }
  std::map<std::string, std::string> values;
  for (const Parameter& p : request_parameters(op)) values[p.name] = "1";
  return {Get(values)};
}

TEST(RegistryCloud, AnOperationMarkedLocalNeverPostsAndEveryOtherCan) {
  const Json catalogue = Json{{"list", Json::array({Json{{"name", "waf"}, {"pid", 1}}})}};
  std::map<std::string, bool> posted;
  for (const Stored setup : {Stored{"nothing stored", false}, Stored{"everything stored", true}}) {
    SCOPED_TRACE(setup.name);
    for (const auto& op : operations()) {
      SCOPED_TRACE(std::string(op.name));
      FakeHost fake;
      fake.login({{"uid", 1001}, {"access_key", "k"}, {"serverid", std::string(64, 'a')}});
      fake.files["data/userInfo.json"] = fake.files[fake.user_path()];  // as the price reads it, relative
      fake.responder = [&](const fake::Post&) {
        return fake::Answer(Json{{"status", true}, {"msg", "ok"}, {"data", catalogue}}.dump());
      };
      if (setup.cached) {
        fake.files["data/product_list.pl"] = catalogue.dump();
        fake.files["data/product_bay.pl"] = Json::array().dump();
        fake.session.values["get_product_list"] = true;
        fake.session.values["get_product_bay"] = true;
      }
      Host host = fake.host();
      try {
        call(host, op.name, arguments_of(op));
      } catch (const std::exception&) {  // a failure of its own after the post counts the post all the same
      }
      if (!op.reaches_cloud) {
        EXPECT_TRUE(fake.posts.empty()) << "marked local, posted to " << fake.posts[0].url;
      }
      posted[std::string(op.name)] = posted[std::string(op.name)] || !fake.posts.empty();
    }
  }
  for (const auto& op : operations()) {
    if (op.reaches_cloud) {
      EXPECT_TRUE(posted[std::string(op.name)]) << op.name << " is marked cloud and never posted";
    }
  }
  // The page's own local operations, which must never wait on the cloud.
  std::vector<std::string> local_on_the_page;
  for (const auto& op : operations()) {
    if (!op.reaches_cloud && op.fronts.browser) local_on_the_page.emplace_back(op.name);
  }
  EXPECT_EQ(local_on_the_page, (std::vector<std::string>{"ignore_coupon_time", "get_ignore_time"}));
}

}  // namespace
}  // namespace vardo
