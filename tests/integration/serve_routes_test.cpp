// The web front in the test's own process: the server and its route table on
// a loopback port, over the browser sessions in memory and in Redis, against
// the suite's sandbox cloud. What a forked `serve` cannot show is looked at
// here: the session store behind each answer, a short idle time, Redis going
// away under one request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "app/serve/serve_http.hpp"
#include "app/serve/serve_log.hpp"
#include "app/serve/serve_redis.hpp"
#include "app/serve/serve_sessions.hpp"
#include "cloud_fixture.hpp"
#include "redis_fixture.hpp"
#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

using app::serve::AccessLog;
using app::serve::MemorySessionStore;
using app::serve::Redactor;
using app::serve::RedisSessionStore;
using app::serve::Server;
using app::serve::ServerConfig;
using app::serve::SessionStore;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Goes with the form bodies below; the operation route answers 415 to a body declared as JSON.
constexpr const char* kFormType = "Content-Type: application/x-www-form-urlencoded";

class ServeRoutes : public CloudTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // TearDown runs even when SetUp skips, so stop has to cope with a server that was never made.
    if (GetParam() == "redis") {
      SKIP_WITHOUT_REDIS();
      redis_ = &shared_redis();
    }
    // A minute is far longer than these cases take, so no session runs out by accident; the idle
    // test calls start again with two seconds.
    start(std::chrono::seconds(60));
  }
  void TearDown() override { stop(); }

  // The server over a fresh session store of the kind under test.
  void start(std::chrono::seconds idle) {
    stop();
    if (redis_) {
      prefix_ = fresh_prefix();
      sessions_ = std::make_unique<RedisSessionStore>(redis_->client(), prefix_, idle, kSecret);
    } else {
      sessions_ = std::make_unique<MemorySessionStore>(idle);
    }
    ServerConfig config;
    config.bind = "127.0.0.1";
    config.port = 0;
    config.workers = 4;
    server_ = std::make_unique<Server>(config, native_host(), *sessions_, log_, redact_, kToken);
    server_->start();
  }
  void stop() {
    if (server_) server_->shutdown(std::chrono::seconds(5));
    server_.reset();
  }

  // Needs a live server. After another start the port may differ, so an origin taken earlier must
  // not be reused.
  std::string origin() const { return server_->origin(); }

  HttpReply get(const std::string& path, const std::string& cookie = "", std::vector<std::string> headers = {}) {
    // The fields are method, URL, body, headers, cookie and CA file; the last stays empty because
    // this server speaks plain HTTP.
    return http({"GET", origin() + path, "", std::move(headers), cookie, ""});
  }
  HttpReply post(const std::string& path, const std::string& body, const std::string& cookie,
                 std::vector<std::string> headers) {
    return http({"POST", origin() + path, body, std::move(headers), cookie, ""});
  }

  // A browser that opened the login URL: sent to the page with its token.
  LoggedIn log_in(const std::string& planted_cookie = "") {
    LoggedIn b;
    b.origin = origin();
    HttpReply login = get(std::string("/login?token=") + kToken, planted_cookie);
    EXPECT_EQ(login.status, 303);
    EXPECT_TRUE(login.headers["location"].starts_with("/#csrf=")) << login.headers["location"];
    if (login.cookies.size() != 1) return b;
    b.cookie = login.cookies[0].substr(0, login.cookies[0].find(';'));
    b.csrf = csrf_of_login(login);
    const HttpReply session = b.get("/api/session");
    EXPECT_EQ(session.status, 200) << session.body;
    return b;
  }

  // The store is keyed by the bare value: "panelauth_sid=12ab" gives "12ab". With no '=' in it the
  // whole string comes back, as npos + 1 wraps to 0.
  static std::string id_of(const LoggedIn& b) { return b.cookie.substr(b.cookie.find('=') + 1); }

  // Null in the memory runs, which is how start tells the two kinds apart; the object belongs to
  // shared_redis().
  RedisServer* redis_ = nullptr;
  std::string prefix_;
  // Declared before redact_ and log_, because log_ is constructed over both and members are built
  // in this order.
  std::ostringstream log_text_;
  Redactor redact_{user_file()};
  AccessLog log_{log_text_, redact_};
  // Declared before server_, so that on destruction the server goes first and the store it uses
  // after it.
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<Server> server_;
};

