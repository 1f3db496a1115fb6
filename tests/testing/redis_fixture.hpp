// A private redis-server for tests: a child process on a free loopback port
// and a unix socket, writing nothing to disk, stopped at the end.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "hosts/common/native.hpp"
#include "hosts/redis/redis_store.hpp"
#include "serve_fixture.hpp"

namespace vardo::testing {

// The program of this name on PATH; empty when there is none.
inline std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/usr/sbin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "";
}

inline std::string redis_server_binary() { return program_on_path("redis-server"); }

// A loopback port nobody listens on at the moment of asking.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::shared_ptr<native::RedisClient> client_for(const std::string& url, const std::string& password) {
  native::RedisOptions options;
  options.address = native::RedisAddress::parse(url);
  options.password = password;
  return std::make_shared<native::RedisClient>(std::move(options));
}

// A private redis-server, a child of the test: loopback port and unix socket,
// nothing written to disk. It keeps its port across stop() and start().
class RedisServer {
 public:
  explicit RedisServer(std::string password = "") : password_(std::move(password)), port_(free_port()) { start(); }
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void start() {
    // The password goes in a file: the test's own command lines stay clean too.
    const std::filesystem::path conf = dir_.path() / "redis.conf";
    std::ofstream(conf) << (password_.empty() ? "" : "requirepass " + password_ + "\n");
    std::vector<std::string> words = {redis_server_binary(),
                                      conf.string(),
                                      "--port",
                                      std::to_string(port_),
                                      "--bind",
                                      "127.0.0.1",
                                      "--save",
                                      "",
                                      "--appendonly",
                                      "no",
                                      "--dir",
                                      dir_.path().string(),
                                      "--unixsocket",
                                      socket_path(),
                                      "--unixsocketperm",
                                      "700",
                                      "--daemonize",
                                      "no"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int log = ::open((dir_.path() / "redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies leaves no Redis behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(log, 1);
      dup2(log, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(log);
    auto probe = client();
    for (int tries = 0; tries < 400; ++tries) {  // up to 10 s
      try {
        probe->run({"PING"});
        return;
      } catch (const native::RedisError&) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    pid_ = -1;
    throw std::runtime_error("redis-server did not start: " + read_file(dir_.path() / "redis.log"));
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  int port() const { return port_; }
  std::string socket_path() const { return (dir_.path() / "redis.sock").string(); }
  std::string socket_url() const { return "unix://" + socket_path(); }
  std::shared_ptr<native::RedisClient> client() const { return client_for(url(), password_); }

 private:
  ScratchDir dir_;
  std::string password_;
  int port_;
  pid_t pid_ = -1;
};

// One Redis for the tests that do not stop it; each test takes keys of its own.
inline RedisServer& shared_redis() {
  static RedisServer server;
  return server;
}

inline std::string fresh_prefix() {
  static std::atomic<int> next{0};
  return "t" + std::to_string(++next) + ":";
}

#define SKIP_WITHOUT_REDIS() \
  if (redis_server_binary().empty()) GTEST_SKIP() << "redis-server is not installed"

}  // namespace vardo::testing
