// Several browser sessions refreshing and reading the catalogue at once: the
// cache file is replaced whole, so every read decodes to a whole catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_fixture.hpp"

namespace vardo {
namespace {

class Concurrency : public testing::CloudTest {};

TEST_F(Concurrency, RefreshesAndReadsNeverSeeATornCatalogue) {
  Json first = call("get_business_plugin", {Get::none()});
  ASSERT_TRUE(first.is_array());
  const std::size_t size = first.size();

  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> torn{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  native::NativeHost& shared_host = native_host();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Even threads play new browser sessions (each call refreshes and
        // rewrites the file); odd ones a warm session that only reads it.
        native::MemorySession session;
        if (t % 2 == 1) session.set("get_product_list", true);
        Host host = shared_host.host(&session);
        Json catalogue = panelAuth(host).get_business_plugin(Get::none());
        if (!catalogue.is_array() || catalogue.size() != size) ++torn;
        ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(output(), "") << "no request failed";
  // Only the catalogue file is left in the data folder: no temporary files.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(panel() / "data"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"product_list.pl", "sid.pl", "userInfo.json"}));
}

}  // namespace
}  // namespace vardo
