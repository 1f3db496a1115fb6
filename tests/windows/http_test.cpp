// The WinHTTP client against a loopback HTTP server of the test's own:
// keep-alive, the answer cap, no redirect, no second send, time-outs, the
// proxy from the environment. (TLS, and that an untrusted server receives no
// body, are tested against the sandbox cloud: scripts/windows-test.sh.)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/public.hpp"
#include "hosts/common/http_client.hpp"
#include "portable.hpp"

namespace vardo::native {
namespace {

struct Received {
  std::string head;  // request line and headers
  std::string body;
};

// What the server does with a request: the bytes to answer, or nothing to
// close the connection without an answer.
using Script = std::function<std::optional<std::string>(const Received&)>;

// Builds a whole reply with the body's size in bytes. For example, answer("200 OK", "{}") gives
// "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}". Each header line passed in extra must end with
// its own \r\n, because the next \r\n closes the head.
std::string answer(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// One thread accepts and each connection gets its own thread running serve(), so the script may be
// called from several threads at once and without the lock. The destructor ends and joins them
// all, so nothing a script captures is used after the server is gone.
class LoopbackServer {
 public:
  explicit LoopbackServer(Script script) : script_(std::move(script)) {
    WSADATA wsa{};
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays zero, so the system picks a free one at bind; getsockname below reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    int size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and every member is initialised, since
    // accept_loop() uses them at once.
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    // Set before the listener is closed. Closing it makes a blocked accept return INVALID_SOCKET,
    // which ends the loop.
    stopping_ = true;
    ::closesocket(listener_);
    // Once the accepter has ended, no socket or thread can be added, so the two lists below are
    // complete.
    accepter_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (SOCKET s : open_) {
        ::shutdown(s, SD_BOTH);  // wakes a connection thread waiting in recv
        ::closesocket(s);
      }
    }
    // Joined after the lock is released: a connection thread may still need it to record a
    // request, and holding it here would deadlock.
    for (auto& t : connections_) t.join();
    ::WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path = "/api/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, as connection threads may still be appending.
  std::vector<Received> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  // Counts TCP connections, not requests: two posts over one kept-alive connection give 1 here and
  // 2 in requests().
  int connections() const { return accepted_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      ++accepted_;
      std::lock_guard<std::mutex> guard(lock_);
      open_.push_back(s);
      connections_.emplace_back([this, s] { serve(s); });
    }
  }
  // Handles the requests of one connection in turn. Bytes read past the end of a request stay in
  // the buffer and begin the next one.
  void serve(SOCKET s) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      std::size_t end = std::string::npos;
      // A head may arrive in several pieces, so the whole buffer is searched again after each
      // read.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const int n = ::recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      Received r;
      r.head = buffer.substr(0, end);
      // Drops the head and the four bytes of its blank line, leaving whatever part of the body has
      // already come.
      buffer.erase(0, end + 4);
      std::size_t length = 0;
      // The header name with its colon and space is 16 characters, and stoul stops at the \r after
      // the digits. Without the header the body counts as empty.
      if (const auto at = r.head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(r.head.substr(at + 16));
      while (buffer.size() < length) {
        const int n = ::recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      r.body = buffer.substr(0, length);
      buffer.erase(0, std::min(length, buffer.size()));
      {
        // Recorded before the script runs and the reply is sent, so a test whose post has returned
        // finds its request in requests().
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(r);
      }
      const auto reply = script_(r);
      if (!reply) {
        ::shutdown(s, SD_BOTH);
        // The socket stays in open_ and is closed by the destructor; closing it here as well would
        // close the same handle twice.
        return;
      }
      if (reply->empty()) continue;  // never answers; the client gives up
      ::send(s, reply->data(), static_cast<int>(reply->size()), 0);
    }
  }

  Script script_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<SOCKET> open_;
  std::vector<Received> requests_;
  std::vector<std::thread> connections_;
  std::thread accepter_;
};

Settings plain_settings() {
  Settings s;
  s.allow_plain_http = true;
  s.connect_timeout = std::chrono::seconds(5);
  s.timeout = std::chrono::seconds(5);
  return s;
}

// Every proxy variable unset for the test, as they were after.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : kNames) {
      // The old value is saved before the variable is unset; one that was not set leaves no entry
      // and stays unset afterwards.
      if (const auto value = environment(name)) saved_.emplace_back(name, *value);
      testing::unset_env(name);
    }
  }
  ~NoProxyEnvironment() {
    // Everything the test set is cleared before anything is restored. Windows ignores case in
    // these names, so unsetting HTTPS_PROXY after restoring https_proxy would lose the value
    // again.
    for (const char* name : kNames) testing::unset_env(name);
    for (const auto& [name, value] : saved_) testing::set_env(name, value);
  }
  NoProxyEnvironment(const NoProxyEnvironment&) = delete;
  NoProxyEnvironment& operator=(const NoProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Gives the error's text, or an empty string when the post succeeds, so a search for an expected
// reason then fails. Exceptions other than HttpError pass through.
std::string failure_of(HttpClient& client, const std::string& url, const Json& fields = Json{{"a", "1"}}) {
  try {
    client.post(url, fields);
  } catch (const HttpError& e) {
    return e.what();
  }
  return "";
}

TEST(WindowsHttp, PostsTheFormAndKeepsTheConnection) {
  NoProxyEnvironment env;
  LoopbackServer server([](const Received&) { return answer("200 OK", R"({"status": true})"); });
  HttpClient client(plain_settings());
  EXPECT_EQ(client.post(server.url(), Json{{"uid", 7}, {"name", "a b&\xC3\xA9"}}), R"({"status": true})");
  EXPECT_EQ(client.post(server.url(), Json{{"uid", 8}}), R"({"status": true})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].head.rfind("POST /api/x HTTP/1.1", 0), 0U) << requests[0].head;
  EXPECT_NE(requests[0].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  // Fields keep the order they were given in. The space becomes +, the & becomes %26, and the two
  // UTF-8 bytes of the last letter are escaped one by one.
  EXPECT_EQ(requests[0].body, "uid=7&name=a+b%26%C3%A9");
  EXPECT_EQ(server.connections(), 1) << "the second post reuses the first one's connection";
}

TEST(WindowsHttp, AnswersThatFailTheCall) {
  NoProxyEnvironment env;
  struct Case {
    const char* name;
    Script script;
    const char* reason;  // in the error text
  };
  const std::string big(2000, 'x');
  const std::vector<Case> cases{
      {"stated length over the cap", [&](const Received&) { return answer("200 OK", big); }, "larger than 1000"},
      {"unstated length over the cap",
       [&](const Received&) {
         // The server keeps the connection open after sending, so the client has to stop on
         // passing 1000 bytes rather than at the end of the stream.
         return std::optional<std::string>("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
       },
       "larger than 1000"},
      {"not UTF-8", [](const Received&) { return answer("200 OK", "\xFF\xFE"); }, "not UTF-8"},
      {"closed without an answer", [](const Received&) { return std::nullopt; }, "POST http://127.0.0.1"},
      {"no answer in time", [](const Received&) { return std::optional<std::string>(""); }, "timed out"},
  };
  for (const Case& c : cases) {
    // A new server for each case, so the request count starts at zero.
    LoopbackServer server(c.script);
    Settings s = plain_settings();
    s.max_answer_bytes = 1000;
    // Short, because the case without an answer waits it out in full.
    s.timeout = std::chrono::milliseconds(1500);
    HttpClient client(s);
    const std::string error = failure_of(client, server.url());
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // Whatever went wrong, the request went out once.
    EXPECT_EQ(server.requests().size(), 1U) << c.name;
    EXPECT_EQ(error.find("a=1"), std::string::npos) << "the form is never in an error: " << error;
  }
}

TEST(WindowsHttp, RedirectIsNotFollowed) {
  NoProxyEnvironment env;
  LoopbackServer server([](const Received& r) {
    // Reached only if the client follows the redirect; the different body would show it.
    if (r.head.rfind("POST /moved", 0) == 0) return answer("200 OK", "followed");
    return answer("302 Found", "see /moved", "Location: /moved\r\n");
  });
  HttpClient client(plain_settings());
  EXPECT_EQ(client.post(server.url(), Json{{"a", "1"}}), "see /moved");
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(WindowsHttp, ClearTextOnlyWhenAllowed) {
  NoProxyEnvironment env;
  LoopbackServer server([](const Received&) { return answer("200 OK", "{}"); });
  Settings s = plain_settings();
  s.allow_plain_http = false;
  HttpClient client(s);
  EXPECT_NE(failure_of(client, server.url()).find("only https://"), std::string::npos);
  // The refusal comes before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(WindowsHttp, ProxyFromTheEnvironment) {
  NoProxyEnvironment env;
  LoopbackServer proxy([](const Received&) { return answer("200 OK", "via proxy"); });
  testing::set_env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  {
    HttpClient client(plain_settings());
    // Names under .invalid never resolve, so this answer can only have come through the proxy.
    EXPECT_EQ(client.post("http://cloud.example.invalid/api/x", Json{{"a", "1"}}), "via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The absolute form, as to any HTTP proxy (WinHTTP writes the port too).
    EXPECT_EQ(requests[0].head.rfind("POST http://cloud.example.invalid", 0), 0U) << requests[0].head;
    EXPECT_NE(requests[0].head.find("/api/x HTTP/1.1\r\n"), std::string::npos) << requests[0].head;
  }
  // A host named in no_proxy goes direct.
  LoopbackServer direct([](const Received&) { return answer("200 OK", "direct"); });
  // http_proxy is still set, so the answer "direct" shows that the exception won over it.
  testing::set_env("no_proxy", "localhost,127.0.0.1");
  {
    HttpClient client(plain_settings());
    EXPECT_EQ(client.post(direct.url(), Json{{"a", "1"}}), "direct");
  }
  // WinHTTP speaks to HTTP proxies only: a SOCKS proxy is refused, not bypassed.
  testing::unset_env("no_proxy");
  // The direct server is still running: a client that ignored the SOCKS setting would get its
  // answer, and failure_of() would return an empty string.
  testing::set_env("all_proxy", "socks5://127.0.0.1:1");
  testing::unset_env("http_proxy");
  {
    HttpClient client(plain_settings());
    EXPECT_NE(failure_of(client, direct.url()).find("not an HTTP proxy"), std::string::npos);
  }
}

}  // namespace
}  // namespace vardo::native
