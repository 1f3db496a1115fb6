// The native HTTP client against a plain-HTTP server on 127.0.0.1 that this
// test scripts request by request: failures become HttpError, the answer of
// any status is returned, connections are kept alive, and a request that may
// have reached the server is never sent a second time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/public.hpp"
#include "hosts/common/http_client.hpp"

namespace {

using vardo::HttpError;
using vardo::Json;
using vardo::native::HttpClient;
using vardo::native::Settings;

struct Request {
  int index = 0;  // order of arrival over all connections, from 0
  std::string head;
  std::string body;
};

struct Reply {
  // What serve() does once the bytes are out: read the next request, close in the ordinary way,
  // drop the connection with a reset, or stay silent until the client leaves.
  enum class Then { keep_alive, close, reset, hang };
  std::string bytes;  // raw HTTP answer; empty sends nothing
  Then then = Then::keep_alive;
};

Reply answer(const std::string& body, int status = 200) {
  // The length counts bytes, not characters, which is what size() gives for UTF-8 text. The
  // connection stays open, since no Connection header is sent and the then member keeps its
  // default.
  return {"HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// One thread per connection; every wait is bounded so that a broken client
// cannot hang the test, and stop() ends everything.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<Reply(const Request&)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still zero, so the kernel picks a free port and getsockname() tells which.
    // Listening begins before the constructor returns, so a client may connect at once.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() { stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/path"; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Waits (bounded) until the server has closed `count` connections.
  bool wait_closed(int count) const {
    for (int i = 0; i < 200 && closed_ < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return closed_ >= count;
  }
  std::vector<Request> received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }
  void stop() {
    // Some tests call this before reading final counts and the destructor calls it again; only the
    // first call does the work.
    if (stopping_.exchange(true)) return;
    // The acceptor goes first: once it has ended, no further worker can be added to the list being
    // joined.
    acceptor_.join();
    ::close(listener_);
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& t : workers_) t.join();
  }

 private:
  bool readable(int fd) const {
    // Waits in 50 ms slices so that stopping_ is noticed quickly; 200 of them make the limit of
    // ten seconds. A hang-up also counts as readable, and the recv() that follows reports it.
    for (int waited = 0; waited < 10'000 && !stopping_; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> guard(lock_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request; false when the client closed or went quiet.
  bool read_request(int fd, std::string& pending, Request& r) {
    std::size_t end;
    // pending may already hold the start, or all, of the next request from an earlier read, so it
    // is searched before anything is received.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, pending)) return false;
    }
    r.head = pending.substr(0, end);
    // Header names ignore case, so the search runs on a lower-case copy while r.head keeps what
    // the client sent for the tests to check.
    std::string lower = r.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    // 15 is the length of the searched name with its colon; stoul() skips the blank and stops at
    // the line end, so content-length: 40 gives 40. Without the header the body counts as empty.
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    while (pending.size() < end + 4 + length) {
      if (!fill(fd, pending)) return false;
    }
    r.body = pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return true;
  }

  bool fill(int fd, std::string& pending) {
    if (!readable(fd)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string pending;
    Request r;
    while (!stopping_ && read_request(fd, pending, r)) {
      r.index = requests_++;
      {
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in received(). The lock ends before the script runs, so scripts on different connections
        // can overlap.
        std::lock_guard<std::mutex> guard(lock_);
        received_.push_back(r);
      }
      Reply reply = script_(r);
      // MSG_NOSIGNAL turns a vanished client into an error result, where the default would be a
      // SIGPIPE that ends the test process.
      if (!reply.bytes.empty()) (void)!::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.then == Reply::Then::hang) {
        // Incoming bytes are only drained; the loop ends when the client closes, goes quiet for
        // too long or the server stops.
        while (!stopping_ && fill(fd, pending)) {
        }
        break;
      }
      if (reply.then == Reply::Then::reset) {
        // Lingering for zero seconds makes close() send a reset in place of the normal shutdown.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      if (reply.then == Reply::Then::close) break;
    }
    ::close(fd);
    // Counted after close(), so wait_closed() sees only sockets that this side has really closed.
    ++closed_;
  }

  std::function<Reply(const Request&)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Atomic because the test thread reads these counts while workers change them.
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::thread acceptor_;
  // Guards workers_ and received_.
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<Request> received_;
};

Json secret_fields() {
  Json f = Json::object();
  f["uid"] = 7;
  // Searched for in error messages later; the blank in the name field below shows form encoding at
  // work.
  f["access_key"] = "SECRET-KEY-123";
  f["name"] = "a b";
  return f;
}

// The loopback server speaks plain HTTP, which only tests may allow.
Settings quick_settings() {
  Settings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.timeout = std::chrono::milliseconds(5000);
  s.allow_plain_http = true;
  return s;
}

// The key never travels in clear text: a plain http:// URL is refused before
// a connection is made, and the fronts refuse such roots at start.
TEST(NativeHttp, PlainHttpIsRefusedBeforeAnythingIsSent) {
  LoopbackServer server([](const Request&) { return answer("{}"); });
  Settings s = quick_settings();
  s.allow_plain_http = false;
  HttpClient client(s);
  // The server does accept connections, so a count of zero below means the client refused by
  // itself.
  EXPECT_THROW(client.post(server.url(), secret_fields()), vardo::HttpError);
  EXPECT_EQ(server.connections(), 0);

  s.cloud_api = "http://cloud.example/api/";
  EXPECT_THROW(s.require_https(), std::invalid_argument);
  s.cloud_api = "https://cloud.example/api/";
  // With cloud_api now correct, home alone must be refused; its scheme in capitals shows that the
  // check ignores case.
  s.home = "HTTP://www.example";
  EXPECT_THROW(s.require_https(), std::invalid_argument);
  s.home = "https://www.example";
  EXPECT_NO_THROW(s.require_https());
}

TEST(NativeHttp, PostsTheFormAndReturnsTheBodyOfAnyStatus) {
  LoopbackServer server([](const Request& r) {
    return r.index == 0 ? answer(R"({"status": true})") : answer(R"({"msg": "内部错误"})", 500);
  });
  HttpClient client(quick_settings());

  EXPECT_EQ(client.post(server.url(), secret_fields()), R"({"status": true})");
  EXPECT_EQ(client.post(server.url(), secret_fields()), R"({"msg": "内部错误"})");

  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "uid=7&access_key=SECRET-KEY-123&name=a+b");
  EXPECT_EQ(got[0].head.rfind("POST /api/path HTTP/1.1\r\n", 0), 0u) << got[0].head;
  EXPECT_NE(got[0].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_EQ(got[0].head.find("Expect:"), std::string::npos) << "no 100-continue round trip";
}

// The user agent and the accepted encodings are sent once each, and an
// answer compressed in one of them comes back decoded.
TEST(NativeHttp, CompressedAnswerIsDecoded) {
  // gzip of {"status": true, "msg": "packed"}
  static constexpr unsigned char kPacked[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x2a, 0x2e, 0x49, 0x2c, 0x29,
      0x2d, 0x56, 0xb2, 0x52, 0x28, 0x29, 0x2a, 0x4d, 0xd5, 0x51, 0x50, 0xca, 0x2d, 0x4e, 0x07, 0x72, 0x94,
      0x0a, 0x12, 0x93, 0xb3, 0x53, 0x53, 0x94, 0x6a, 0x01, 0xe1, 0x7e, 0x35, 0x4b, 0x21, 0x00, 0x00, 0x00};
  const std::string packed(reinterpret_cast<const char*>(kPacked), sizeof kPacked);
  LoopbackServer server([&](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                 std::to_string(packed.size()) + "\r\n\r\n" + packed};
  });
  HttpClient client(quick_settings());
  EXPECT_EQ(client.post(server.url(), secret_fields()), R"({"status": true, "msg": "packed"})");
  EXPECT_EQ(client.post(server.url(), secret_fields()), R"({"status": true, "msg": "packed"})") << "reused handle";

  const auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  for (const Request& r : got) {
    const auto count = [&r](const std::string& what) {
      std::size_t n = 0;
      for (auto at = r.head.find(what); at != std::string::npos; at = r.head.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("\r\nUser-Agent: panelauth/"), 1u) << r.head;
    EXPECT_EQ(count("\r\nAccept-Encoding: "), 1u) << r.head;
    EXPECT_EQ(count("\r\nContent-Type: application/x-www-form-urlencoded"), 1u) << r.head;
    EXPECT_NE(r.head.find("gzip"), std::string::npos) << r.head;
  }
}

// A URL curl refuses fails the call without a request: not even to the URL
// the reused handle held before.
TEST(NativeHttp, RefusedUrlSendsNothing) {
  LoopbackServer server([](const Request&) { return answer("{}"); });
  HttpClient client(quick_settings());
  ASSERT_EQ(client.post(server.url(), secret_fields()), "{}");
  const std::string too_long = server.url() + "?" + std::string(std::size_t{9} << 20, 'x');
  EXPECT_THROW(client.post(too_long, secret_fields()), vardo::HttpError);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(client.post(server.url(), secret_fields()), "{}") << "the handle still serves";
  EXPECT_EQ(server.requests(), 2);
}

// The proxy follows the environment from one call to the next on the same
// pooled handle: none set, one set, none again.
TEST(NativeHttp, ProxyVariablesAreFollowedBetweenCalls) {
  LoopbackServer target([](const Request&) { return answer(R"({"via": "direct"})"); });
  LoopbackServer proxy([](const Request&) { return answer(R"({"via": "proxy"})"); });
  const std::string proxy_url = proxy.url().substr(0, proxy.url().find("/api/path"));
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
  HttpClient client(quick_settings());
  EXPECT_EQ(client.post(target.url(), secret_fields()), R"({"via": "direct"})");
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  const std::string via_proxy = client.post(target.url(), secret_fields());
  ::unsetenv("http_proxy");
  EXPECT_EQ(via_proxy, R"({"via": "proxy"})");
  EXPECT_EQ(client.post(target.url(), secret_fields()), R"({"via": "direct"})");
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(proxy.received()[0].head.rfind("POST " + target.url() + " HTTP/1.1", 0), 0u) << proxy.received()[0].head;
  EXPECT_EQ(target.requests(), 2);
}

TEST(NativeHttp, SequentialCallsReuseOneConnection) {
  LoopbackServer server([](const Request&) { return answer("{}"); });
  HttpClient client(quick_settings());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.post(server.url(), secret_fields()), "{}");
  EXPECT_EQ(server.requests(), 20);
  EXPECT_EQ(server.connections(), 1);
}

TEST(NativeHttp, ConcurrentCallsEachGetTheirOwnConnection) {
  LoopbackServer server([](const Request& r) { return answer(r.body); });
  HttpClient client(quick_settings());
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Json f = Json::object();
        f["who"] = std::to_string(t) + "-" + std::to_string(i);
        if (client.post(server.url(), f) != "who=" + f["who"].get<std::string>()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0) << "an answer reached the wrong call";
  EXPECT_EQ(server.requests(), kThreads * kCalls);
  EXPECT_LE(server.connections(), kThreads);
}

// The case that must never be retried: the whole request went out on a
// reused connection and the server closed it without answering. It may have
// acted on the request, so sending it again could, say, create a second order.
TEST(NativeHttp, RequestLostAfterSendingIsNotSentAgain) {
  LoopbackServer server([](const Request& r) { return r.index == 0 ? answer("{}") : Reply{"", Reply::Then::close}; });
  HttpClient client(quick_settings());
  ASSERT_EQ(client.post(server.url(), secret_fields()), "{}");

  EXPECT_THROW(client.post(server.url(), secret_fields()), HttpError);
  server.stop();
  EXPECT_EQ(server.requests(), 2) << "the second request was sent again";

  // The client is still usable afterwards, on a new connection.
  LoopbackServer next([](const Request&) { return answer("{}"); });
  EXPECT_EQ(client.post(next.url(), secret_fields()), "{}");
}

// The harmless kind of stale connection: the server closed it while idle
// (and the close has arrived), so nothing is lost by going to a new one.
TEST(NativeHttp, ConnectionClosedWhileIdleIsReplaced) {
  // No Connection: close header announces the close, so the client has to find it out from the
  // socket.
  LoopbackServer server([](const Request&) { return Reply{answer("{}").bytes, Reply::Then::close}; });
  HttpClient client(quick_settings());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client.post(server.url(), secret_fields()), "{}") << "call " << i;
    // The next call must not start earlier: writing into a connection that is just being closed
    // would be the lost request that may not be repeated.
    ASSERT_TRUE(server.wait_closed(i + 1));
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 3);
}

