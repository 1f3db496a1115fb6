// What serve keeps in Redis is not trusted to Redis: another local user who
// reaches it (user `nobody`, with redis-cli) reads nothing that opens a
// session and plants nothing that is taken for one; a Redis that answers
// with far more than was stored costs a 503, not the process's memory; and
// serve logs in to a Redis that asks for a password or an ACL user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "app/serve/serve_redis.hpp"
#include "app/serve/serve_routes.hpp"
#include "cloud_fixture.hpp"
#include "redis_fixture.hpp"

namespace vardo::testing {
namespace {

namespace fs = std::filesystem;
using native::RedisCache;
using native::RedisError;
using native::RedisSession;

constexpr const char* kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Ran {
  int status = -1;
  std::string out;  // standard output and error
};

// `argv` run as user nobody (no supplementary groups), as another local user
// of the machine would run it.
Ran as_nobody(const std::vector<std::string>& argv) {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) throw std::runtime_error("no user nobody");
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(126);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) ran.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

struct Browser {
  std::string origin;
  std::string cookie;  // panelauth_sid=ID
  std::string csrf;
  std::string id() const { return cookie.substr(cookie.find('=') + 1); }
};

class RedisTrust : public CloudTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_REDIS();
    CloudTest::SetUp();
  }

  // A serve on the test's panel and `url`, with `extra` flags and
  // `environment` set for it alone.
  std::unique_ptr<ServeProcess> serve(const std::string& name, const std::string& url,
                                      const std::vector<std::string>& extra = {},
                                      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::vector<std::string> args = {"serve",
                                     "--port",
                                     "0",
                                     "--redis",
                                     url,
                                     "--panel",
                                     panel().string(),
                                     "--cloud",
                                     cloud().api_root(),
                                     "--home",
                                     cloud().home(),
                                     "--ca-file",
                                     cloud().ca_file(),
                                     "--log",
                                     log_of(name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& [key, value] : environment) ::setenv(key.c_str(), value.c_str(), 1);
    auto p = std::make_unique<ServeProcess>(args, dir_.path() / (name + ".err"));
    for (const auto& [key, value] : environment) ::unsetenv(key.c_str());
    return p;
  }
  fs::path log_of(const std::string& name) const { return dir_.path() / (name + ".log"); }

  static Browser log_in(const ServeProcess& p) {
    const std::string url = p.printed("login URL");
    const HttpReply login = http({"GET", url, "", {}, "", ""});
    Browser b;
    b.origin = url.substr(0, url.find("/login"));
    if (login.status != 303 || login.cookies.size() != 1) return b;
    b.cookie = login.cookies[0].substr(0, login.cookies[0].find(';'));
    b.csrf = csrf_of_login(login);
    return b;
  }

  static long call(const std::string& origin, const std::string& cookie, const std::string& csrf,
                   const std::string& operation = "get_ignore_time") {
    return http({"POST", origin + "/api/op/" + operation, "", {"X-CSRF-Token: " + csrf}, cookie, ""}).status;
  }

  ScratchDir dir_;
};

// ---- Another local user at an open Redis ----

