// A name server that never answers must cost a request its time-out, not the
// resolver's (20 s here), in `call`, in `doctor` and in every `serve` thread,
// and `serve` must not pile up threads stuck in lookups.
//
// The world is made real in namespaces of the test's own (root, as in CI): a
// network namespace with loopback only, a UDP socket on 127.0.0.53:53 that
// takes queries and never answers, and a resolv.conf naming it, bind-mounted
// in a mount namespace. The outer test builds that world and runs this same
// binary inside it, where the StuckResolverInside tests do the work.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "command_runner.hpp"
#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInside = "VARDO_TEST_STUCK_RESOLVER";
constexpr const char* kName = "cloud.stuck.example";
// The time-outs given to the command, and what "within its time-out" allows:
// the call's own deadline plus a small margin, far below the resolver's 20 s.
constexpr const char* kTimeouts = " --timeout 3 --connect-timeout 2";
constexpr auto kBound = std::chrono::milliseconds(4500);

bool inside() { return std::getenv(kInside) != nullptr; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(StuckResolver, EveryExchangeEndsByItsTimeOut) {
  if (inside()) GTEST_SKIP() << "the world is built by the outer test";
  int status = -1;
  run_process("unshare -n -m --propagation private true 2>/dev/null", &status);
  if (::geteuid() != 0 || status != 0) GTEST_SKIP() << "needs root and network and mount namespaces";

  ScratchDir dir;
  const auto resolv = dir.path() / "resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.53\noptions timeout:20 attempts:1\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string inner = "ip link set lo up && mount --bind " + quoted(resolv.string()) + " /etc/resolv.conf && " +
                            kInside + "=1 exec " + quoted(self) +
                            " --gtest_brief=1 --gtest_filter='StuckResolverInside.*'";
  const auto log = dir.path() / "inside.txt";
  run_process("unshare -n -m --propagation private sh -c " + quoted(inner) + " >" + quoted(log.string()) + " 2>&1",
              &status);
  const std::string text = read_file(log);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("PASSED"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

// Takes the queries and never answers (a closed port would answer at once).
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(0x7F000035);  // 127.0.0.53
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class StuckResolverInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs inside the namespaces made by StuckResolver";
    ASSERT_TRUE(server_.bound());
    std::filesystem::create_directories(panel() / "data");
    std::ofstream(panel() / "data" / "userInfo.json")
        << R"({"uid": 1001, "username": "admin", "access_key": "k3y-that-stays-out-of-every-text-0001"})";
  }
  std::filesystem::path panel() const { return dir_.path() / "panel"; }
  std::string places() const {
    return " --panel " + quoted(panel().string()) + " --cloud https://" + kName + "/api/ --home https://" + kName +
           kTimeouts;
  }

  SilentNameServer server_;
  ScratchDir dir_;
};

TEST_F(StuckResolverInside, CallAndDoctorEndWithinTheirTimeOut) {
  struct Case {
    std::string command;
    std::string says;  // in what the command prints
  };
  const std::vector<Case> cases{
      {"call get_credits", "null"},  // this road reports nothing: its result is null
      {"call get_business_plugin", "did not finish in time"},
      {"doctor", "did not finish in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    int status = -1;
    const auto start = Clock::now();
    const std::string out =
        run_process(std::string(PANELAUTH_BIN) + " " + c.command + places() + " 2>&1 </dev/null", &status);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kBound) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("k3y-that"), std::string::npos) << out;
  }
}

TEST_F(StuckResolverInside, ServeAnswersEveryRequestInTimeAndHoldsNoStuckThreads) {
  const auto log = dir_.path() / "serve.log";
  std::vector<std::string> args{"serve",
                                "--port",
                                "0",
                                "--log",
                                log.string(),
                                "--panel",
                                panel().string(),
                                "--cloud",
                                std::string("https://") + kName + "/api/",
                                "--home",
                                std::string("https://") + kName,
                                "--timeout",
                                "3",
                                "--connect-timeout",
                                "2"};
  ServeProcess server(args, dir_.path() / "stderr.txt");
  ASSERT_TRUE(server.running()) << server.errors();
  const LoggedIn browser = log_in_browser(server);
  ASSERT_FALSE(browser.csrf.empty());

  const auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  const int before = threads();

  // Two waves of browsers: the second comes while the first wave's lookup is
  // still stuck in the resolver.
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave);
    constexpr int kRequests = 24;
    std::atomic<int> answered{0};
    std::atomic<long long> slowest_ms{0};
    std::vector<std::thread> browsers;
    for (int i = 0; i < kRequests; ++i) {
      browsers.emplace_back([&, i] {
        const auto start = Clock::now();
        const HttpReply r = browser.call(i % 2 == 0 ? "get_credits" : "get_business_plugin");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (r.status != 0) ++answered;
        long long seen = slowest_ms.load();
        while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
        }
      });
    }
    for (auto& b : browsers) b.join();
    EXPECT_EQ(answered.load(), kRequests);
    EXPECT_LT(slowest_ms.load(), kBound.count());
    // While the lookup stays stuck, later requests do not wait for it again.
    if (wave == 1) {
      EXPECT_LT(slowest_ms.load(), 1500);
    }
    // One lookup per name is left waiting in the resolver, not one per
    // request (a connection's thread may take a moment to end).
    int now = threads();
    for (int i = 0; i < 40 && now > before + 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = threads();
    }
    EXPECT_LE(now, before + 3) << "threads before: " << before;
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(read_file(log).find("did not finish in time"), std::string::npos) << read_file(log);
}

}  // namespace
}  // namespace vardo::testing
