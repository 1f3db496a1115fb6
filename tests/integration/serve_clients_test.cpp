// The web front against clients that do not play fair: bytes in a request
// that would garble or forge lines of the access log.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>

#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

using std::chrono::milliseconds;

// A `serve --sandbox` of the test's own.
class ServeClients : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"serve",   "--sandbox", "--port", "0", "--panel", (dir_.path() / "panel").string(),
                                  "--log", log_file().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServeProcess>(args, dir_.path() / "stderr.txt");
    ASSERT_TRUE(server_->running()) << server_->errors();
    const std::string login = server_->printed("login URL");
    origin_ = login.substr(0, login.find("/login"));
    port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
  }

  std::filesystem::path log_file() const { return dir_.path() / "access.log"; }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  ScratchDir dir_;
  std::unique_ptr<ServeProcess> server_;
  std::string origin_;
  std::uint16_t port_ = 0;
};

// Method, path and headers come from the client as raw bytes; the log shows
// them escaped, one line per request.
TEST_F(ServeClients, HostileBytesInARequestReachTheLogOnlyEscaped) {
  start();
  const std::string end = host_line() + "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* logged;  // how the line shows it, or nothing when only its cleanness is checked
  };
  const std::vector<Case> cases = {
      {"ESC in the method", "GE\x1bT / HTTP/1.1\r\n" + end, "GE\\x1bT /index.html"},
      {"CR in the method", "G\rET / HTTP/1.1\r\n" + end, "G\\x0dET /index.html"},
      {"a terminal sequence before the method", "\x1b[2J\x1b[HPOST /api/op/get_credits HTTP/1.1\r\n" + end,
       "\\x1b[2J\\x1b[HPOST /api/op/get_credits"},
      {"tab and DEL in the method", "G\t\x7f" "ET / HTTP/1.1\r\n" + end, "G\\x09\\x7fET /index.html"},
      {"a title sequence in the path", "GET /\x1b]0;owned\x07 HTTP/1.1\r\n" + end, "GET (unknown)"},
      {"escaped line breaks in the path", "GET /login%0d%0a2099-01-01T00:00:00Z%20GET%20/%20200 HTTP/1.1\r\n" + end,
       "GET (unknown)"},
      {"control bytes in headers", "GET / HTTP/1.1\r\nX-Note: \x1b[31mred\x07\r\nOrigin: \x1b]0;x\x07\r\n" + end,
       nullptr},
      {"control bytes in the Host header", "GET / HTTP/1.1\r\nHost: \x1b[1mhost\r\nConnection: close\r\n\r\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    EXPECT_TRUE(client.closed(milliseconds(5000))) << "no answer";
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 ")) << client.received();
  }
  ASSERT_EQ(server_->stop(), 0);

  const std::string log = slurp(log_file());
  std::size_t lines = 0;
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [^\n]*$)");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << "a line not of the log's own making: " << line;
    for (const char ch : line) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "raw byte " << int{byte} << " in: " << line;
    }
  }
  // The start and stop notes, and one line per request.
  EXPECT_EQ(lines, cases.size() + 3) << log;
  for (const auto& c : cases) {
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << " in\n" << log;
    }
  }
}

}  // namespace
}  // namespace vardo::testing
