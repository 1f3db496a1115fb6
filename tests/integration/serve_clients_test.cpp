// The web front against clients that do not play fair: requests sent so
// slowly that they would hold a connection for ever, floods of them, a cloud
// so slow that requests pile up, and bytes in a request that would garble or
// forge lines of the access log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A `serve --sandbox` of the test's own.
class ServeClients : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{
        "serve", "--sandbox", "--port", "0", "--panel", (dir_.path() / "panel").string(), "--log", log_file().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServeProcess>(args, dir_.path() / "stderr.txt");
    ASSERT_TRUE(server_->running()) << server_->errors();
    const std::string login = server_->printed("login URL");
    origin_ = login.substr(0, login.find("/login"));
    port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
    std::smatch m;
    const std::string out = server_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(control: (\S+), CA file (\S+)\))")));
    control_ = m[1].str();
    ca_ = m[2].str();
  }

  // A request to the in-process sandbox's control path.
  Json sandbox(const std::string& path, const std::string& body) {
    return http({"POST", control_ + path, body, {}, "", ca_}).json();
  }

  std::filesystem::path log_file() const { return dir_.path() / "access.log"; }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // What a browser does first: the login URL, then its session. Returns the
  // cookie and the anti-forgery token, and how long the two took.
  struct Visit {
    std::string cookie;
    std::string csrf;
    double took = 0;
  };
  Visit visit() {
    const auto start = Clock::now();
    Visit v;
    const HttpReply login = http({"GET", server_->printed("login URL"), "", {}, "", ""});
    EXPECT_EQ(login.status, 303);
    if (login.cookies.empty()) {
      ADD_FAILURE() << "no session cookie";
      return v;
    }
    v.cookie = login.cookies[0].substr(0, login.cookies[0].find(';'));
    v.csrf = csrf_of_login(login);
    const HttpReply session = http({"GET", origin_ + "/api/session", "", {"X-CSRF-Token: " + v.csrf}, v.cookie, ""});
    EXPECT_EQ(session.status, 200) << session.body;
    v.took = seconds_since(start);
    return v;
  }

  HttpReply call(const Visit& v, const std::string& operation) {
    return http({"POST", origin_ + "/api/op/" + operation, "", {"X-CSRF-Token: " + v.csrf}, v.cookie, ""});
  }

  ScratchDir dir_;
  std::unique_ptr<ServeProcess> server_;
  std::string origin_;
  std::uint16_t port_ = 0;
  std::string control_;  // the sandbox's control root and CA file
  std::string ca_;
};

// One kind of slow client: what it sends at once, then a little more every
// tick for ever, and when the server must have closed it.
struct SlowKind {
  const char* name;
  std::string opening;
  std::string drip;
  double deadline;  // seconds from connecting
};

struct SlowClient {
  const SlowKind* kind;
  std::unique_ptr<RawClient> socket;
  Clock::time_point opened;
  double closed_after = -1;  // seconds; -1 while open
};

// Every 300 ms (well inside any idle time-out, so only a deadline can end
// them) each open client sends its drip; closes are noted.
void drip_for(std::vector<SlowClient>& clients, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    for (auto& c : clients) {
      if (c.closed_after >= 0) continue;
      if (!c.socket->send(c.kind->drip) || c.socket->closed()) c.closed_after = seconds_since(c.opened);
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
}

std::size_t open_count(const std::vector<SlowClient>& clients) {
  return static_cast<std::size_t>(
      std::count_if(clients.begin(), clients.end(), [](const SlowClient& c) { return c.closed_after < 0; }));
}

TEST_F(ServeClients, SlowRequestsEndAtTheirDeadlineWhileOthersAreServed) {
  start({"--header-timeout", "2", "--body-timeout", "4"});
  const std::string post =
      "POST /api/login HTTP/1.1\r\n" + host_line() + "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::vector<SlowKind> kinds = {
      {"silent after connecting", "", "", 2},
      {"header lines one by one", "GET / HTTP/1.1\r\n" + host_line(), "X-Drip: a\r\n", 2},
      // The body's deadline runs from the last header, sent at once here.
      {"a chunked body chunk by chunk", post + "Transfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n", 4},
      {"a body of stated length byte by byte", post + "Content-Length: 60000\r\n\r\n", "a", 4},
  };
  std::vector<SlowClient> clients;
  for (int i = 0; i < 75; ++i) {
    for (const auto& kind : kinds) {
      SlowClient c{&kind, std::make_unique<RawClient>(port_), Clock::now()};
      c.socket->send(kind.opening);
      clients.push_back(std::move(c));
    }
  }
  drip_for(clients, 0.6);
  ASSERT_EQ(open_count(clients), clients.size()) << "closed before any deadline";

  // 300 slow connections open: a browser is served at once all the same.
  const Visit v = visit();
  EXPECT_LT(v.took, 2.0);
  EXPECT_EQ(call(v, "get_ignore_time").status, 200);

  drip_for(clients, 7);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    double first = 1e9;
    double last = -1;
    for (const auto& c : clients) {
      if (c.kind != &kind) continue;
      ASSERT_GE(c.closed_after, 0) << "still open after " << kind.deadline + 4 << " s";
      first = std::min(first, c.closed_after);
      last = std::max(last, c.closed_after);
    }
    EXPECT_GE(first, kind.deadline - 0.25);
    EXPECT_LE(last, kind.deadline + 2.0);
  }
  EXPECT_LT(visit().took, 2.0);
  ASSERT_EQ(server_->stop(), 0);
  // A request cut off in its body is logged, as timed out.
  const std::string log = read_file(log_file());
  std::size_t timed_out = 0;
  for (auto at = log.find("POST /api/login 408 "); at != std::string::npos;
       at = log.find("POST /api/login 408 ", at + 1))
    ++timed_out;
  EXPECT_EQ(timed_out, 150U) << log.substr(0, 2000);
}

