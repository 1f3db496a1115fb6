// `panelauth demo --cloud`: the demo against a sandbox cloud that runs
// elsewhere (as the Windows build always runs it), and its refusal of
// anything that is not a sandbox before a single order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "command_runner.hpp"
#include "redis_fixture.hpp"
#include "sandbox/panel.hpp"
#include "sandbox/sandbox.hpp"

namespace vardo {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::run_command;
using testing::run_process;
using testing::ScratchDir;

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class DemoAtAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::Options options;
    options.pay_after_polls = 0;  // it pays only when told, so the demo must tell it
    cloud_ = std::make_unique<sandbox::Sandbox>(options);
    cloud_->start();
    fs::create_directories(panel() / "data");
    sandbox::log_in_panel(*cloud_, panel());
  }

  fs::path panel() const { return dir_.path() / "panel"; }
  std::string address(const std::string& api_root) const {
    return "--cloud '" + api_root + "' --ca-file '" + cloud_->ca_file() + "' --panel '" + panel().string() + "'";
  }

  ScratchDir dir_;
  std::unique_ptr<sandbox::Sandbox> cloud_;
};

TEST_F(DemoAtAddress, BuysFromTheSandboxAtTheAddressAndPaysThroughItsControlPath) {
  const std::string record = testing::read_file(panel() / "data" / "userInfo.json");
  const Outcome r = run_command(dir_, "demo --lang en --plugin db_backup --pay-after 2 " + address(cloud_->api_root()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(the sandbox at this address)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the sandbox marks the order paid"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  \* db_backup .*just bought)"))) << r.out;

  const Json state = cloud_->state();
  ASSERT_EQ(state.at("orders").size(), 1U) << state.dump();
  EXPECT_EQ(state["orders"][0].at("paid"), true);
  // The given panel only lent its account: nothing written beside it.
  EXPECT_EQ(testing::read_file(panel() / "data" / "userInfo.json"), record);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(panel() / "data")) ++files;
  EXPECT_EQ(files, 1U) << "the demo keeps its caches in a panel of its own";
}

// What the demo refuses, each before any order reaches a cloud.
TEST_F(DemoAtAddress, RefusesWhatItCannotBuyFromSafely) {
  // A TLS server that is not the sandbox: Python's file server, which
  // answers a POST with a page of its own.
  int status = -1;
  run_process("command -v openssl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1", &status);
  const bool have_stranger = status == 0;
  const fs::path key = dir_.path() / "stranger.key", cert = dir_.path() / "stranger.pem";
  const fs::path pid_file = dir_.path() / "stranger.pid";
  std::string stranger;
  if (have_stranger) {
    run_process(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1",
        &status);
    const std::string port = std::to_string(testing::free_port());
    const std::string server =
        "import http.server, ssl\n"
        "s = http.server.HTTPServer(('127.0.0.1', " +
        port +
        "), http.server.SimpleHTTPRequestHandler)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain('" +
        cert.string() + "', '" + key.string() +
        "')\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "s.serve_forever()\n";
    testing::write_file(dir_.path() / "stranger.py", server);
    run_process("cd '" + dir_.path().string() +
                    "' && (timeout 120 python3 stranger.py >/dev/null 2>&1 </dev/null & echo $! >'" +
                    pid_file.string() + "')",
                &status);
    stranger = "https://127.0.0.1:" + port + "/api/";
    for (int i = 0; i < 100 && !accepts(std::stoi(port)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  struct Case {
    const char* what;
    std::string words;
    int status;
    const char* says;
  };
  const std::string empty_panel = (dir_.path() / "empty").string();
  fs::create_directories(empty_panel);
  std::vector<Case> cases = {
      {"a panel without the demo account",
       "--cloud '" + cloud_->api_root() + "' --ca-file '" + cloud_->ca_file() + "' --panel '" + empty_panel + "'", 1,
       "no demo account in"},
      {"a clear-text address", "--cloud 'http://127.0.0.1:1/api/' --panel '" + panel().string() + "'", 2, "https"},
      {"a panel without an address", "--panel '" + panel().string() + "'", 2, "--cloud"},
      {"nothing listening", address("https://127.0.0.1:" + std::to_string(testing::free_port()) + "/api/"), 1,
       "does not answer"},
  };
  if (have_stranger) {
    cases.push_back({"a server that is not the sandbox",
                     "--cloud '" + stranger + "' --ca-file '" + cert.string() + "' --panel '" + panel().string() + "'",
                     1, "is not the sandbox cloud"});
  }
  for (const Case& c : cases) {
    const Outcome r = run_command(dir_, "demo --lang en " + c.words);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.find("get_buy_code"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(cloud_->state().at("orders").empty()) << "no order reached the sandbox";
  if (have_stranger) {
    run_process("kill $(cat '" + pid_file.string() + "') 2>/dev/null", &status);
  } else {
    GTEST_SKIP() << "without openssl and python3 the case of a server that is not the sandbox is left out";
  }
}

}  // namespace
}  // namespace vardo