TEST_F(RedisTrust, WhatAnotherUserReadsOrWritesInRedisOpensNoSession) {
  const std::string cli = program_on_path("redis-cli");
  if (::geteuid() != 0 || cli.empty()) GTEST_SKIP() << "needs root (to be nobody) and redis-cli";
  // Debian's Redis as it comes: no password, on the loopback.
  RedisServer redis;
  auto a = serve("a", redis.url());
  auto b = serve("b", redis.url(), {"--keep-token"});
  ASSERT_TRUE(a->running() && b->running()) << a->errors() << b->errors();
  EXPECT_EQ(fs::status(panel() / "data" / "panelauth_serve.secret").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  const Browser me = log_in(*a);
  ASSERT_FALSE(me.csrf.empty());
  // The processes of one panel share the session, and the module's map of it.
  ASSERT_EQ(call(b->printed("login URL").substr(0, b->printed("login URL").find("/login")), me.cookie, me.csrf,
                 "get_business_plugin"),
            200);
  ASSERT_EQ(call(me.origin, me.cookie, me.csrf), 200);

  const auto cli_as_nobody = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {cli, "-h", "127.0.0.1", "-p", std::to_string(redis.port())});
    return as_nobody(words);
  };
  // The README's advice holds: a socket in a private folder is out of reach.
  EXPECT_NE(as_nobody({cli, "-s", redis.socket_path(), "PING"}).out.find("ermission denied"), std::string::npos);

  // Everything in Redis, read as nobody.
  const Ran scan = cli_as_nobody({"--scan", "--pattern", "*"});
  ASSERT_EQ(scan.status, 0) << scan.out;
  std::vector<std::string> keys;
  std::istringstream lines(scan.out);
  for (std::string key; std::getline(lines, key);) {
    if (!key.empty()) keys.push_back(key);
  }
  ASSERT_GE(keys.size(), 2U) << "the session's record and map are there to read: " << scan.out;
  std::string seen = scan.out;
  for (const auto& key : keys) {
    seen += cli_as_nobody({"GET", key}).out;
    seen += cli_as_nobody({"HGETALL", key}).out;
  }
  EXPECT_EQ(seen.find(me.id()), std::string::npos) << seen;
  EXPECT_EQ(seen.find(me.csrf), std::string::npos) << seen;

  // Every hex word it saw, as a session id or an anti-forgery token (whole,
  // or cut to an id's length), opens nothing.
  std::set<std::string> words;
  const std::regex hex("[0-9a-f]{32,}");
  for (auto it = std::sregex_iterator(seen.begin(), seen.end(), hex); it != std::sregex_iterator(); ++it) {
    words.insert(it->str());
    words.insert(it->str().substr(0, 32));
  }
  ASSERT_LE(words.size(), 24U);
  for (const auto& id : words) {
    for (const auto& token : words) {
      const long status = call(me.origin, std::string(app::serve::kCookieName) + "=" + id, token);
      EXPECT_TRUE(status == 401 || status == 403) << status;
    }
    EXPECT_EQ(call(me.origin, me.cookie, id), 403) << "the operator's cookie with a word of Redis";
  }

  // Records of its own: one made up, and a copy of the operator's under an
  // id it chose. Neither is a session.
  const std::string mine = native::random_hex(16);
  std::string record;
  for (const auto& key : keys) {
    if (key.find(":browser:") != std::string::npos) record = cli_as_nobody({"GET", key}).out;
  }
  while (!record.empty() && record.back() == '\n') record.pop_back();
  ASSERT_FALSE(record.empty());
  for (const std::string& value : {std::string("v1 9999999999 ") + std::string(64, 'a'), record}) {
    for (const std::string& key : {"panelauth:browser:" + mine, "panelauth:browser:" + native::random_hex(32)}) {
      (void)cli_as_nobody({"SET", key, value, "EX", "600"});
    }
    for (const auto& token : words)
      EXPECT_EQ(call(me.origin, std::string(app::serve::kCookieName) + "=" + mine, token), 401);
  }
  // The operator's own record rewritten to last longer is no longer a
  // session either: what fails its check is nothing.
  const std::regex parts("v1 ([0-9]+) ([0-9a-f]{64})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(record, m, parts)) << record;
  for (const auto& key : keys) {
    if (key.find(":browser:") == std::string::npos) continue;
    ASSERT_EQ(cli_as_nobody({"SET", key, "v1 " + std::to_string(std::stoll(m[1]) + 86400) + " " + m[2].str()}).status,
              0);
  }
  EXPECT_EQ(call(me.origin, me.cookie, me.csrf), 401);
}