struct FailureCase {
  std::string name;
  std::function<Reply(const Request&)> script;  // null: nothing listens
  std::string reason;                           // expected in the message
};

std::vector<FailureCase> failure_cases() {
  std::string big(1000, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal, 64 for 100 bytes. Ten of them make 1000 bytes with no length
  // declared, so the limit of 500 must be enforced while the body arrives.
  for (int i = 0; i < 10; ++i) chunked += "64\r\n" + std::string(100, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  // Reasons leave out the first letter so that Connect and connect both match, and an empty reason
  // accepts any message. In cut_short 200 bytes in all arrive where the head promises 1000 of
  // body; in not_utf8 the byte C3 needs a continuation byte, which 28 is not.
  return {
      {"refused", nullptr, "onnect"},
      {"time_out",
       [](const Request&) {
         return Reply{"", Reply::Then::hang};
       },
       "imeout"},
      {"reset",
       [](const Request&) {
         return Reply{"", Reply::Then::reset};
       },
       ""},
      {"closed_without_answer",
       [](const Request&) {
         return Reply{"", Reply::Then::close};
       },
       ""},
      {"cut_short",
       [big](const Request&) {
         return Reply{answer(big).bytes.substr(0, 200), Reply::Then::close};
       },
       ""},
      {"declared_too_large", [big](const Request&) { return answer(big); }, "larger than 500 bytes"},
      {"streamed_too_large", [chunked](const Request&) { return Reply{chunked}; }, "larger than 500 bytes"},
      {"not_utf8", [](const Request&) { return answer("{\"msg\": \"\xC3\x28\"}"); }, "not UTF-8"},
  };
}

class NativeHttpFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(NativeHttpFailure, IsAnHttpErrorNamingTheUrlButNotTheBody) {
  Settings s = quick_settings();
  s.timeout = std::chrono::milliseconds(300);
  s.max_answer_bytes = 500;
  HttpClient client(s);

  std::string url;
  std::unique_ptr<LoopbackServer> server;
  if (GetParam().script) {
    server = std::make_unique<LoopbackServer>(GetParam().script);
    url = server->url();
  } else {
    // Used just to get a port number that was free a moment ago; the server ends with this block.
    LoopbackServer closed([](const Request&) { return answer("{}"); });
    url = closed.url();
  }  // the closed server's port now refuses connections

  try {
    client.post(url, secret_fields());
    FAIL() << "no HttpError";
  } catch (const HttpError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find(url), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
    EXPECT_EQ(message.find("SECRET-KEY-123"), std::string::npos) << message;
  }
  if (server) {
    server->stop();
    EXPECT_LE(server->requests(), 1) << "a failed request was sent again";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NativeHttpFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

TEST(NativeHttpSettings, UnreadableCaFileIsReportedAtStart) {
  Settings s;
  s.ca_file = "/nonexistent/ca.pem";
  // The statement under test only constructs the client, so the file has to be checked there and
  // not at the first post.
  EXPECT_THROW(HttpClient client(s), std::runtime_error);
}

}  // namespace
