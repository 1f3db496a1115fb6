// `panelauth serve`'s memory under browsers that read a large stored
// catalogue at once: after a warm-up, a fixed number of further calls must
// not raise the process's resident memory beyond a bound, however many
// browsers there are (each call decodes the catalogue in one of serve's
// workers, and values made in one thread are freed in others).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/catalogue_data.hpp"
#include "sanitizers.hpp"
#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

constexpr int kPlugins = 1500;     // about 0.4 MB stored
constexpr int kMostBrowsers = 32;  // as many as serve has workers
constexpr int kWarmUpCalls = 32;   // in all, spread over the browsers
constexpr int kMoreCalls = 96;     // in all, after the warm-up

Json large_catalogue() { return bench::catalogue_list(kPlugins); }

// The first `count` browsers make `calls` calls of get_business_plugin in
// all, at once; the number of answers that were not the whole catalogue.
int read_together(std::vector<LoggedIn>& browsers, int count, int calls) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    const int own = calls / count + (i < calls % count ? 1 : 0);
    threads.emplace_back([&b = browsers[static_cast<std::size_t>(i)], &wrong, own] {
      for (int n = 0; n < own; ++n) {
        try {
          const HttpReply r = b.call("get_business_plugin");
          if (r.status != 200 || r.body.size() < std::size_t{kPlugins} * 100) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return wrong.load();
}

TEST(MemoryGrowth, ServesResidentMemoryLevelsOffWhateverTheNumberOfBrowsers) {
#ifdef VARDO_SANITIZED
  // The pool is off under the sanitizers, whose own bookkeeping (ASan's
  // quarantine of freed blocks, TSan's shadow and history) grows the
  // resident memory by itself; the bound means nothing there.
  GTEST_SKIP() << "resident memory is the sanitizer's here";
#endif
  const ScratchDir dir;
  const auto panel = dir.path() / "panel";
  std::filesystem::create_directories(panel);
  ServeProcess serve(
      {"serve", "--sandbox", "--port", "0", "--panel", panel.string(), "--log", (dir.path() / "access.log").string()},
      dir.path() / "stderr.txt");
  ASSERT_TRUE(serve.running()) << serve.errors();

  std::vector<LoggedIn> browsers;
  for (int i = 0; i < kMostBrowsers; ++i) {
    browsers.push_back(log_in_browser(serve));
    ASSERT_FALSE(browsers.back().csrf.empty());
    // The first call of a session refreshes the catalogue from the cloud;
    // from then on the session reads the stored one.
    ASSERT_EQ(browsers.back().call("get_business_plugin").status, 200);
  }
  {
    std::ofstream out(panel / "data" / "product_list.pl", std::ios::binary | std::ios::trunc);
    out << dumps(large_catalogue());
    ASSERT_TRUE(out.good());
  }
  // Every worker once, so that what each keeps for itself (a document
  // buffer, texts, a few batches of blocks per size) is there before any
  // measure.
  ASSERT_EQ(read_together(browsers, kMostBrowsers, 2 * kMostBrowsers), 0);

  for (const int count : {2, 4, 16, kMostBrowsers}) {
    SCOPED_TRACE(std::to_string(count) + " browsers");
    EXPECT_EQ(read_together(browsers, count, kWarmUpCalls), 0);
    const long warm_kb = serve.status_kb("VmRSS");
    EXPECT_EQ(read_together(browsers, count, kMoreCalls), 0);
    const long after_kb = serve.status_kb("VmRSS");
    ASSERT_GT(warm_kb, 0);
    // Before the pool's hand-over was bounded, each call added about a
    // catalogue's worth of blocks once three or more browsers read at once.
    EXPECT_LE(after_kb - warm_kb, 8L * 1024) << "warm-up " << warm_kb << " kB, after " << after_kb << " kB";
  }
  serve.stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace vardo::testing
