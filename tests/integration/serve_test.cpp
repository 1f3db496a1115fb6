// The web front over HTTP: `panelauth serve --sandbox` as a process, driven
// with libcurl the way the store page drives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "command_runner.hpp"
#include "sandbox/tls.hpp"
#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

// Starts one `panelauth serve --sandbox` for the ServeTest cases and drives it over HTTP: a login
// gives a cookie and an anti-forgery token, and the calls to operations send both back. The
// address and login token are taken from what the process prints, and so is the control address
// through which the sandbox cloud is told to fail or asked what it received. Because that process
// and its cloud are shared, tests log in afresh and order faults for a single request. The
// ServeStartTest and ServeStopTest cases each launch their own processes, since they examine
// options, exit statuses and files left on disk.
constexpr const char* kWaf = "100000101";  // waf_nginx in the sandbox catalogue

// A logged-in browser: its cookie and its anti-forgery token.
struct Browser {
  // Just the `name=value` part of Set-Cookie, without the attributes, so it can be sent back as it
  // stands in a Cookie header.
  std::string cookie;
  // Belongs to the session of `cookie`: paired with another session's cookie it is refused with
  // 403. Requests carry it in the X-CSRF-Token header.
  std::string csrf;
};

// The server is started once for the suite, so its state and the sandbox's carry over from one
// test to the next. A test that counts requests has to clear the record first, and one that needs
// an unused session has to log in for itself.
class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist before anything else here, because panel() and log_file() both
    // dereference `dir_`.
    dir_ = std::make_unique<ScratchDir>();
    std::filesystem::create_directories(panel());
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The port really
    // used is known only from the printed login URL, which is why origin() and port() are cut out
    // of that.
    server_ = std::make_unique<ServeProcess>(std::vector<std::string>{"serve", "--sandbox", "--port", "0", "--panel",
                                                                      panel().string(), "--log", log_file().string()},
                                             dir_->path() / "stderr.txt");
    ASSERT_TRUE(server_->running()) << server_->errors();
    std::smatch m;
    // The match results point into the searched text, so it has to be a named object that lives as
    // long as `m` is read.
    const std::string& out = server_->output();
    // Each `\S+` stops at white space, so neither the control address nor the CA path may contain
    // a space. The first group gives back the comma it first swallowed, as the pattern needs `, CA
    // file` after it.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(control: (\S+), CA file (\S+)\))"))) << out;
    control_ = m[1].str();
    ca_file_ = m[2].str();
  }
  static void TearDownTestSuite() {
    // The process goes first: its panel, access log and stderr file lie in the folder that is
    // given up next.
    server_.reset();
    dir_.reset();
  }

  static std::filesystem::path panel() { return dir_->path() / "panel"; }
  static std::filesystem::path log_file() { return dir_->path() / "access.log"; }
  static std::string login_url() { return server_->printed("login URL"); }
  static std::string origin() { return login_url().substr(0, login_url().find("/login")); }
  // The 6 is the length of `token=`. The token is taken to the end of the URL, so it has to be the
  // last parameter there.
  static std::string token() { return login_url().substr(login_url().find("token=") + 6); }
  static std::string port() { return origin().substr(origin().rfind(':') + 1); }
  // Reads the key from the account record in the served panel folder, so tests can look for the
  // very value that must not leak. A missing record or field throws and fails the calling test.
  static std::string access_key() {
    return Json::parse(read_file(panel() / "data" / "userInfo.json")).at("access_key").get<std::string>();
  }

  // Opens a new session at each call. It cannot use ASSERT macros, as those need a function
  // returning void, so without a cookie it returns an empty Browser and the caller's next request
  // fails instead.
  static Browser log_in() {
    HttpReply login = http({"GET", login_url(), "", {}, "", ""});
    EXPECT_EQ(login.status, 303);
    EXPECT_EQ(login.cookies.size(), 1U);
    Browser b;
    if (login.cookies.empty()) return b;
    // Cuts the attributes off: `panelauth_sid=…; HttpOnly; …` becomes `panelauth_sid=…`.
    b.cookie = login.cookies[0].substr(0, login.cookies[0].find(';'));
    b.csrf = csrf_of_login(login);
    return b;
  }

  // Sends an operation as the page does, with the form type, the token header and the cookie. The
  // braces fill the request in the order method, URL, body, headers, cookie, CA file; the last is
  // empty because this server speaks plain HTTP.
  static HttpReply call(const Browser& b, const std::string& operation,
                        const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return http({"POST",
                 origin() + "/api/op/" + operation,
                 form(fields),
                 {"X-CSRF-Token: " + b.csrf, "Content-Type: application/x-www-form-urlencoded"},
                 b.cookie,
                 ""});
  }

  // The sandbox cloud's control path (fault modes, recorded requests).
  static Json control(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return http({"POST", control_ + path, form(fields), {}, "", ca_file_}).json();
  }

  // Static because SetUpTestSuite runs before any test object exists, and each test gets a fresh
  // object while the process has to outlive them all.
  static inline std::unique_ptr<ScratchDir> dir_;
  static inline std::unique_ptr<ServeProcess> server_;
  static inline std::string control_;
  static inline std::string ca_file_;
};

