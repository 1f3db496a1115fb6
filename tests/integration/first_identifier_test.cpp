// A fresh installation's first calls made at once (the store page's first
// load makes six): whichever stores its identifier first, every call uses
// that one, in the cloud's requests, in sid.pl and in the account record,
// whether the calls are threads of one process or processes of their own.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "command_runner.hpp"

namespace vardo {
namespace {

using testing::read_file;

class FirstIdentifier : public testing::CloudTest {
 protected:
  std::string stored() const { return read_file(panel() / "data" / "sid.pl"); }

  // The cloud received `requests` requests, all with the identifier that
  // sid.pl and the account record hold.
  void expect_one_identifier_sent(std::size_t requests) {
    const std::string id = stored();
    EXPECT_EQ(id.size(), 64U) << id;
    std::multiset<std::string> sent;
    for (const auto& r : cloud().requests()) sent.insert(r.field("serverid").value_or("(none)"));
    EXPECT_EQ(sent.size(), requests);
    EXPECT_EQ(sent.count(id), requests) << "identifiers sent: "
                                        << std::set<std::string>(sent.begin(), sent.end()).size();
    EXPECT_EQ(loads(read_file(user_file())).value("serverid", Json()), id);
  }
};

// Even threads send to the cloud (the record takes the identifier), odd ones
// ask for the identifier alone.
TEST_F(FirstIdentifier, ThreadsOfOneProcessShareTheFirstStored) {
  constexpr int kThreads = 16;
  native::NativeHost& shared = native_host();
  std::latch start(kThreads);
  std::vector<Json> answers(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Host host = shared.host();
      start.arrive_and_wait();
      answers[t] = t % 2 == 0 ? vardo::call(host, "send_cloud", {Json("get_product_list"), Json::object()})
                              : panelAuth(host).get_serverid();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < kThreads; t += 2) {
    EXPECT_EQ(answers[t], stored()) << "thread " << t;
  }
  expect_one_identifier_sent(kThreads / 2);
  EXPECT_EQ(output(), "") << "no call failed";
}

TEST_F(FirstIdentifier, ProcessesShareTheFirstStored) {
  constexpr int kProcesses = 12;
  std::latch start(kProcesses);
  std::vector<testing::Outcome> outcomes(kProcesses);
  std::vector<std::thread> threads;
  threads.reserve(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([&, p] {
      const std::string words = p % 2 == 0 ? "send_cloud get_product_list" : "get_serverid";
      const auto err = panel() / ("stderr." + std::to_string(p) + ".txt");
      const std::string line = std::string(testing::kCleanEnv) + PANELAUTH_BIN + " call " + words + " --panel '" +
                               panel().string() + "' --cloud '" + cloud().api_root() + "' --home '" + cloud().home() +
                               "' --ca-file '" + cloud().ca_file() + "' 2>'" + err.string() + "' </dev/null";
      start.arrive_and_wait();
      outcomes[p].out = testing::run_process(line, &outcomes[p].status);
      outcomes[p].err = read_file(err);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(outcomes[p].status, 0) << outcomes[p].err;
    if (p % 2 == 1) {
      EXPECT_EQ(outcomes[p].result(), stored()) << "process " << p;
    }
  }
  expect_one_identifier_sent(kProcesses / 2);
}

}  // namespace
}  // namespace vardo
