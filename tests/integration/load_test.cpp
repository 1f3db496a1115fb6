// Many browsers at once through one native host: eight threads, each its own
// session, one process cache, a mix of store operations against the sandbox
// cloud. Every call must get its answer, no session entry may cross from one
// browser to another, and the process must not grow with the number of calls.
// scripts/tsan.sh runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "cloud_fixture.hpp"
#include "sanitizers.hpp"

namespace vardo {
namespace {

using Params = std::map<std::string, std::string>;

constexpr int kThreads = 8;
constexpr int kWarmUpCalls = 28;

// Calls per thread; VARDO_LOAD_CALLS lowers it where every call is slow.
int calls_per_thread() {
  if (const char* text = std::getenv("VARDO_LOAD_CALLS")) {
    if (auto n = parse_integer(text); n && to_int64(*n) > 0) return static_cast<int>(*to_int64(*n));
  }
  return 200;
}

// Resident memory of this process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

const Json kConnectFailed = {{"status", false}, {"msg", "连接服务器失败!"}};

bool status_true(const Json& answer) {
  return answer.is_object() && answer.contains("status") && equals_true(answer.at("status"));
}

// One browser: its session, the order it is paying for, and what went wrong.
struct Browser {
  int number = 0;
  native::MemorySession session;
  std::string paying;  // the order being polled until paid
  std::vector<std::string> failures;
  int paid = 0;
};

class Load : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    catalogue_ = call("get_business_plugin", {Get::none()});
    ASSERT_TRUE(catalogue_.is_array());
    ASSERT_GE(catalogue_.size(), 7U);
  }

  // The i-th call of a browser: the store's operations in turn.
  void one_call(Browser& b, int i) {
    const std::string pid = catalogue_.at(static_cast<std::size_t>(b.number + i) % catalogue_.size()).at("id").dump();
    Host host = native_host().host(&b.session);
    const auto run = [&](const char* operation, Params params, const std::function<bool(const Json&)>& good) {
      try {
        Json answer = vardo::call(host, operation, {Get(std::move(params))});
        if (!good(answer)) b.failures.push_back(std::string(operation) + ": " + answer.dump().substr(0, 200));
        return answer;
      } catch (const std::exception& e) {
        b.failures.push_back(std::string(operation) + " raised: " + e.what());
      }
      return Json();
    };
    switch (i % 7) {
      case 0: run("get_business_plugin", {}, [&](const Json& a) { return a == catalogue_; }); break;
      case 1: run("get_plugin_price", {{"pid", pid}}, status_true); break;
      case 2: {
        Json order = run("get_buy_code", {{"pid", pid}, {"cycle", "1"}}, status_true);
        if (b.paying.empty() && order.contains("oid")) b.paying = order.at("oid").get<std::string>();
        break;
      }
      case 3: {
        if (b.paying.empty()) break;
        Json answer = run("check_pay_status", {{"id", b.paying}},
                          [](const Json& a) { return a.is_object() && a.contains("status") && a != kConnectFailed; });
        if (status_true(answer)) {
          b.paying.clear();
          ++b.paid;
        }
        break;
      }
      case 4: run("get_coupon_list", {}, [](const Json& a) { return a.is_array(); }); break;
      case 5: run("get_credits", {}, status_true); break;
      case 6: run("get_suite_list", {}, [](const Json& a) { return a.is_array() && !a.empty(); }); break;
    }
    // Only this browser's own marks, and the module's flags, are in its session.
    const Json entries = b.session.snapshot();
    for (const auto& [key, value] : entries.items()) {
      const bool own = key == "browser" ? value == b.number : key == "browser_" + std::to_string(b.number);
      const bool module_flag = key == "get_product_list" || key == "get_product_bay" || key == "updateInfo";
      if (!own && !module_flag)
        b.failures.push_back("session of browser " + std::to_string(b.number) + " holds " + key + "=" + value.dump());
    }
  }

  void run_browsers(std::vector<Browser>& browsers, int calls) {
    std::vector<std::thread> threads;
    for (Browser& b : browsers)
      threads.emplace_back([&, calls] {
        for (int i = 0; i < calls; ++i) one_call(b, i);
      });
    for (auto& t : threads) t.join();
  }

  Json catalogue_;
};

TEST_F(Load, EightBrowsersGetEveryAnswerKeepTheirOwnSessionsAndMemoryStaysFlat) {
  std::vector<Browser> browsers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    browsers[t].number = t;
    browsers[t].session.set("browser", t);
    browsers[t].session.set("browser_" + std::to_string(t), true);
  }
  cache_.set("_buy_code_id", "shared-entry");  // the one cache that all browsers share

  run_browsers(browsers, kWarmUpCalls);
  const std::size_t warm = resident_bytes();
  const int calls = calls_per_thread();
  run_browsers(browsers, calls);
  const std::size_t end = resident_bytes();

  int paid = 0;
  for (const Browser& b : browsers) {
    SCOPED_TRACE("browser " + std::to_string(b.number));
    EXPECT_TRUE(b.failures.empty()) << b.failures.size() << " failed calls, first: " << b.failures.front();
    paid += b.paid;
  }
  EXPECT_GT(paid, 0) << "no payment completed, so the refresh after payment never ran";
  EXPECT_EQ(output(), "") << "a request failed";
  EXPECT_GE(cloud().requests().size(), static_cast<std::size_t>(kThreads * calls * 6 / 7));

  const double growth = mib(end) - mib(warm);
  std::cout << "[ resident ] after warm-up " << mib(warm) << " MiB, after " << kThreads * calls << " calls " << mib(end)
            << " MiB (" << growth << " MiB)\n";
  RecordProperty("rss_warm_kib", static_cast<int>(warm / 1024));
  RecordProperty("rss_end_kib", static_cast<int>(end / 1024));
#ifndef VARDO_SANITIZED
  // Generous: the sandbox in this process keeps its last requests and orders (a few MiB at most).
  EXPECT_LT(growth, 32.0) << "resident memory grew with the number of calls";
#endif
}

}  // namespace
}  // namespace vardo