TEST_F(ServeTest, LoginTokenIsKeptPrivateAndOnlyTheRightOneOpensASession) {
  const auto file = panel() / "data" / "panelauth_serve.token";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask keeps the nine permission bits, leaving out the file type that st_mode also holds.
  // 0600 means only the owner can read or write the token.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_GE(token().size(), 32U);  // at least 128 bits as hex
  EXPECT_EQ(read_file(file).substr(0, token().size()), token());

  std::string wrong = token();
  // Changes one digit to another hex digit, whatever was there: `a` becomes `b`, anything else
  // becomes `a`. Length and alphabet stay right, so only a comparison of the whole value can
  // refuse it.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""}, {"one digit off", wrong}, {"a prefix", token().substr(0, 16)}, {"too long", token() + "0"}};
  // Both ways in are tried with each bad token, the link and the form post, and neither may hand
  // out a cookie along with its 403.
  for (const auto& [name, offered] : bad) {
    SCOPED_TRACE(name);
    HttpReply get = http({"GET", origin() + "/login?token=" + offered, "", {}, "", ""});
    EXPECT_EQ(get.status, 403);
    EXPECT_TRUE(get.cookies.empty());
    HttpReply post = http({"POST", origin() + "/api/login", form({{"token", offered}}), {}, "", ""});
    EXPECT_EQ(post.status, 403);
    EXPECT_TRUE(post.cookies.empty());
  }
}

TEST_F(ServeTest, SessionCookieIsRandomHttpOnlyAndStrict) {
  // The 303 itself is examined here, so the helper must return the redirect and not follow it: the
  // cookie and the Location header are on that answer.
  HttpReply login = http({"GET", login_url(), "", {}, "", ""});
  ASSERT_EQ(login.status, 303);
  // The page is sent its anti-forgery token in the fragment, which no
  // browser sends on to any server.
  EXPECT_TRUE(std::regex_match(login.headers["location"], std::regex("/#csrf=[0-9a-f]{32}")))
      << login.headers["location"];
  ASSERT_EQ(login.cookies.size(), 1U);
  const std::string& cookie = login.cookies[0];
  EXPECT_TRUE(std::regex_search(cookie, std::regex("^panelauth_sid=[0-9a-f]{32};"))) << cookie;
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " missing in " << cookie;
  }
  // Each login gets its own session id; the form login works the same way.
  HttpReply again = http({"POST", origin() + "/api/login", form({{"token", token()}}), {}, "", ""});
  ASSERT_EQ(again.status, 200);
  ASSERT_EQ(again.cookies.size(), 1U);
  // 47 characters are the 14 of `panelauth_sid=`, the 32 hex digits of the id and the semicolon.
  // Comparing just these shows that the ids differ, not some attribute after them.
  EXPECT_NE(again.cookies[0].substr(0, 47), cookie.substr(0, 47));
}