// A value of the module's map or of the cache that serve did not write (or
// wrote for another place) reads as absent.
TEST_F(RedisTrust, SealedValuesWrittenByOthersOrMovedReadAsAbsent) {
  auto client = shared_redis().client();
  const std::string prefix = fresh_prefix();
  auto seal = std::make_shared<app::serve::SecretSeal>(kSecret);
  RedisSession session(client, prefix + "session:1", std::chrono::seconds(60), seal);
  RedisCache cache(client, prefix, seal);
  session.set("get_product_list", true);
  cache.set("_buy_code_id", "oid-1");
  ASSERT_EQ(session.get("get_product_list"), Json(true));
  ASSERT_EQ(cache.get("_buy_code_id"), Json("oid-1"));

  const std::string sealed_flag = client->run({"HGET", prefix + "session:1", "get_product_list"}).text;
  const std::string sealed_id = client->run({"GET", prefix + "cache:_buy_code_id"}).text;
  client->run({"HSET", prefix + "session:1", "plain", "true"});
  client->run({"HSET", prefix + "session:1", "moved", sealed_flag});
  client->run({"HSET", prefix + "session:2", "get_product_list", sealed_flag});
  client->run({"SET", prefix + "cache:plain", R"("oid-2")"});
  client->run({"SET", prefix + "cache:moved", sealed_id});
  RedisSession other(client, prefix + "session:2", std::chrono::seconds(60), seal);
  EXPECT_FALSE(session.contains("plain"));
  EXPECT_EQ(session.get("moved"), std::nullopt);
  EXPECT_FALSE(other.contains("get_product_list")) << "another session's value";
  EXPECT_TRUE(cache.get("plain").is_null());
  EXPECT_TRUE(cache.get("moved").is_null());
  // Under another secret nothing holds.
  RedisCache foreign(client, prefix, std::make_shared<app::serve::SecretSeal>(std::string(64, '0')));
  EXPECT_TRUE(foreign.get("_buy_code_id").is_null());
}

// ---- A Redis that answers with far more than was stored ----

// Answers PING, and every other command with the start of a 400 MB value
// that it keeps sending until the client hangs up.
class FloodingRedis {
 public:
  FloodingRedis() : port_(free_port()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    accepter_ = std::thread([this] { accept_all(); });
  }
  ~FloodingRedis() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  FloodingRedis(const FloodingRedis&) = delete;
  FloodingRedis& operator=(const FloodingRedis&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  void accept_all() {
    for (int served = 0; !stop_ && served < 64; ++served) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { flood(fd); });
    }
  }
  void flood(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string chunk(64 * 1024, 'x');
    char buffer[4096];
    while (!stop_) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (std::string_view(buffer, static_cast<std::size_t>(n)).find("PING") != std::string_view::npos) {
        ::send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
        continue;
      }
      const std::string head = "$419430400\r\n";
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (std::size_t sent = 0; open && !stop_ && sent < (std::size_t{400} << 20); sent += chunk.size()) {
        open = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
      }
      break;
    }
    ::close(fd);
  }

  int port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> connections_;
};

TEST_F(RedisTrust, AFloodingRedisCostsA503AndBoundedMemory) {
  FloodingRedis redis;
  auto p = serve("flooded", redis.url());
  ASSERT_TRUE(p->running()) << p->errors();
  const std::string url = p->printed("login URL");
  const std::string origin = url.substr(0, url.find("/login"));
  const long before_kb = p->status_kb("VmHWM");
  for (int i = 0; i < 3; ++i) {
    const HttpReply login = http({"GET", url, "", {}, "", ""});
    EXPECT_EQ(login.status, 503) << login.body;
    EXPECT_NE(login.body.find("more than 1024 KiB"), std::string::npos) << login.body;
    const std::string cookie = std::string(app::serve::kCookieName) + "=" + std::string(32, 'a');
    EXPECT_EQ(http({"GET", origin + "/api/session", "", {"X-CSRF-Token: x"}, cookie, ""}).status, 503);
  }
  const long after_kb = p->status_kb("VmHWM");
  ASSERT_GT(before_kb, 0);
  EXPECT_LT(after_kb - before_kb, 64 * 1024) << "grew from " << before_kb << " kB to " << after_kb << " kB";
  EXPECT_TRUE(p->running());
  p->stop();
  const std::string log = read_file(log_of("flooded"));
  EXPECT_NE(log.find("Redis answered SET with more than 1024 KiB"), std::string::npos) << log;
  EXPECT_NE(log.find("Redis answered GET with more than 1024 KiB"), std::string::npos) << log;
}