TEST_P(ServeRoutes, OnlyTheRunsTokenOpensASessionAndOnlyThroughTheLoginRoutes) {
  struct Case {
    const char* name;
    HttpRequest request;
    long status;
    bool opens;
  };
  const std::string o = origin();
  const std::string wrong(64, 'f');
  const std::vector<Case> cases = {
      {"the login URL", {"GET", o + "/login?token=" + kToken, "", {}, "", ""}, 303, true},
      {"the page's login form",
       {"POST", o + "/api/login", std::string("token=") + kToken, {kFormType}, "", ""},
       200,
       true},
      {"a wrong token in the URL", {"GET", o + "/login?token=" + wrong, "", {}, "", ""}, 403, false},
      {"a token one character short",
       {"GET", o + "/login?token=" + std::string(kToken).substr(1), "", {}, "", ""},
       403,
       false},
      {"no token", {"GET", o + "/login", "", {}, "", ""}, 403, false},
      {"a wrong token in the form", {"POST", o + "/api/login", "token=" + wrong, {kFormType}, "", ""}, 403, false},
      {"the login form by GET", {"GET", o + "/api/login?token=" + std::string(kToken), "", {}, "", ""}, 405, false},
      {"the login URL by POST", {"POST", o + "/login?token=" + std::string(kToken), "", {}, "", ""}, 405, false},
      {"the token on another route",
       {"GET", o + "/api/session?token=" + std::string(kToken), "", {}, "", ""},
       401,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = http(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_EQ(r.cookies.size(), c.opens ? 1U : 0U);
    if (!c.opens) continue;
    const std::string cookie = r.cookies[0].substr(0, r.cookies[0].find(';'));
    const auto session = sessions_->find(cookie.substr(cookie.find('=') + 1));
    ASSERT_NE(session, nullptr) << "the store holds the new session";
    EXPECT_EQ(csrf_of_login(r), session->csrf) << "the page is handed its token";
    EXPECT_EQ(get("/api/session", cookie, {"X-CSRF-Token: " + session->csrf}).status, 200);
  }
}

TEST_P(ServeRoutes, EachRouteAnswersItsOwnStatuses) {
  const LoggedIn b = log_in();
  const std::string csrf = "X-CSRF-Token: " + b.csrf;
  struct Case {
    const char* name;
    HttpRequest request;
    long status;
    const char* type;  // the start of the Content-Type, or null
  };
  const std::string o = origin();
  const std::vector<Case> cases = {
      {"the page", {"GET", o + "/", "", {}, "", ""}, 200, "text/html"},
      {"a script of the page", {"GET", o + "/app.js", "", {}, "", ""}, 200, "text/javascript"},
      {"the page by POST", {"POST", o + "/", "", {}, "", ""}, 405, "text/plain"},
      {"an unknown path", {"GET", o + "/etc/passwd", "", {}, "", ""}, 404, "text/plain"},
      {"the session", {"GET", o + "/api/session", "", {csrf}, b.cookie, ""}, 200, "application/json"},
      {"the session by its cookie alone", {"GET", o + "/api/session", "", {}, b.cookie, ""}, 403, "application/json"},
      {"the session by POST", {"POST", o + "/api/session", "", {csrf}, b.cookie, ""}, 405, "application/json"},
      {"a QR code", {"GET", o + "/api/qr?text=hello", "", {}, b.cookie, ""}, 200, "image/svg+xml"},
      {"a QR code of nothing", {"GET", o + "/api/qr?text=", "", {}, b.cookie, ""}, 400, "application/json"},
      {"a QR code too long",
       {"GET", o + "/api/qr?text=" + std::string(1025, 'a'), "", {}, b.cookie, ""},
       400,
       "application/json"},
      {"an operation", {"POST", o + "/api/op/get_ignore_time", "", {csrf}, b.cookie, ""}, 200, "application/json"},
      {"an operation the browser may not call",
       {"POST", o + "/api/op/send_cloud", "module=get_product_list", {csrf, kFormType}, b.cookie, ""},
       404,
       "application/json"},
      {"a malformed form",
       {"POST", o + "/api/op/get_ignore_time", "a=%zz", {csrf, kFormType}, b.cookie, ""},
       400,
       "application/json"},
      {"a body that is not a form",
       {"POST", o + "/api/op/get_ignore_time", "{}", {csrf, "Content-Type: application/json"}, b.cookie, ""},
       415,
       "application/json"},
      {"a body over 64 KiB",
       {"POST", o + "/api/op/get_ignore_time", std::string(65 * 1024, 'a'), {csrf, kFormType}, b.cookie, ""},
       413,
       "application/json"},
      {"no anti-forgery token", {"POST", o + "/api/op/get_ignore_time", "", {}, b.cookie, ""}, 403, "application/json"},
      {"a foreign Host", {"GET", o + "/", "", {"Host: evil.example"}, "", ""}, 403, "application/json"},
      {"a foreign Origin",
       {"POST", o + "/api/op/get_ignore_time", "", {csrf, "Origin: http://evil.example"}, b.cookie, ""},
       403,
       "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = http(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.type != nullptr) {
      EXPECT_TRUE(r.headers["content-type"].starts_with(c.type)) << r.headers["content-type"];
    }
    EXPECT_EQ(r.headers["cache-control"], "no-store");
  }
}

TEST_P(ServeRoutes, OperationsAnswerResultsAndTheirFailuresAsStatuses) {
  const LoggedIn b = log_in();
  // The account's secret, looked for in every reply below, including the errors.
  const std::string key = cloud().account_record().at("access_key").get<std::string>();
  struct Case {
    const char* name;
    std::string operation;
    std::string body;
    const char* fault_suffix;  // a sandbox fault on the next matching request, or null
    sandbox::Fault fault;
    long status;
  };
  // Bad input from the browser is a 400; a cloud or home site that fails to deliver is a 502.
  const std::vector<Case> cases = {
      {"a catalogue record", "get_plugin_info", "pluginName=waf_nginx", nullptr, sandbox::Fault::None, 200},
      {"a missing parameter", "check_pay_status", "", nullptr, sandbox::Fault::None, 400},
      {"a parameter that is not a number", "get_last_paid_time", "pid=x7", nullptr, sandbox::Fault::None, 400},
      {"the cloud gives no payment code", "get_buy_code", "pid=100000101&cycle=1", "Plugin/create_order",
       sandbox::Fault::Empty, 502},
      {"the home site resets the exchange", "get_order_stat", "oid=1&type=0", "Pluginother/order_stat",
       sandbox::Fault::Reset, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of 1 uses the fault up on the case's own request, so it does not reach the next
    // case.
    if (c.fault_suffix != nullptr) cloud().set_fault(c.fault, c.fault_suffix, 1);
    const HttpReply r = b.call(c.operation, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Checks both directions: a failure has an "error" field and a success has none.
    EXPECT_EQ(r.json().contains("error"), c.status != 200) << r.body;
    EXPECT_EQ(r.body.find(key), std::string::npos);
  }
  EXPECT_EQ(b.call("get_plugin_info", "pluginName=waf_nginx").json().at("name"), "waf_nginx");
  // The log names the route and status, never the form. Read once the
  // server is down: a line is written after its answer went out.
  stop();
  EXPECT_NE(log_text_.str().find("/api/op/get_order_stat 502"), std::string::npos) << log_text_.str();
  // "x7" was sent as a pid above, so finding it would mean that form values are logged.
  EXPECT_EQ(log_text_.str().find("x7"), std::string::npos);
}

// Beside its result a call says whether a cloud exchange gave no usable
// answer, and when the stored copy it read was written: what tells the page
// "none" from "no answer", and a fresh list from a stored one.
TEST_P(ServeRoutes, ACallSaysWhetherTheCloudAnsweredAndHowOldItsStoredCopyIs) {
  // Not this class's log_in(): the browser session is opened by the next line.
  login();
  const LoggedIn first = log_in();
  // The account holds no purchases: null, and the cloud did answer.
  HttpReply none = first.call("get_plugin_list", "");
  // The body alone could not tell an empty account from a silent cloud; the absent header checked
  // next does.
  EXPECT_EQ(none.body, "null");
  EXPECT_EQ(none.headers.count("x-cloud-answer"), 0u);
  HttpReply fresh = first.call("get_business_plugin", "");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.headers.count("x-cloud-answer"), 0u);
  // The file clock's epoch need not be the system clock's, so the time is converted before it is
  // cut to whole seconds. The file is read again at each call, so each check compares with the
  // copy as it stands then.
  const auto stored_at = [this] {
    const auto written = std::filesystem::last_write_time(panel() / "data" / "product_list.pl");
    const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  };
  EXPECT_EQ(fresh.headers["x-stored-at"], stored_at());
  EXPECT_EQ(first.call("get_credits", "").headers.count("x-stored-at"), 0u) << "no stored copy read";

  // Every cloud path resets: a new session asks again and gets no answer.
  cloud().set_fault(sandbox::Fault::Reset, "", -1);
  const LoggedIn second = log_in();
  HttpReply stale = second.call("get_business_plugin", "");
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_EQ(stale.headers["x-cloud-answer"], "none");
  EXPECT_EQ(stale.body, fresh.body) << "the stored copy";
  EXPECT_EQ(stale.headers["x-stored-at"], stored_at());
  HttpReply offers = second.call("get_coupon_list", "");
  // The body is the same empty list a cloud without offers would give; only the header tells them
  // apart.
  EXPECT_EQ(offers.json(), Json::array());
  EXPECT_EQ(offers.headers["x-cloud-answer"], "none") << "no offers is not no answer";
  // The fault was set with a count of -1 and held for several calls, so it has to be lifted by
  // hand.
  cloud().set_fault(sandbox::Fault::None, "", 0);
  EXPECT_EQ(second.call("get_coupon_list", "").headers.count("x-cloud-answer"), 0u);
}

TEST_P(ServeRoutes, SessionsAreTheStoresAndEndWithLogoutOrALoginOverThem) {
  const LoggedIn a = log_in();
  const LoggedIn b = log_in();
  ASSERT_NE(id_of(a), id_of(b));
  // The module's session flags are each browser's own.
  EXPECT_EQ(a.call("get_ignore_time").status, 200);
  const auto sa = sessions_->find(id_of(a));
  const auto sb = sessions_->find(id_of(b));
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(sa->csrf, sb->csrf);
  // Both halves are valid, but from different sessions: a 403 shows the token is checked against
  // the cookie's own session.
  LoggedIn crossed = a;
  crossed.csrf = b.csrf;
  EXPECT_EQ(crossed.call("get_ignore_time").status, 403);

  // A login over a planted cookie replaces that session with a fresh one.
  const LoggedIn again = log_in(b.cookie);
  EXPECT_NE(id_of(again), id_of(b));
  // The old session must be gone from the store, not just replaced in the browser; the old cookie
  // then gets a 401.
  EXPECT_EQ(sessions_->find(id_of(b)), nullptr);
  EXPECT_EQ(get("/api/session", b.cookie).status, 401);

  const HttpReply out = post("/api/logout", "", a.cookie, {"X-CSRF-Token: " + a.csrf});
  EXPECT_EQ(out.status, 200);
  ASSERT_EQ(out.cookies.size(), 1U);
  // Max-Age=0 makes the browser drop its cookie at once.
  EXPECT_NE(out.cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(sessions_->find(id_of(a)), nullptr);
  // Replays the cookie after logout: ending the session does not depend on the browser forgetting
  // it.
  EXPECT_EQ(a.call("get_ignore_time").status, 401);
  EXPECT_EQ(again.call("get_ignore_time").status, 200);
}

TEST_P(ServeRoutes, AnIdleSessionEndsAndUseKeepsOneAlive) {
  // Comes before the logins, since it replaces both the server and the store.
  start(std::chrono::seconds(2));
  const LoggedIn idle = log_in();
  const LoggedIn busy = log_in();
  // Three rounds of 800 ms make 2.4 s, past the 2 s limit for the idle session, while the busy one
  // rests only about 0.8 s at a time.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(busy.call("get_ignore_time").status, 200) << "use renews the idle time";
  }
  EXPECT_EQ(idle.call("get_ignore_time").status, 401);
  EXPECT_EQ(sessions_->find(id_of(idle)), nullptr);
}

// Stopping is safe whenever it comes: a server stopped again and again while
// clients keep connecting (over the default pool of reading threads) neither
// aborts nor hangs, and every answer a client got is a whole one.
TEST_P(ServeRoutes, StopsCleanlyWhileClientsKeepConnecting) {
  for (int round = 0; round < 200; ++round) {
    start(std::chrono::seconds(60));
    // Copied before the threads start, so that they never touch server_ while it is being stopped.
    const std::string page = origin() + "/";
    // Atomic because three clients read it while this thread sets it. The threads hold it by
    // reference and are joined before the round ends.
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&] {
        while (!done) {
          try {
            const HttpReply r = http({"GET", page, "", {}, "", ""});
            EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status << " in round " << round;
          } catch (const std::runtime_error&) {
            // turned away or cut off while stopping: no answer, which is fine
          }
        }
      });
    }
    // Waits 0 to 6 ms, so the shutdown meets the server at different moments of its start and
    // first requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    // Alternates between no grace time and one second of it.
    server_->shutdown(std::chrono::seconds(round % 2));
    // Set only after the shutdown has returned, so the clients keep connecting throughout it.
    done = true;
    for (auto& t : clients) t.join();
    // Makes the stop() inside the next round's start a no-op.
    server_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ServeRoutes, ::testing::Values("memory", "redis"),
                         [](const auto& row) { return row.param; });

// Redis going away is a 503 for the request that met it, and the same server
// answers again once Redis is back.
TEST(ServeRoutesRedisDown, RequestsAnswer503UntilRedisIsBack) {
  SKIP_WITHOUT_REDIS();
  RedisServer redis;
  ScratchDir dir;
  native::Settings settings;
  settings.panel_dir = dir.path();
  settings.work_dir = dir.path();
  std::ostringstream module_out, log_text;
  native::NativeHost host(settings, module_out);
  Redactor redact(dir.path() / "data" / "userInfo.json");
  AccessLog log(log_text, redact);
  RedisSessionStore sessions(redis.client(), fresh_prefix(), std::chrono::seconds(60), kSecret);
  ServerConfig config;
  config.bind = "127.0.0.1";
  config.workers = 2;
  Server server(config, host, sessions, log, redact, kToken);
  server.start();
  const std::string login = server.origin() + "/login?token=" + kToken;

  const HttpReply first = http({"GET", login, "", {}, "", ""});
  ASSERT_EQ(first.cookies.size(), 1U);
  const std::string cookie = first.cookies[0].substr(0, first.cookies[0].find(';'));
  redis.stop();
  EXPECT_EQ(http({"GET", server.origin() + "/api/session", "", {}, cookie, ""}).status, 503);
  EXPECT_EQ(http({"GET", login, "", {}, "", ""}).status, 503);
  EXPECT_EQ(http({"GET", server.origin() + "/", "", {}, "", ""}).status, 200) << "the page needs no store";
  redis.start();
  EXPECT_EQ(http({"GET", login, "", {}, "", ""}).status, 303);
  server.shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vardo::testing