// Every way a request can lack the right to act for the logged-in browser.
TEST_F(ServeTest, RequestsWithoutTheRightsOfThePageAreRefused) {
  const Browser me = log_in();
  const Browser other = log_in();
  // An operation that succeeds with no fields, so the empty bodies below are valid and a refusal
  // comes from the one thing a case changes.
  const std::string op = origin() + "/api/op/get_ignore_time";
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    HttpRequest request;
    long status;
  };
  // The first two rows show what must pass: an Origin equal to the server's own or none at all,
  // and localhost with the right port as Host. A request without a known session gets 401; one
  // whose session is known but whose Host, Origin or token does not fit gets 403. The sizes lie
  // just past the limits: 70 KiB of body against 64, 40 KiB of header against 32.
  const std::vector<Case> cases = {
      {"allowed as the page sends it",
       {"POST", op, "", {"X-CSRF-Token: " + me.csrf, "Origin: " + origin()}, me.cookie, ""},
       200},
      {"allowed by the name localhost",
       {"POST", op, "", {"X-CSRF-Token: " + me.csrf, "Host: localhost:" + port()}, me.cookie, ""},
       200},
      {"a page of another site",
       {"POST", op, "", {"X-CSRF-Token: " + me.csrf, "Origin: http://evil.example"}, me.cookie, ""},
       403},
      {"another port of this host",
       {"POST", op, "", {"X-CSRF-Token: " + me.csrf, "Origin: http://127.0.0.1:1"}, me.cookie, ""},
       403},
      {"a name rebound to this address",
       {"POST", op, "", {"X-CSRF-Token: " + me.csrf, "Host: evil.example:" + port()}, me.cookie, ""},
       403},
      {"a Host without the port",
       {"POST", op, "", {"X-CSRF-Token: " + me.csrf, "Host: 127.0.0.1"}, me.cookie, ""},
       403},
      {"no session cookie", {"POST", op, "", {"X-CSRF-Token: " + me.csrf}, "", ""}, 401},
      {"a made-up session cookie",
       {"POST", op, "", {"X-CSRF-Token: " + me.csrf}, "panelauth_sid=0123456789abcdef0123456789abcdef", ""},
       401},
      {"no anti-forgery token", {"POST", op, "", {}, me.cookie, ""}, 403},
      {"a wrong anti-forgery token", {"POST", op, "", {"X-CSRF-Token: 00"}, me.cookie, ""}, 403},
      {"another session's anti-forgery token", {"POST", op, "", {"X-CSRF-Token: " + other.csrf}, me.cookie, ""}, 403},
      {"GET on an operation", {"GET", op, "", {"X-CSRF-Token: " + me.csrf}, me.cookie, ""}, 405},
      {"a body that is not a form",
       {"POST", op, "{}", {"X-CSRF-Token: " + me.csrf, "Content-Type: application/json"}, me.cookie, ""},
       415},
      {"a body over 64 KiB",
       {"POST", op, std::string(70 * 1024, 'a'), {"X-CSRF-Token: " + me.csrf, form_type}, me.cookie, ""},
       413},
      {"headers over 32 KiB",
       {"GET", origin() + "/", "", {"X-Filler: " + std::string(40 * 1024, 'a')}, me.cookie, ""},
       431},
      {"the session without a cookie", {"GET", origin() + "/api/session", "", {}, "", ""}, 401},
      {"a QR code without a cookie", {"GET", origin() + "/api/qr?text=x", "", {}, "", ""}, 401},
      {"logging out without the token", {"POST", origin() + "/api/logout", "", {}, me.cookie, ""}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http(c.request).status, c.status);
  }
}