// The client's own bound: a value far larger than anything serve stores is
// refused, and the client goes on over a new connection.
TEST_F(RedisTrust, AValueOverTheBoundIsRefusedAndTheClientGoesOn) {
  auto client = shared_redis().client();
  const std::string prefix = fresh_prefix();
  client->run({"HSET", prefix + "session:1", "flag", std::string(2 << 20, 'x')});
  RedisSession session(client, prefix + "session:1", std::chrono::seconds(60));
  try {
    session.get("flag");
    ADD_FAILURE() << "read";
  } catch (const RedisError& e) {
    EXPECT_NE(std::string(e.what()).find("HGET with more than 1024 KiB"), std::string::npos) << e.what();
  }
  session.set("small", true);
  EXPECT_EQ(session.get("small"), Json(true));
}

// ---- Logging in to Redis ----

TEST_F(RedisTrust, LogsInWithAPasswordFileOrAnAclUserAndSaysWhatIsWrong) {
  constexpr const char* kPassword = "redis-pw-51d3e0";
  constexpr const char* kUserPassword = "acl-pw-9b72c4";
  RedisServer redis(kPassword);
  redis.client()->run({"ACL", "SETUSER", "panelauth", "on", std::string(">") + kUserPassword, "~panelauth:*", "+@all"});
  const auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << text << "\n";
    ::chmod(path.c_str(), mode);
    return path.string();
  };
  const std::string good = file("good.pw", kPassword, 0600);
  const std::string user_pw = file("user.pw", kUserPassword, 0600);
  const std::string wrong = file("wrong.pw", "not-the-password", 0600);
  const std::string open = file("open.pw", kPassword, 0644);
  const std::string link = (dir_.path() / "link.pw").string();
  fs::create_symlink(good, link);

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> environment;
    int status;         // 0: it serves
    const char* words;  // in its error, when refused
  };
  const std::vector<Case> cases = {
      {"the password file", {"--redis-password-file", good}, {}, 0, nullptr},
      {"an ACL user with its password file",
       {"--redis-user", "panelauth", "--redis-password-file", user_pw},
       {},
       0,
       nullptr},
      {"an ACL user from the environment",
       {},
       {{"VARDO_REDIS_USER", "panelauth"}, {"VARDO_REDIS_PASSWORD", kUserPassword}},
       0,
       nullptr},
      {"a wrong password in the file",
       {"--redis-password-file", wrong},
       {},
       1,
       "refused the password in the password file"},
      {"another user's password",
       {"--redis-user", "nobody-here", "--redis-password-file", good},
       {},
       1,
       "refused the user and password"},
      {"no password", {}, {}, 1, "NOAUTH"},
      {"a file others may read", {"--redis-password-file", open}, {}, 2, "chmod 600"},
      {"a symbolic link", {"--redis-password-file", link}, {}, 2, "symbolic link"},
      {"a user without a password", {"--redis-user", "panelauth"}, {}, 2, "needs its password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = serve("login", redis.url(), c.flags, c.environment);
    if (c.status == 0) {
      ASSERT_TRUE(p->running()) << p->errors();
      const Browser b = log_in(*p);
      EXPECT_EQ(call(b.origin, b.cookie, b.csrf), 200);
    } else {
      EXPECT_FALSE(p->running());
      EXPECT_EQ(p->wait(), c.status);
      EXPECT_NE(p->errors().find(c.words), std::string::npos) << p->errors();
    }
    p->stop();
    for (const std::string& text : {p->errors(), p->output(), read_file(log_of("login"))}) {
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
      EXPECT_EQ(text.find(kUserPassword), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vardo::testing
