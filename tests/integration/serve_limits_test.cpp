// `serve` under the limits a machine puts on a process: too little address
// space to start its threads, too little for a large answer, and an
// open-file limit that a burst of connections would fill. It says so, refuses
// what it cannot do, and goes on serving the rest.
//
// serve runs as a child under the limit; the sandbox cloud runs in this
// process, outside it, so that only serve is limited.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "cloud_fixture.hpp"
#include "sanitizers.hpp"
#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

constexpr const char* kPrlimit = "/usr/bin/prlimit";

class ServeLimits : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "needs prlimit (util-linux)";
  }

  // `panelauth serve` against the sandbox, run by prlimit with `limits`
  // (and the environment's `env`, NAME=VALUE).
  std::unique_ptr<ServeProcess> serve(const std::vector<std::string>& limits,
                                      const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = limits;
    args.insert(args.end(), {"--", "/usr/bin/env"});
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(),
                {panelauth_binary(), "serve", "--port", "0", "--panel", panel().string(), "--cloud", cloud().api_root(),
                 "--home", cloud().home(), "--ca-file", cloud().ca_file(), "--log", log_file().string()});
    return std::make_unique<ServeProcess>(args, scratch_.path() / "stderr.txt", kPrlimit);
  }

  std::filesystem::path log_file() const { return scratch_.path() / "access.log"; }

  // Running, and not ended unreaped (a zombie still takes signals).
  static bool alive(const ServeProcess& server) {
    std::ifstream stat("/proc/" + std::to_string(server.pid()) + "/stat");
    std::string pid;
    std::string name;
    char state = 'Z';
    stat >> pid >> name >> state;
    return server.running() && stat && state != 'Z';
  }

  ScratchDir scratch_;
};

// The address space serve's threads need (some forty, 2 MiB of stack each)
// is more than this limit leaves once the program is loaded (about 20 MB).
// The sanitizers reserve terabytes of address space: no such limit fits them.
TEST_F(ServeLimits, AStartWithoutRoomForItsThreadsSaysSoInOneLineAndFails) {
#ifdef VARDO_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  auto server = serve({"--as=50000000"});
  EXPECT_FALSE(server->running()) << "started within 50 MB";
  EXPECT_EQ(server->wait(), 1) << "a signal (terminate) ends it with 128 and more";
  const std::string errors = server->errors();
  EXPECT_TRUE(std::regex_match(errors, std::regex("error: cannot start \\d+ [a-z ]*threads: [^\n]+\n"))) << errors;
  EXPECT_EQ(errors.find("terminate"), std::string::npos) << errors;
}