TEST_F(ServeTest, OnlyTheStoreOperationsAreReachable) {
  const Browser b = log_in();
  // The calls carry a valid cookie and token, so the 404 comes from the choice of reachable
  // operations and not from missing rights.
  for (const char* hidden : {"send_cloud", "send_cloud_pro", "send_cloud_v2", "send_cloud_wpanel", "send_cloud_suite",
                             "get_serverid", "create_serverid", "get_ad_list", "no_such_op"}) {
    SCOPED_TRACE(hidden);
    HttpReply r = call(b, hidden, {{"module", "get_product_list"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.json().contains("error"));
  }
  // The list that the server gives the page is checked as well, so a hidden operation is neither
  // callable nor advertised.
  const Json session = http({"GET", origin() + "/api/session", "", {"X-CSRF-Token: " + b.csrf}, b.cookie, ""}).json();
  for (const auto& name : session.at("operations")) {
    EXPECT_FALSE(name.get<std::string>().starts_with("send_cloud")) << name;
    EXPECT_NE(name, "get_serverid");
  }
  HttpReply info = call(b, "get_plugin_info", {{"pluginName", "waf_nginx"}});
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(info.json().at("name"), "waf_nginx");
}

TEST_F(ServeTest, ErrorsToTheHostBecomeStatusesAndTheServerCarriesOn) {
  const Browser b = log_in();
  // Either both fault fields are set or both are null. With null the request is expected to fail
  // on its own parameters.
  struct Case {
    const char* name;
    const char* fault_suffix;  // a sandbox fault for the next matching request, or none
    const char* fault_mode;
    std::string operation;
    std::vector<std::pair<std::string, std::string>> fields;
    long status;
  };
  // Bad input from the browser is 400, while trouble beyond the server is 502. The fault rows send
  // complete fields, so they get past the parameter checks and reach the exchange that is made to
  // fail.
  const std::vector<Case> cases = {
      {"missing parameter", nullptr, nullptr, "check_pay_status", {}, 400},
      {"parameter not a number", nullptr, nullptr, "get_last_paid_time", {{"pid", "x7"}}, 400},
      {"get_plugin_info without a name", nullptr, nullptr, "get_plugin_info", {}, 400},
      {"no payment code from the cloud",
       "Plugin/create_order",
       "empty",
       "get_buy_code",
       {{"pid", kWaf}, {"cycle", "1"}},
       502},
      {"the home site is unreachable (PanelError)",
       "Pluginother/create_order",
       "reset",
       "create_plugin_other_order",
       {{"pid", kWaf}, {"cycle", "1"}, {"type", "0"}},
       502},
      {"the home site's exchange fails",
       "Pluginother/order_stat",
       "reset",
       "get_order_stat",
       {{"oid", "1"}, {"type", "0"}},
       502},
  };
  const std::string key = access_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is ordered right before the call and for one request only, so it is used up here
    // and cannot hit a later case or test on the shared server.
    if (c.fault_suffix != nullptr)
      control("fault", {{"mode", c.fault_mode}, {"suffix", c.fault_suffix}, {"times", "1"}});
    HttpReply r = call(b, c.operation, c.fields);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_TRUE(r.json().contains("error")) << r.body;
    EXPECT_FALSE(r.json().at("error").get<std::string>().empty());
    // An error may quote what was sent to the cloud, so each body is searched for the account's
    // access key.
    EXPECT_EQ(r.body.find(key), std::string::npos);
  }
  // A status result is an answer, not an error.
  HttpReply refused = call(b, "get_buy_code", {{"cycle", "1"}});
  ASSERT_EQ(refused.status, 200);
  // The message says that the parameter pid is missing. Comparing parsed JSON makes the order of
  // members and any escaping of the Chinese text irrelevant.
  EXPECT_EQ(refused.json(), Json::parse(R"({"status": false, "msg": "缺少参数pid"})"));
}

TEST_F(ServeTest, APurchaseRunsFromCatalogueToThePurchasedList) {
  const Browser b = log_in();
  HttpReply catalogue = call(b, "get_business_plugin");
  ASSERT_EQ(catalogue.status, 200);
  // Stays null when no entry matches, which the is_object() check below turns into a clear failure
  // instead of an exception from at().
  Json plugin;
  for (const auto& p : catalogue.json()) {
    if (p.at("name") == "site_monitor") plugin = p;
  }
  ASSERT_TRUE(plugin.is_object()) << catalogue.body;
  const std::string pid = std::to_string(plugin.at("id").get<long long>());

  HttpReply price = call(b, "get_plugin_price", {{"pid", pid}});
  ASSERT_EQ(price.status, 200);
  EXPECT_EQ(price.json().at("status"), true);

  HttpReply order = call(b, "get_buy_code", {{"pid", pid}, {"cycle", "12"}});
  ASSERT_EQ(order.status, 200) << order.body;
  const Json code = order.json();
  ASSERT_EQ(code.at("status"), true) << order.body;
  const std::string oid = code.at("oid").get<std::string>();

  // The payment text travels inside a query string, so it is escaped: a bare `&` or `#` in it
  // would end the parameter early.
  HttpReply qr =
      http({"GET", origin() + "/api/qr?text=" + form_escape(code.at("data").get<std::string>()), "", {}, b.cookie, ""});
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.headers["content-type"], "image/svg+xml");
  EXPECT_TRUE(qr.body.starts_with("<svg")) << qr.body.substr(0, 80);

  // The sandbox pays on the third check; a few more would not hurt.
  bool paid = false;
  // Each check is one poll that moves the payment along, so the loop stops at the first paid
  // answer and gives up after six.
  for (int i = 0; i < 6 && !paid; ++i) {
    HttpReply status = call(b, "check_pay_status", {{"id", oid}});
    ASSERT_EQ(status.status, 200) << status.body;
    paid = status.json().at("status") == true;
  }
  ASSERT_TRUE(paid);

  HttpReply list = call(b, "get_plugin_list");
  ASSERT_EQ(list.status, 200);
  bool listed = false;
  // The list holds pid as a number while the form needed text, so the number is turned into text
  // for the comparison.
  for (const auto& p : list.json()) listed = listed || std::to_string(p.at("pid").get<long long>()) == pid;
  EXPECT_TRUE(listed) << list.body;
}

TEST_F(ServeTest, QrCodesAreBoundedInLength) {
  const Browser b = log_in();
  // The texts go into the URL unescaped, which works because they hold only characters that a
  // query allows. The longest, 2000 characters, is far below the 32 KiB header limit, so its
  // refusal is the QR code's own 400 and not a 431.
  for (const auto& [text, status] : std::vector<std::pair<std::string, long>>{
           {"https://pay.example/qr/abc", 200}, {"", 400}, {std::string(2000, 'a'), 400}}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(http({"GET", origin() + "/api/qr?text=" + text, "", {}, b.cookie, ""}).status, status);
  }
}