// Every loopback client shares 127.0.0.1, so "one client" is whoever opens
// the most connections: they must not keep the operator's browser out.
TEST_F(ServeClients, AFloodOfSlowConnectionsCannotTakeEverySlot) {
  start({"--max-connections", "64"});  // the default deadlines (10 s) outlast this test
  const SlowKind trickle{"header lines", "GET / HTTP/1.1\r\n" + host_line(), "X-Drip: a\r\n", 10};
  std::vector<SlowClient> clients;
  for (int i = 0; i < 300; ++i) {
    SlowClient c{&trickle, std::make_unique<RawClient>(port_), Clock::now()};
    c.socket->send(trickle.opening);
    clients.push_back(std::move(c));
  }
  drip_for(clients, 1.5);
  const Visit v = visit();
  EXPECT_LT(v.took, 2.0);
  EXPECT_EQ(call(v, "get_ignore_time").status, 200);
  drip_for(clients, 0.6);
  // The slots stay bounded: the longest-waiting requests gave way.
  EXPECT_LE(open_count(clients), 64U);
  EXPECT_GT(open_count(clients), 0U) << "the newest slow connections may stay until their deadline";
  EXPECT_EQ(server_->stop(), 0) << server_->errors();
}

// Operations wait on the cloud on workers of their own: a cloud that takes
// its time with some requests holds up no other.
TEST_F(ServeClients, ASlowCloudAnswerHoldsUpNoOtherRequest) {
  start();
  const Visit v = visit();
  sandbox("slow", "ms=3000");
  sandbox("fault", "mode=slow&suffix=v2/user/get_credits&times=6");
  sandbox("clear", "");
  std::vector<std::future<HttpReply>> slow;
  slow.reserve(6);
  for (int i = 0; i < 6; ++i) slow.push_back(std::async(std::launch::async, [&] { return call(v, "get_credits"); }));
  for (int i = 0; i < 200 && sandbox("requests", "").size() < 6; ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(sandbox("requests", "").size(), 6U) << "the slow requests did not reach the cloud together";

  const auto start_other = Clock::now();
  EXPECT_EQ(call(v, "get_ignore_time").status, 200);
  EXPECT_LT(visit().took + seconds_since(start_other), 2.0);
  for (auto& f : slow) {
    const HttpReply r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(server_->stop(), 0) << server_->errors();
}

// Browsers that gave up on a cloud that never answers (reloads, closed
// tabs) leave their requests behind: more than the cloud's workers, with the
// default 32 of them. An operation that needs no cloud is answered while they
// all wait, and the ones still queued when a worker frees are not sent once
// their browser is gone.
TEST_F(ServeClients, RequestsLeftOnAHungCloudHoldUpNoOtherAndAreNotSentOnceGone) {
  constexpr std::size_t kCloudWorkers = 32;
  constexpr std::size_t kLeft = 64;
  start({"--timeout", "5"});
  const Visit v = visit();
  sandbox("fault", "mode=hang&suffix=v2/user/get_credits");
  sandbox("clear", "");
  const std::string request = "POST /api/op/get_credits HTTP/1.1\r\n" + host_line() + "Cookie: " + v.cookie +
                              "\r\nX-CSRF-Token: " + v.csrf + "\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> left;
  for (std::size_t i = 0; i < kLeft; ++i) {
    left.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(left.back()->send(request));
  }
  for (int i = 0; i < 500 && sandbox("requests", "").size() < kCloudWorkers; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(sandbox("requests", "").size(), kCloudWorkers) << "every cloud worker waits on the cloud";
  left.clear();  // the browsers go

  const auto cloud_lines = [&] {
    const std::string log = read_file(log_file());
    std::size_t n = 0;
    for (auto at = log.find("POST /api/op/get_credits "); at != std::string::npos;
         at = log.find("POST /api/op/get_credits ", at + 1))
      ++n;
    return n;
  };
  const HttpReply local = call(v, "get_ignore_time");
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(visit().csrf.empty(), false);
  // Answered while every request on the cloud was still waiting for it.
  EXPECT_EQ(cloud_lines(), 0U) << read_file(log_file());
  EXPECT_EQ(sandbox("requests", "").size(), kCloudWorkers);

  // Each waits out its time-out; then the queued ones are dropped unsent.
  for (int i = 0; i < 600 && cloud_lines() < kLeft; ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(cloud_lines(), kLeft) << read_file(log_file());
  EXPECT_EQ(sandbox("requests", "").size(), kCloudWorkers) << "a request whose browser had gone was sent";
  const std::string log = read_file(log_file());
  std::size_t dropped = 0;
  for (auto at = log.find("POST /api/op/get_credits 0 "); at != std::string::npos;
       at = log.find("POST /api/op/get_credits 0 ", at + 1))
    ++dropped;
  // Logged as any request its client left: with no status (those sent too,
  // when their connection is seen closed before their answer goes out).
  EXPECT_GE(dropped, kLeft - kCloudWorkers) << log;
  sandbox("fault", "mode=none");
  EXPECT_EQ(server_->stop(), 0) << server_->errors();
}

// A head that a proxy in front could frame or route otherwise than serve
// does: each is answered 400 and its connection closed, so the request hidden
// in its body is never answered. A plain pipelined pair is still answered twice.
TEST_F(ServeClients, RequestsWhoseHeadReadsTwoWaysAreRefusedAndTheirConnectionClosed) {
  start();
  const std::string host = host_line();
  const std::string origin = "Origin: " + origin_ + "\r\n";
  const std::string hidden = "GET /api/session HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const std::string chunked_end = "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"Content-Length, then Transfer-Encoding", "POST /api/op/get_credits HTTP/1.1\r\n" + host + origin +
                                                     "Content-Length: " + std::to_string(chunked_end.size()) +
                                                     "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_end + hidden},
      {"Transfer-Encoding, then Content-Length",
       "POST /api/op/get_credits HTTP/1.1\r\n" + host + origin + "Transfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(chunked_end.size() + hidden.size()) + "\r\n\r\n" + chunked_end + hidden},
      {"two different Content-Length values",
       "POST /api/op/get_credits HTTP/1.1\r\n" + host + origin +
           "Content-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
      {"a space before the colon of Transfer-Encoding",
       "POST /api/op/get_credits HTTP/1.1\r\n" + host + origin + "Transfer-Encoding : chunked\r\nContent-Length: " +
           std::to_string(chunked_end.size()) + "\r\n\r\n" + chunked_end + hidden},
      {"an encoding other than chunked", "POST /api/op/get_credits HTTP/1.1\r\n" + host + origin +
                                             "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_end + hidden},
      {"a second Host after ours", "GET / HTTP/1.1\r\n" + host + "Host: attacker.example\r\n\r\n" + hidden},
      {"a second Origin after ours", "POST /api/op/get_credits HTTP/1.1\r\n" + host + origin +
                                         "Origin: http://attacker.example\r\nContent-Length: 0\r\n\r\n" + hidden},
  };
  const auto answers = [](const std::string& received) {
    std::size_t n = 0;
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1))
      ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    EXPECT_TRUE(client.closed(milliseconds(10000))) << "the connection stayed open";
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400")) << client.received();
    EXPECT_EQ(answers(client.received()), 1U) << client.received();
  }
  RawClient plain(port_);
  ASSERT_TRUE(plain.send("GET /api/session HTTP/1.1\r\n" + host + "\r\n" + hidden));
  EXPECT_TRUE(plain.closed(milliseconds(10000)));
  EXPECT_EQ(answers(plain.received()), 2U) << plain.received();
  EXPECT_EQ(plain.received().find("HTTP/1.1 400"), std::string::npos) << plain.received();
  EXPECT_EQ(server_->stop(), 0);
}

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
      {"tab and DEL in the method",
       "G\t\x7f"
       "ET / HTTP/1.1\r\n" +
           end,
       "G\\x09\\x7fET /index.html"},
      {"a title sequence in the path", "GET /\x1b]0;owned\x07 HTTP/1.1\r\n" + end, "GET (unknown)"},
      {"escaped line breaks in the path", "GET /login%0d%0a2099-01-01T00:00:00Z%20GET%20/%20200 HTTP/1.1\r\n" + end,
       "GET (unknown)"},
      {"control bytes in headers", "GET / HTTP/1.1\r\nX-Note: \x1b[31mred\x07\r\nOrigin: \x1b]0;x\x07\r\n" + end,
       nullptr},
      {"control bytes in the Host header", "GET / HTTP/1.1\r\nHost: \x1b[1mhost\r\nConnection: close\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    EXPECT_TRUE(client.closed(milliseconds(5000))) << "no answer";
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 ")) << client.received();
  }
  ASSERT_EQ(server_->stop(), 0);

  const std::string log = read_file(log_file());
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