// Answers of 64 MiB (allowed by VARDO_MAX_ANSWER) while the process may take
// only 100 MiB beyond what it holds: one can be received but not decoded, two
// cannot be received at once, and the page's own small requests go on
// meanwhile. Each large request fails or is refused on its own; serve lives
// and answers the next. With 72 MiB the small requests run out of memory
// too, threads meet it at their first decode, and each is refused (503) or
// answered while serve lives.
TEST_F(ServeLimits, RequestsThatCannotGetMemoryFailAloneAndServeGoesOn) {
#ifdef VARDO_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  for (const rlim_t headroom_mib : {100, 72}) {
    SCOPED_TRACE(std::to_string(headroom_mib) + " MiB");
    auto server = serve({}, {"VARDO_MAX_ANSWER=268435456"});
    ASSERT_TRUE(server->running()) << server->errors();
    const LoggedIn browser = log_in_browser(*server);
    ASSERT_FALSE(browser.csrf.empty());
    ASSERT_EQ(browser.call("get_credits").status, 200);  // warm: libcurl loaded, a connection made

    const long held_kb = server->status_kb("VmSize");
    ASSERT_GT(held_kb, 0);
    const rlimit limit{static_cast<rlim_t>(held_kb) * 1024 + (headroom_mib << 20), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_AS, &limit, nullptr), 0);

    cloud().set_fault(sandbox::Fault::Huge, "v2/user/get_credits");
    // The status of each answer; 0 where the connection closed without one
    // (allowed when not even the refusal could be queued).
    const auto status_of = [](const std::function<HttpReply()>& request) {
      try {
        const HttpReply r = request();
        EXPECT_LT(r.body.size(), std::size_t{1} << 20) << "answered whole within the limit";
        return r.status;
      } catch (const std::runtime_error&) {
        return 0L;
      }
    };
    std::vector<std::future<std::vector<long>>> load;
    load.reserve(9);
    for (int i = 0; i < 6; ++i) {
      load.push_back(std::async(std::launch::async, [&] {
        return std::vector<long>{status_of([&] { return browser.call("get_credits"); })};
      }));
    }
    for (int i = 0; i < 3; ++i) {
      load.push_back(std::async(std::launch::async, [&] {
        std::vector<long> out;
        out.reserve(120);
        for (int n = 0; n < 40; ++n) {
          out.push_back(status_of([&] { return http({"GET", browser.origin + "/app.js", "", {}, "", ""}); }));
          out.push_back(status_of([&] { return browser.get("/api/session"); }));
          out.push_back(status_of([&] { return browser.call("get_ignore_time"); }));
        }
        return out;
      }));
    }
    std::map<long, int> statuses;
    for (auto& f : load) {
      for (const long status : f.get()) ++statuses[status];
    }
    for (const auto& [status, count] : statuses) {
      EXPECT_TRUE(status == 0 || status == 200 || status == 502 || status == 503) << status << " x" << count;
    }
    if (!alive(*server)) FAIL() << "ended with status " << server->wait() << ": " << server->errors();

    cloud().set_fault(sandbox::Fault::None);
    const HttpReply after = browser.call("get_credits");
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_FALSE(after.headers.contains("x-cloud-answer")) << after.body << read_file(log_file());
    EXPECT_EQ(browser.call("get_ignore_time").status, 200);
    EXPECT_EQ(server->stop(), 0) << server->errors();
    EXPECT_EQ(server->errors().find("terminate"), std::string::npos) << server->errors();
  }
}

// With 64 open files allowed, a burst of requests before the first cloud
// request must leave room for libcurl (loaded then) and for the cloud's
// connections and serve's files: every request answered reached the cloud.
TEST_F(ServeLimits, ABurstUnderALowOpenFileLimitLeavesRoomForTheCloud) {
  auto server = serve({"--nofile=64:64"});
  ASSERT_TRUE(server->running()) << server->errors();
  const LoggedIn browser = log_in_browser(*server);
  ASSERT_FALSE(browser.csrf.empty()) << server->errors();

  std::vector<std::future<std::optional<HttpReply>>> burst;
  burst.reserve(48);
  for (int i = 0; i < 48; ++i) {
    burst.push_back(std::async(std::launch::async, [&, i]() -> std::optional<HttpReply> {
      try {
        return browser.call(i % 2 == 0 ? "get_credits" : "get_business_plugin");
      } catch (const std::runtime_error&) {
        return std::nullopt;  // closed to make room for another: the slots' own rule
      }
    }));
  }
  int answered = 0;
  for (auto& f : burst) {
    const auto r = f.get();
    if (!r) continue;
    ++answered;
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_FALSE(r->headers.contains("x-cloud-answer")) << "the cloud was not reached";
  }
  EXPECT_GT(answered, 0);
  const HttpReply after = browser.call("get_credits");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(after.headers.contains("x-cloud-answer")) << "the cloud was not reached";
  EXPECT_EQ(server->stop(), 0) << server->errors();
  const std::string log = read_file(log_file());
  EXPECT_TRUE(std::regex_search(log, std::regex("serving at most \\d+ connections: the process may open 64 files")))
      << log;
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}

}  // namespace
}  // namespace vardo::testing