// The catalogue is refreshed once per browser session: a second browser must
// not ride on the first one's session flag.
TEST_F(ServeTest, EachBrowserHasItsOwnSession) {
  const Browser first = log_in();
  const Browser second = log_in();
  // Empties the sandbox's record of requests, so what earlier tests and their sessions asked for
  // is not counted below.
  control("clear");
  ASSERT_EQ(call(first, "get_business_plugin").status, 200);
  ASSERT_EQ(call(first, "get_business_plugin").status, 200);
  ASSERT_EQ(call(second, "get_business_plugin").status, 200);
  int asked = 0;
  for (const auto& r : control("requests")) asked += r.at("path") == "/api/Plugin/get_product_list" ? 1 : 0;
  // Three calls, two fetches: the first browser's first call asks the cloud, its second does not,
  // and the second browser's call asks again. One would mean a flag shared between sessions, three
  // a flag that is not kept.
  EXPECT_EQ(asked, 2);

  // Logging out ends only that browser's session.
  HttpReply out = http({"POST", origin() + "/api/logout", "", {"X-CSRF-Token: " + first.csrf}, first.cookie, ""});
  EXPECT_EQ(out.status, 200);
  // The old cookie and token are sent again after the logout. 401 shows that the session is gone
  // on the server, not just forgotten by the browser.
  EXPECT_EQ(call(first, "get_ignore_time").status, 401);
  EXPECT_EQ(call(second, "get_ignore_time").status, 200);
}

TEST_F(ServeTest, TheAccessLogHoldsNoSecret) {
  const Browser b = log_in();
  // One recognisable value is sent both as a form field and as a login token in the query, so a
  // single search covers both places.
  const std::string marker = "form_value_that_must_not_be_logged";
  ASSERT_EQ(call(b, "get_plugin_info", {{"pluginName", marker}}).status, 200);
  http({"GET", origin() + "/login?token=" + marker, "", {}, "", ""});
  // Puts the real token into the path itself, where leaving out only the query string would not
  // keep it from the log.
  http({"GET", origin() + "/" + token(), "", {}, "", ""});
  // A failed catalogue refresh makes the module write its error text to the
  // log too (in a session of its own: this one has refreshed it already).
  control("fault", {{"mode", "reset"}, {"suffix", "Plugin/get_product_list"}, {"times", "1"}});
  call(log_in(), "get_business_plugin");
  ASSERT_EQ(call(b, "get_ignore_time").status, 200);

  // A line is written when its request ends, just after the answer is sent.
  std::string log;
  // The awaited line belongs to the last request sent. Up to 100 looks 50 ms apart give it about
  // five seconds before the checks below fail.
  for (int i = 0; i < 100 && log.find("POST /api/op/get_ignore_time 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = read_file(log_file());
  }
  // Proves that the log was written and names the operation. Without this an empty log would pass
  // the search for secrets.
  ASSERT_NE(log.find("POST /api/op/get_plugin_info 200"), std::string::npos) << log;
  EXPECT_NE(log.find("module: "), std::string::npos) << log;
  const std::string cookie_value = b.cookie.substr(b.cookie.find('=') + 1);
  const std::vector<std::pair<const char*, std::string>> secrets = {{"access key", access_key()},
                                                                    {"login token", token()},
                                                                    {"session cookie", cookie_value},
                                                                    {"anti-forgery token", b.csrf},
                                                                    {"form value", marker}};
  for (const auto& [name, secret] : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << name << " in\n" << log;
}

// A cloud that repeats what it was sent puts the key into a successful
// answer: the browser gets that answer with the key masked, as it would an
// error that quotes it.
TEST_F(ServeTest, SuccessfulResultsAreMaskedLikeErrors) {
  const Browser b = log_in();
  const std::string key = access_key();
  const Json uid = Json::parse(read_file(panel() / "data" / "userInfo.json")).at("uid");
  // Operations that hand the cloud's answer back as it came.
  for (const auto& [operation, path] : std::vector<std::pair<std::string, std::string>>{
           {"get_credits", "v2/user/get_credits"},
           {"get_order_status", "invite/get_order_status"},
           {"get_product_discount_by", "invite/get_product_discount_by"}}) {
    SCOPED_TRACE(operation);
    control("fault", {{"mode", "echo"}, {"suffix", path}, {"times", "1"}});
    const HttpReply r = call(b, operation);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
    const Json echoed = r.json().at("data");
    EXPECT_EQ(echoed.at("access_key"), "***");
    // The echoed uid comes back as text because the request sent it as a form field, so the number
    // in the record is converted before comparing. The check also shows that masking replaced the
    // key alone.
    EXPECT_EQ(echoed.at("uid").get<std::string>(), python_str(uid)) << "the rest of the answer came through";
  }
}

// ---- Start-up and shutdown, each with a server of its own ----

// A login URL stops working when serve starts again: whoever saw it (in a
// browser's history, or by holding the port while serve was down) cannot
// use it later. --keep-token is the operator's choice to keep it.
TEST(ServeStartTest, EveryStartMakesANewTokenUnlessToldToKeepIt) {
  ScratchDir dir;
  const auto panel = dir.path() / "panel";
  std::filesystem::create_directories(panel);
  const auto file = panel / "data" / "panelauth_serve.token";
  struct Start {
    std::string token;
    std::string origin;
  };
  // Starts a server, runs `check` while it is up, then stops it and expects a clean exit. Each
  // server has ended before the next starts on the same panel folder, so the token file is all
  // that passes between them.
  const auto run = [&](const std::vector<std::string>& extra, const auto& check) {
    std::vector<std::string> args{"serve", "--port", "0", "--panel", panel.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ServeProcess server(args, dir.path() / "stderr.txt");
    ASSERT_TRUE(server.running()) << server.errors();
    const std::string url = server.printed("login URL");
    check(Start{url.substr(url.find("token=") + 6), url.substr(0, url.find("/login"))});
    EXPECT_EQ(server.stop(), 0);
  };
  // A 303 is the sign of an accepted token; a refused one gets 403.
  const auto logs_in = [](const Start& s, const std::string& token) {
    return http({"GET", s.origin + "/login?token=" + token, "", {}, "", ""}).status == 303;
  };
  // Returns the token file's first line after checking that the file is private. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  const auto kept = [&] {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    const std::string text = read_file(file);
    return text.substr(0, text.find('\n'));
  };

  std::string first;
  run({}, [&](const Start& s) {
    first = s.token;
    EXPECT_EQ(kept(), first);
    EXPECT_TRUE(logs_in(s, first));
  });
  std::string second;
  run({}, [&](const Start& s) {
    second = s.token;
    EXPECT_NE(second, first);
    EXPECT_EQ(kept(), second);
    EXPECT_FALSE(logs_in(s, first)) << "the last start's token still opens a session";
    EXPECT_TRUE(logs_in(s, second));
  });
  // Opens the file to other readers on purpose, so the 0600 check in kept() can pass only if the
  // start with --keep-token tightens the mode again.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  run({"--keep-token"}, [&](const Start& s) {
    EXPECT_EQ(s.token, second);
    EXPECT_EQ(kept(), second) << "kept, and made private again";
    EXPECT_TRUE(logs_in(s, second));
  });
  std::filesystem::remove(file);
  run({"--keep-token"}, [&](const Start& s) {
    EXPECT_NE(s.token, second);
    EXPECT_EQ(kept(), s.token) << "none to keep: a new one is made";
  });
}

