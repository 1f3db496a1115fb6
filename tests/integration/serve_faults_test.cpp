// The web front when the machine fails it: a write the module cannot make
// is reported with its cause in serve's log, and the request is still
// answered.
#include <gtest/gtest.h>

#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

// A folder stands where the catalogue cache goes, so no catalogue can be
// stored (root writes through permission bits, this it cannot): the operator
// must read why in the log, and the browser still gets its answer.
TEST(ServeFaults, AWriteThatFailsIsExplainedInTheLog) {
  ScratchDir dir;
  const auto panel = dir.path() / "panel";
  const auto log = dir.path() / "serve.log";
  ServeProcess server({"serve", "--sandbox", "--port", "0", "--panel", panel.string(), "--log", log.string()},
                      dir.path() / "stderr.txt");
  ASSERT_TRUE(server.running()) << server.errors();
  const auto cache = panel / "data" / "product_list.pl";
  std::filesystem::create_directories(cache);
  const LoggedIn browser = log_in_browser(server);
  ASSERT_FALSE(browser.csrf.empty());
  const HttpReply reply = browser.call("get_business_plugin");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(server.stop(), 0);

  const std::string text = read_file(log);
  EXPECT_NE(text.find("cannot write " + cache.string()), std::string::npos) << text;
  EXPECT_NE(text.find("Is a directory"), std::string::npos) << text;
}

}  // namespace
}  // namespace vardo::testing