TEST(ServeStartTest, UnsafeOrInconsistentOptionsAreRefused) {
  ScratchDir dir;
  const auto used_panel = dir.path() / "used";
  std::filesystem::create_directories(used_panel / "data");
  // A made-up record whose exact text is compared at the end, to show that the refused sandbox
  // start did not overwrite an account already in the folder.
  const std::string real_account = R"({"uid": 7, "access_key": "real-account-key-000000"})";
  std::ofstream(used_panel / "data" / "userInfo.json") << real_account;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A piece of the error text particular to the case, so that a start refused for some other
    // reason does not pass.
    const char* says;
  };
  const std::vector<Case> cases = {
      {"another address without TLS", {"serve", "--bind", "127.0.0.2", "--port", "0"}, "without TLS"},
      {"a certificate without its key", {"serve", "--tls-cert", "/nonexistent.pem", "--port", "0"}, "go together"},
      {"the sandbox in a used panel folder",
       {"serve", "--sandbox", "--port", "0", "--panel", used_panel.string()},
       "empty folder"},
      {"an idle time that is not one", {"serve", "--session-idle", "soon", "--port", "0"}, "--session-idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess run(c.args, dir.path() / "stderr.txt");
    EXPECT_FALSE(run.running());
    // Status 2 stands for options that are refused; a log path that cannot be used ends with 1 in
    // a later test.
    EXPECT_EQ(run.stop(), 2);
    EXPECT_NE(run.errors().find(c.says), std::string::npos) << run.errors();
  }
  EXPECT_EQ(read_file(used_panel / "data" / "userInfo.json"), real_account);
}

// What doctor would find fatal but serve still runs with: the placeholder
// cloud address, a record that is missing or unusable. Each is one line of
// the log and one notice of /api/session, which the page shows as a banner.
TEST(ServeStartTest, APlaceholderCloudAndAMissingOrUnusableRecordAreAnnounced) {
  ScratchDir dir;
  const std::string key = "canary-key-0123456789abcdef";
  const std::string good = R"({"uid": 7, "access_key": ")" + key + R"("})";
  const std::vector<std::string> placeholder{"--cloud", "https://cloud.vardo.example/api/"};
  // Configured, and refusing at once: nothing at start asks it anything.
  const std::vector<std::string> configured{"--cloud", "https://127.0.0.1:9/api/"};
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no record file
    std::vector<std::string> args;
    // The expected notices in their order. Their number is also the number of notice lines
    // expected in the log, so an empty list demands silence.
    std::vector<std::string> kinds;
    std::vector<std::string> logged;
  };
  // The record cut short ends inside the key, without the closing quote. The parser therefore
  // fails on text that holds the key, and an error message quoting its input would be caught by
  // the searches below.
  const std::vector<Case> cases = {
      {"nothing configured",
       std::nullopt,
       placeholder,
       {"cloud", "account"},
       {"the cloud address is the placeholder https://cloud.vardo.example/api/ (not configured)",
        "the panel has no account record"}},
      {"a record cut short",
       R"({"uid": 7, "access_key": ")" + key,
       configured,
       {"account_unusable"},
       {"not valid JSON"}},
      {"a record without a key", R"({"uid": 7})", configured, {"account_unusable"}, {"no access key"}},
      {"a placeholder cloud only", good, placeholder, {"cloud"}, {"placeholder"}},
      {"everything in place", good, configured, {}, {}},
      {"the sandbox", std::nullopt, {"--sandbox"}, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder and a log for each case, so no record or notice of an earlier one is seen by the
    // next.
    const auto panel = dir.path() / ("panel" + std::to_string(++n));
    const auto log = dir.path() / ("serve" + std::to_string(n) + ".log");
    std::filesystem::create_directories(panel / "data");
    if (c.record) std::ofstream(panel / "data" / "userInfo.json") << *c.record;
    // The sandbox makes its own demo panel.
    std::vector<std::string> args{"serve", "--port", "0", "--log", log.string()};
    // front() is valid because no case has an empty argument list.
    if (c.args.front() != "--sandbox") args.insert(args.end(), {"--panel", panel.string()});
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServeProcess server(args, dir.path() / "stderr.txt");
    ASSERT_TRUE(server.running()) << server.errors();

    const std::string text = read_file(log);
    std::size_t lines = 0;
    // Counts by searching again from one past the last hit. In the first case the cloud and the
    // account give two hits, matching its two kinds.
    for (std::size_t at = text.find(" notice: "); at != std::string::npos; at = text.find(" notice: ", at + 1)) ++lines;
    EXPECT_EQ(lines, c.kinds.size()) << text;
    for (const auto& words : c.logged) EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
    EXPECT_EQ(text.find(key), std::string::npos) << "the access key reached the log";

    const std::string url = server.printed("login URL");
    HttpReply login = http({"GET", url, "", {}, "", ""});
    ASSERT_EQ(login.cookies.size(), 1U);
    const Json session = http({"GET",
                               url.substr(0, url.find("/login")) + "/api/session",
                               "",
                               {"X-CSRF-Token: " + csrf_of_login(login)},
                               login.cookies[0].substr(0, login.cookies[0].find(';')),
                               ""})
                             .json();
    std::vector<std::string> kinds;
    for (const auto& notice : session.at("notices")) {
      kinds.push_back(notice.at("kind").get<std::string>());
      EXPECT_EQ(notice.at("detail").get<std::string>().find(key), std::string::npos);
    }
    // Compares the whole list, so a missing, extra or reordered notice fails.
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(server.stop(), 0);
  }
}

// --log is opened as --session and --cache files are: never through a link
// that someone may have planted in a shared folder, never a FIFO (which would
// hang the start), and the file the link names is left alone.
TEST(ServeStartTest, ALogPathThatIsALinkOrAFifoIsRefused) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "panel");
  std::ofstream(dir.path() / "victim") << "keep";
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "link.log");
  // Opening this link with leave to create would make `new-file`. Its absence at the end shows
  // that the link was not followed, not merely that the start failed.
  std::filesystem::create_symlink(dir.path() / "new-file", dir.path() / "dangling.log");
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so the refusal
  // has to come without such a wait.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"a link to a file", "link.log", "a symbolic link is not followed"},
      {"a link to nothing yet", "dangling.log", "a symbolic link is not followed"},
      {"a FIFO", "fifo.log", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess run(
        {"serve", "--port", "0", "--panel", (dir.path() / "panel").string(), "--log", (dir.path() / c.file).string()},
        dir.path() / "stderr.txt");
    EXPECT_FALSE(run.running());
    EXPECT_EQ(run.stop(), 1);
    EXPECT_NE(run.errors().find(c.says), std::string::npos) << run.errors();
  }
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new-file"));
}

// Started as a systemd service, serve's standard output is the journal, which
// is kept and which others may read: the login URL is printed without its
// token, naming the private file that holds it.
TEST(ServeStartTest, TheJournalGetsTheTokensFileNotTheToken) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "panel");
  const auto out = dir.path() / "journal.txt";
  // The file is created first because its device and inode numbers must be known before the
  // process starts.
  std::ofstream(out).close();
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // systemd sets JOURNAL_STREAM to `device:inode` of the stream it connected to the journal.
  // Giving the numbers of the file that receives standard output makes the process take that file
  // for the journal.
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  int status = -1;
  // The shell appends to the file already measured, so the numbers still match. `timeout` ends the
  // server with SIGTERM after two seconds, by which time it must have printed its login lines.
  run_process("JOURNAL_STREAM=" + stream + " timeout -s TERM 2 " + PANELAUTH_BIN + " serve --port 0 --panel '" +
                  (dir.path() / "panel").string() + "' >>'" + out.string() + "' 2>/dev/null </dev/null",
              &status);
  const std::string journal = read_file(out);
  const std::string token = read_file(dir.path() / "panel" / "data" / "panelauth_serve.token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(journal.find(token), std::string::npos) << journal;
  EXPECT_NE(journal.find("login URL:"), std::string::npos) << journal;
  EXPECT_NE(journal.find((dir.path() / "panel" / "data" / "panelauth_serve.token").string()), std::string::npos)
      << journal;
}

TEST(ServeStartTest, AnotherAddressIsServedOverVerifiedTls) {
  ScratchDir dir;
  // The certificate is made for this very address, since the client checks the name as well as the
  // issuer.
  const sandbox::Certificates certs = sandbox::make_certificates({"127.0.0.2"});
  std::ofstream(dir.path() / "cert.pem") << certs.cert_pem;
  std::ofstream(dir.path() / "key.pem") << certs.key_pem;
  std::ofstream(dir.path() / "ca.pem") << certs.ca_pem;
  std::filesystem::create_directories(dir.path() / "panel");
  ServeProcess server(
      {"serve", "--bind", "127.0.0.2", "--port", "0", "--panel", (dir.path() / "panel").string(), "--tls-cert",
       (dir.path() / "cert.pem").string(), "--tls-key", (dir.path() / "key.pem").string()},
      dir.path() / "stderr.txt");
  ASSERT_TRUE(server.running()) << server.errors();
  const std::string url = server.printed("login URL");
  ASSERT_TRUE(url.starts_with("https://127.0.0.2:")) << server.output();
  HttpReply login = http({"GET", url, "", {}, "", (dir.path() / "ca.pem").string()});
  EXPECT_EQ(login.status, 303);
  ASSERT_EQ(login.cookies.size(), 1U);
  // Secure keeps a browser from sending the cookie over plain HTTP, and is expected here because
  // this server speaks TLS.
  EXPECT_NE(login.cookies[0].find("; Secure"), std::string::npos) << login.cookies[0];
  // A client that does not trust the certificate gets nowhere.
  EXPECT_THROW(http({"GET", url, "", {}, "", ""}), std::runtime_error);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeStopTest, SigtermLetsTheRequestInProgressFinish) {
  ScratchDir dir;
  ServeProcess server({"serve", "--sandbox", "--port", "0", "--panel", (dir.path() / "panel").string()},
                      dir.path() / "stderr.txt");
  ASSERT_TRUE(server.running()) << server.errors();
  std::smatch m;
  const std::string out = server.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(control: (\S+), CA file (\S+)\))")));
  const std::string control = m[1].str();
  const std::string ca = m[2].str();
  auto sandbox = [&](const std::string& path, const std::string& body) {
    return http({"POST", control + path, body, {}, "", ca}).json();
  };
  const std::string login_url = server.printed("login URL");
  const std::string origin = login_url.substr(0, login_url.find("/login"));
  HttpReply login = http({"GET", login_url, "", {}, "", ""});
  ASSERT_EQ(login.cookies.size(), 1U);
  const std::string cookie = login.cookies[0].substr(0, login.cookies[0].find(';'));
  const std::string csrf = csrf_of_login(login);

  sandbox("slow", "ms=1500");
  // The delay applies to the next get_credits request only. Its 1500 ms are the time in which the
  // signal has to arrive while the answer is still outstanding.
  sandbox("fault", "mode=slow&suffix=v2/user/get_credits&times=1");
  // Clears the recorded requests before the slow call starts, so that any entry seen by the loop
  // below belongs to that call.
  sandbox("clear", "");
  // launch::async makes the request start at once; a deferred call would run only at get(), after
  // the signal. The captured strings are declared earlier and so outlive the future, whose
  // destructor waits for the thread if an ASSERT leaves the test early.
  auto slow = std::async(std::launch::async, [&] {
    return http({"POST", origin + "/api/op/get_credits", "", {"X-CSRF-Token: " + csrf}, cookie, ""});
  });
  // Once the cloud has the request, the web front is in the middle of it.
  bool in_progress = false;
  for (int i = 0; i < 200 && !in_progress; ++i) {
    in_progress = !sandbox("requests", "").empty();
    if (!in_progress) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(in_progress);
  // Sent only once the cloud holds the request: earlier, the server might stop before accepting
  // it, and the test would show nothing about work in progress.
  kill(server.pid(), SIGTERM);
  HttpReply finished = slow.get();
  EXPECT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.json().at("status"), true) << finished.body;
  // Waits for the process to end by itself after the signal; 0 means an orderly stop and not death
  // by SIGTERM.
  EXPECT_EQ(server.wait(), 0) << server.errors();
}

}  // namespace
}  // namespace vardo::testing
