// The account's access key never leaves through a door it should not: a
// canary key in the account record (and accepted by the sandbox cloud) is run
// through every failure the module can meet, and looked for in every result,
// error text, line of output, file of the panel, session and cache. Only
// create_serverid legitimately returns the record that holds it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "app/common/redact.hpp"
#include "codec/secret.hpp"
#include "command_runner.hpp"
#include "redis_fixture.hpp"
#include "sandbox/panel.hpp"
#include "serve_fixture.hpp"

namespace vardo {
namespace {

namespace fs = std::filesystem;
using sandbox::Fault;
using testing::RefusingPort;
using Params = std::map<std::string, std::string>;

// expect_clean searches for both strings, and kFragment must stay a substring of kCanary: if one
// is changed without the other, partly masked keys would pass unseen.
constexpr const char* kCanary = "CANARY-7f3a9c-DO-NOT-LEAK";
constexpr const char* kFragment = "7f3a9c";  // a cut or partly masked key still shows this

// An answer without a status counts as false, and the is_object test comes first so that a list or
// a text gives false instead of being asked for a key.
bool status_true(const Json& answer) { return answer.is_object() && answer.value("status", false) == true; }

// Every operation of the registry with the arguments it takes, once with the
// parameters its road needs and once with none (the missing-parameter road).
struct Invocation {
  // Names the call in failure messages. For an operation's plain form it equals the operation name
  // exactly, and posting_roads selects on that equality.
  std::string label;
  std::string operation;
  std::vector<Arg> args;
};

// Every parameter that some operation reads.
Params full_parameters() {
  // The values are strings because they stand in for query or form fields. The same map feeds the
  // in-process calls as a Get and the web front test as posted form fields.
  return {{"pid", "100000101"},
          {"cycle", "1"},
          {"type", "1"},
          {"oid", "880001"},
          {"id", "880001"},
          {"wxoid", "880001"},
          {"suite_id", "1"},
          {"order_id", "880001"},
          {"code", "VCH-WAF-3M"},
          {"status", "1"},
          {"num", "1"},
          {"kf", "1"},
          {"pluginName", "waf_nginx"},
          {"limit_time", "-100"},
          {"coupon", "C-1"},
          {"source", "1"}};
}

// Walks the registry, so a new operation with a known signature is covered without a change here.
// A new transport also needs an entry in transport_paths, because at() throws std::out_of_range
// for a name that is not in the map.
std::vector<Invocation> every_operation() {
  const Get full(full_parameters());
  const std::map<std::string_view, const char*> transport_paths{{"send_cloud", "get_coupon_list"},
                                                                {"send_cloud_pro", "get_order_status"},
                                                                {"send_cloud_v2", "v2/user/get_credits"},
                                                                {"send_cloud_wpanel", "get_plugin_remarks"},
                                                                {"send_cloud_suite", "index"}};
  std::vector<Invocation> calls;
  for (const OperationInfo& op : operations()) {
    const std::string name(op.name);
    // There is no default branch: a signature not listed here would add no call, and its
    // operations would go untested without any failure.
    switch (op.signature) {
      case Signature::Get:
        calls.push_back({name, name, {full}});
        calls.push_back({name + " without parameters", name, {Get::empty()}});
        break;
      case Signature::Nothing: calls.push_back({name, name, {}}); break;
      case Signature::Force:
        calls.push_back({name, name, {}});
        calls.push_back({name + "(true)", name, {Json(true)}});
        break;
      case Signature::Transport:
        calls.push_back({name, name, {Json(transport_paths.at(op.name)), Json{{"pid", "100000101"}}}});
        // The number 42 stands where a path text belongs, which drives the transport down its
        // bad-argument road. The longer label keeps this form out of posting_roads.
        calls.push_back({name + " with a bad path", name, {Json(42), Json::object()}});
        break;
      case Signature::PluginName:
        calls.push_back({name, name, {Json("waf_nginx")}});
        calls.push_back({name + " unknown", name, {Json("no_such_plugin")}});
        break;
    }
  }
  return calls;
}

// The roads that post: the five transports and the home site's two
// operations, for a new and a renewal order.
std::vector<Invocation> posting_roads() {
  std::vector<Invocation> roads;
  for (const Invocation& call : every_operation()) {
    // Comparing label with operation keeps the plain form of each transport and drops the "with a
    // bad path" one. Five transports plus two operations for two order types make nine roads.
    if (call.operation.starts_with("send_cloud") && call.label == call.operation) roads.push_back(call);
  }
  for (const char* type : {"0", "1"}) {
    roads.push_back({std::string("create_plugin_other_order type=") + type,
                     "create_plugin_other_order",
                     {Get(Params{{"pid", "100000101"}, {"cycle", "1"}, {"type", type}})}});
    roads.push_back({std::string("get_order_stat type=") + type,
                     "get_order_stat",
                     {Get(Params{{"oid", "880001"}, {"type", type}})}});
  }
  return roads;
}

// One sandbox cloud serves a whole suite through the static members, while the panel folder,
// session and cache are members of the fixture object and so start fresh for each test. Tests run
// calls through exercise, or check texts with expect_clean themselves, and finish with
// expect_nothing_left to search what the calls left behind.
class Secrets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = std::make_unique<testing::ScratchDir>();
    // The sandbox keeps the account it finds in its state folder.
    testing::write_file(state_->path() / "cloud" / "account.json", account().dump());
    sandbox::Options options;
    options.state_dir = (state_->path() / "cloud").string();
    cloud_ = std::make_unique<sandbox::Sandbox>(options);
    cloud_->start();
  }
  static void TearDownTestSuite() {
    // The sandbox goes before the scratch directory because its state folder lies inside that
    // directory.
    cloud_.reset();
    state_.reset();
  }

  // The same record seeds the sandbox's account and the panel's userInfo.json. That match is what
  // makes the cloud accept the canary, so both must keep coming from here.
  static Json account() { return Json{{"uid", 1001}, {"username", "canary"}, {"access_key", kCanary}}; }

  // The sandbox outlives each test, so a fault left by the previous one must be cleared here. The
  // slow delay of 2000 ms has to stay above the 500 ms timeout in settings(), or slow answers
  // would arrive in time. The data folder must exist before login writes into it.
  void SetUp() override {
    cloud_->set_fault(Fault::None);
    cloud_->set_slow_delay(std::chrono::milliseconds(2000));
    fs::create_directories(data());
    login(account().dump());
  }

  fs::path panel() const { return dir_.path() / "panel"; }
  fs::path data() const { return panel() / "data"; }
  void login(const std::string& record) { testing::write_file(data() / "userInfo.json", record); }

  native::Settings settings() const {
    native::Settings s = sandbox::panel_settings(*cloud_, panel());
    s.timeout = std::chrono::milliseconds(500);
    s.connect_timeout = std::chrono::milliseconds(500);
    // 1 << 20 is 1,048,576 bytes, the limit set on the size of one answer.
    s.max_answer_bytes = std::size_t{1} << 20;
    return s;
  }

  // Where a leak would show, with the text around it.
  void expect_clean(const std::string& where, const std::string& text) {
    // The whole key is tried first, then the fragment. Since a whole key contains the fragment
    // too, the return after the first hit keeps one leak from being reported twice.
    for (const char* needle : {kCanary, kFragment}) {
      const auto at = text.find(needle);
      if (at != std::string::npos) {
        // The position is unsigned, so subtracting 60 from a smaller one would wrap round to a
        // huge number. A hit at 200 prints characters 140 to 299, which includes the 25 characters
        // of the key; a hit at 10 prints from 0.
        const auto from = at < 60 ? 0 : at - 60;
        ADD_FAILURE() << "the access key reached " << where << ": ..." << text.substr(from, 160) << "...";
        return;
      }
    }
  }

  // Runs one call; its result (unless it is the record itself) and its error
  // text must not hold the key.
  void exercise(Host& host, const Invocation& call, const std::string& condition) {
    const std::string where = call.label + " with " + condition;
    // A result and an exception are equally acceptable here; what counts is that neither text
    // holds the key. An exception not derived from std::exception is not caught and fails the
    // test.
    try {
      Json result = vardo::call(host, call.operation, call.args);
      // The exemption covers the result of create_serverid alone. If that operation throws, its
      // error text is searched like any other.
      if (call.operation != "create_serverid") expect_clean(where + ": the result", dumps(result));
    } catch (const std::exception& e) {
      expect_clean(where + ": the error", e.what());
    }
  }

  // Everything a run leaves behind besides the account record.
  void expect_nothing_left(const std::string& condition, const std::string& output) {
    expect_clean(condition + ": the module's output", output);
    expect_clean(condition + ": the session", session_.snapshot().dump());
    expect_clean(condition + ": the cache", cache_.snapshot().dump());
    // The walk also reads the session, cache and log files that the command and web front tests
    // place under panel(), so moving those elsewhere would take them out of the search.
    for (const auto& entry : fs::recursive_directory_iterator(panel())) {
      // The account record is skipped by its full path, not by its name, so a copy of
      // userInfo.json in another folder would still be searched.
      if (!entry.is_regular_file() || entry.path() == data() / "userInfo.json") continue;
      expect_clean(condition + ": " + entry.path().filename().string(), testing::read_file(entry.path()));
    }
  }

  static inline std::unique_ptr<testing::ScratchDir> state_;
  static inline std::unique_ptr<sandbox::Sandbox> cloud_;
  testing::ScratchDir dir_;
  native::MemorySession session_;
  native::MemoryCache cache_;
};

// Each condition gets its own host and output stream, but session_ and cache_ carry over, so later
// conditions also run on what earlier ones stored there.
TEST_F(Secrets, NoOperationLetsTheKeyOutWhateverTheCloudDoes) {
  const std::vector<std::pair<const char*, std::optional<Fault>>> conditions{
      {"a working cloud", Fault::None},
      {"an HTML page", Fault::Html},
      {"an empty body", Fault::Empty},
      {"a body that is not JSON", Fault::NotJson},
      {"unicode spaces", Fault::UnicodeSpace},
      {"a reset", Fault::Reset},
      {"a huge body", Fault::Huge},
      {"a server error", Fault::Http500Json},
      {"a lost answer", Fault::ExecuteThenReset},
      {"no cloud at all", std::nullopt},
  };
  const RefusingPort refusing;
  for (const auto& [condition, fault] : conditions) {
    SCOPED_TRACE(condition);
    native::Settings s = settings();
    // No fault value means no cloud. Both addresses must point at the refusing port, since
    // redirecting just one would leave the other set of operations talking to the sandbox.
    if (!fault) {
      s.cloud_api = refusing.url() + "/api/";
      s.home = refusing.url();
    }
    std::ostringstream output;
    native::NativeHost native(s, output);
    native.bind_session(&session_);
    native.bind_cache(&cache_);
    Host host = native.host();
    cloud_->set_fault(fault.value_or(Fault::None));
    for (const Invocation& call : every_operation()) exercise(host, call, condition);
    expect_nothing_left(condition, output.str());
    // An empty optional does not equal Fault::None, so the case without a cloud skips these checks
    // although the sandbox itself was set to None for it.
    if (fault == Fault::None) {
      // The key is live: the cloud accepts it and the record carries it, so
      // a leak of it would have shown above.
      EXPECT_TRUE(status_true(vardo::call(host, "get_credits", {Get::empty()})));
      EXPECT_NE(dumps(vardo::call(host, "create_serverid", {Get::none()})).find(kCanary), std::string::npos);
    }
  }
}

// Slow answers come after 2000 ms and the client gives up at 500 ms, so calls here can each cost a
// full timeout. Running the nine posting roads instead of the whole registry keeps that time
// bounded.
TEST_F(Secrets, AnswerThatComesTooLateOrNeverLetsNoKeyOut) {
  std::ostringstream output;
  native::NativeHost native(settings(), output);
  native.bind_session(&session_);
  Host host = native.host();
  for (const Fault fault : {Fault::Slow, Fault::Hang}) {
    const std::string condition(sandbox::fault_name(fault));
    cloud_->set_fault(fault);
    for (const Invocation& road : posting_roads()) exercise(host, road, condition);
  }
  expect_nothing_left("slow and hanging answers", output.str());
  // Proves that failures really were written to the stream; a search of an empty output would pass
  // without showing anything.
  EXPECT_NE(output.str().find("HttpError"), std::string::npos) << "send_cloud reported its failures";
}

TEST_F(Secrets, BadAccountRecordsLetNoKeyOut) {
  const std::string key = kCanary;
  // Each record holds the canary but is wrong in a different way: broken JSON, the wrong shape, a
  // missing or bad field, or uid 1002 where the sandbox knows 1001. The cloud works normally
  // throughout, so the failures come from the record.
  const std::vector<std::pair<const char*, std::string>> records{
      {"no uid", R"({"username": "canary", "access_key": ")" + key + "\"}"},
      {"cut short", R"({"uid": 1001, "access_key": ")" + key + "\", \"serverid"},
      {"a list", "[\"" + key + "\"]"},
      {"a text", "\"" + key + "\""},
      {"a key that is an object", R"({"uid": 1001, "access_key": {"k": ")" + key + "\"}}"},
      {"a key of the wrong account", R"({"uid": 1002, "access_key": ")" + key + "\"}"},
      {"a status key", R"({"status": false, "uid": 1001, "access_key": ")" + key + "\"}"},
      {"a bad identifier", R"({"uid": 1001, "access_key": ")" + key + R"(", "serverid": "x"})"},
      {"not UTF-8", R"({"uid": 1001, "access_key": ")" + key + "\xff\"}"},
  };
  std::ostringstream output;
  native::NativeHost native(settings(), output);
  native.bind_session(&session_);
  native.bind_cache(&cache_);
  Host host = native.host();
  // One host serves all the records, with login rewriting userInfo.json beneath it before each
  // round. Session, cache and output therefore build up and are searched once at the end.
  for (const auto& [condition, record] : records) {
    SCOPED_TRACE(condition);
    login(record);
    for (const Invocation& call : every_operation()) exercise(host, call, std::string("a record with ") + condition);
  }
  expect_nothing_left("bad records", output.str());
}

// ---- The command ----

class SecretsOfTheCommand : public Secrets {
 protected:
  // The words go into the shell line unquoted so that the shell splits them into arguments, while
  // paths stand in single quotes and so must not contain one. The one timeout value sets both the
  // connect and the whole-call limit.
  testing::Outcome run(const std::string& words, const std::string& timeout = "0.5") {
    const auto err_file = panel() / "stderr.txt";
    const std::string line = std::string(PANELAUTH_BIN) + " " + words + " --panel '" + panel().string() +
                             "' --cloud '" + cloud_->api_root() + "' --home '" + cloud_->home() + "' --ca-file '" +
                             cloud_->ca_file() + "' --timeout " + timeout + " --connect-timeout " + timeout + " 2>'" +
                             err_file.string() + "'";
    testing::Outcome outcome{};
    outcome.out = testing::run_process(line, &outcome.status);
    outcome.err = testing::read_file(err_file);
    // The text has already been handed to the caller in outcome.err, and removing the file keeps
    // it out of the later walk over the panel.
    fs::remove(err_file);
    return outcome;
  }

  // Starts with a space so it can be appended directly to the words. Every call is a new process,
  // so these files are what carries session and cache from one call to the next.
  std::string files() const {
    return " --session '" + (panel() / "session.json").string() + "' --cache '" + (panel() / "cache.json").string() +
           "'";
  }
};

TEST_F(SecretsOfTheCommand, CallPrintsNoKeyOnEitherStream) {
  // The roads that report a failure in words: send_cloud's output, the
  // home site's errors, the module's own errors, usage errors.
  const std::vector<std::string> calls{
      "send_cloud get_product_list",
      "send_cloud_v2 v2/user/get_credits",
      "create_plugin_other_order pid=100000101 cycle=1 type=0",
      "get_order_stat oid=880001 type=1",
      "get_buy_code pid=100000101 cycle=1",
      "get_apply_copon",
      "get_plugin_price pluginName=no_such_plugin",
      "get_order_stat",
      "get_last_paid_time pid=x",
      "no_such_operation",
  };
  for (const Fault fault : {Fault::None, Fault::Html, Fault::Reset, Fault::Hang, Fault::ExecuteThenReset}) {
    const std::string condition(sandbox::fault_name(fault));
    cloud_->set_fault(fault);
    for (const std::string& words : calls) {
      const testing::Outcome outcome = run("call " + words + files());
      expect_clean("'" + words + "' with " + condition + ": standard output", outcome.out);
      expect_clean("'" + words + "' with " + condition + ": standard error", outcome.err);
    }
  }
  cloud_->set_fault(Fault::None);
  // This record has the key but no uid, and the cloud works again, so what the calls report now
  // stems from the record.
  login(R"({"access_key": ")" + std::string(kCanary) + "\"}");
  for (const std::string& words : calls) {
    const testing::Outcome outcome = run("call " + words + files());
    expect_clean("'" + words + "' with a record without uid", outcome.out + outcome.err);
  }
  // The output is empty because both streams were searched after every call. The session and cache
  // that matter here are the JSON files in the panel, which the walk reads.
  expect_nothing_left("the command", "");
}

TEST_F(SecretsOfTheCommand, DoctorShowsNoKeyWhatTheCloudDoes) {
  for (const Fault fault : {Fault::None, Fault::Html, Fault::Reset, Fault::Hang}) {
    const std::string condition(sandbox::fault_name(fault));
    cloud_->set_fault(fault);
    for (const char* words : {"doctor", "doctor --json"}) {
      const testing::Outcome outcome = run(words);
      // An empty report would pass the search for the key, so the doctor must have printed
      // something under every fault.
      EXPECT_NE(outcome.out, "") << words << " with " << condition << " printed no report: " << outcome.err;
      expect_clean(std::string(words) + " with " + condition + ": standard output", outcome.out);
      expect_clean(std::string(words) + " with " + condition + ": standard error", outcome.err);
    }
  }
  expect_nothing_left("the doctor", "");
}

// ---- The web front ----

using SecretsOfTheWebFront = SecretsOfTheCommand;

TEST_F(SecretsOfTheWebFront, AnswersAndTheAccessLogHoldNoKey) {
  const fs::path log = panel() / "access.log";
  testing::ServeProcess server(
      {"serve", "--port", "0", "--panel", panel().string(), "--cloud", cloud_->api_root(), "--home", cloud_->home(),
       "--ca-file", cloud_->ca_file(), "--timeout", "0.5", "--connect-timeout", "0.5", "--log", log.string()},
      dir_.path() / "serve.err");
  ASSERT_TRUE(server.running()) << server.errors();
  const std::string login = server.printed("login URL");
  const std::string origin = login.substr(0, login.find("/login"));
  const testing::HttpReply entry = testing::http({"GET", login, "", {}, "", ""});
  ASSERT_FALSE(entry.cookies.empty()) << entry.status << " " << entry.body;
  const std::string cookie = entry.cookies[0].substr(0, entry.cookies[0].find(';'));
  const std::string csrf = testing::csrf_of_login(entry);
  const Json session =
      testing::http({"GET", origin + "/api/session", "", {"X-CSRF-Token: " + csrf}, cookie, ""}).json();

  std::vector<std::pair<std::string, std::string>> full;
  for (const auto& [name, value] : full_parameters()) full.emplace_back(name, value);
  const auto post = [&](const std::string& operation, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& condition) {
    const testing::HttpReply reply =
        testing::http({"POST",
                       origin + "/api/op/" + operation,
                       testing::form(fields),
                       {"X-CSRF-Token: " + csrf, "Content-Type: application/x-www-form-urlencoded"},
                       cookie,
                       ""});
    expect_clean(operation + " through the web front with " + condition, reply.body);
  };
  const std::vector<std::string> roads{"create_plugin_other_order", "get_order_stat", "get_credits", "get_buy_code",
                                       "get_coupon_list"};
  for (const Fault fault : {Fault::None, Fault::Html, Fault::NotJson, Fault::Reset, Fault::ExecuteThenReset,
                            Fault::Http500Json, Fault::Hang}) {
    const std::string condition(sandbox::fault_name(fault));
    cloud_->set_fault(fault);
    if (fault == Fault::Hang) {
      for (const std::string& operation : roads) post(operation, full, condition);
      continue;
    }
    for (const Json& name : session.at("operations")) {
      post(name.get<std::string>(), full, condition);
      post(name.get<std::string>(), {}, condition + " and no parameters");
    }
  }
  cloud_->set_fault(Fault::None);
  server.stop();  // every line of the log is written
  ASSERT_NE(testing::read_file(log), "") << "nothing was logged";
  expect_clean("the web front's standard output", server.output());
  expect_clean("the web front's standard error", server.errors());
  expect_nothing_left("the web front", "");
}

// ---- A hostile cloud: its texts try to drive the terminal and echo the key ----

// The canary's fragment in the escapes the hostile cloud writes it in, each
// of which a front could pass on as it came.
std::vector<std::string> fragment_spellings() {
  std::vector<std::string> out(5);
  char piece[16];
  for (const char c : std::string_view(kFragment)) {
    const auto b = static_cast<unsigned char>(c);
    std::snprintf(piece, sizeof piece, "\\u%04x", b);
    out[0] += piece;
    std::snprintf(piece, sizeof piece, "\\x%02x", b);
    out[1] += piece;
    std::snprintf(piece, sizeof piece, "\\%03o", b);
    out[2] += piece;
    std::snprintf(piece, sizeof piece, "&#%u;", b);
    out[3] += piece;
    std::snprintf(piece, sizeof piece, "%%%02X", b);
    out[4] += piece;
  }
  return out;
}

class HostileCloud : public SecretsOfTheCommand {
 protected:
  void SetUp() override {
    SecretsOfTheCommand::SetUp();
    cloud_->set_fault(Fault::Hostile);
  }
  void TearDown() override { cloud_->set_fault(Fault::None); }

  // No spelling of the key, and on each line nothing that drives a terminal:
  // no C0 control (ESC, BEL, CR, a tab), no DEL, no C1 control (as UTF-8 or
  // a stray byte), no bidirectional control; what the cloud sent shows
  // escaped instead.
  void expect_guarded(const std::string& where, const std::string& text) {
    expect_clean(where, text);
    for (const std::string& spelling : fragment_spellings())
      EXPECT_EQ(text.find(spelling), std::string::npos) << where << " holds the key as " << spelling;
    EXPECT_EQ(mask_secret(text, kCanary), text) << where << " holds a spelling of the key";
    std::size_t at = 0;
    for (std::size_t line = 1; at < text.size(); ++line) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view one(text.data() + at, end - at);
      const std::string shown = app::printable(one);
      EXPECT_EQ(shown, one) << where << ", line " << line << " drives the terminal: " << shown;
      at = end + 1;
    }
  }
};

TEST_F(HostileCloud, CallShowsItsTextsEscapedAndNoKey) {
  bool quoted = false;
  for (const std::string words :
       {"get_buy_code pid=100000101 cycle=1", "get_plugin_price pluginName=waf_nginx",
        "send_cloud_v2 v2/user/get_credits", "create_plugin_other_order pid=100000101 cycle=1 type=0",
        "get_order_stat oid=880001 type=1", "check_pay_status id=880001"}) {
    const testing::Outcome outcome = run("call " + words + files());
    // The result is JSON, whose escapes keep controls out of sight; the key
    // is masked in it in every spelling, a JSON text inside a string too.
    expect_guarded("'" + words + "': standard output", outcome.out);
    expect_guarded("'" + words + "': standard error", outcome.err);
    quoted = quoted || outcome.err.find("\\x1b]0;owned\\x07") != std::string::npos;
  }
  EXPECT_TRUE(quoted) << "the home site's page reached standard error, escaped";
}

TEST_F(HostileCloud, DoctorShowsItsTextsEscapedAndNoKey) {
  for (const char* words : {"doctor --lang en", "doctor --lang en --json"}) {
    const testing::Outcome outcome = run(words);
    expect_guarded(std::string(words) + ": standard output", outcome.out);
    expect_guarded(std::string(words) + ": standard error", outcome.err);
    EXPECT_NE(outcome.out.find("forged line"), std::string::npos) << "the cloud's text is shown: " << outcome.out;
  }
}

TEST_F(HostileCloud, DemoShowsItsTextsEscapedAndNoPaymentLinkThatHoldsTheKey) {
  const testing::Outcome outcome =
      testing::run_command(dir_, "demo --lang en --plain --pay-after 1 --cloud '" + cloud_->api_root() +
                                     "' --ca-file '" + cloud_->ca_file() + "' --panel '" + panel().string() + "'");
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  expect_guarded("the demo's standard output", outcome.out);
  expect_guarded("the demo's standard error", outcome.err);
  // The payment link echoes the key: neither it nor a code drawn from it.
  EXPECT_NE(outcome.out.find("(not shown: the cloud's payment link holds the account's access key)"), std::string::npos)
      << outcome.out;
  for (const char* glyph : {"\u2580", "\u2584", "\u2588"})
    EXPECT_EQ(outcome.out.find(glyph), std::string::npos) << "a QR code was drawn";
  EXPECT_NE(outcome.out.find("\\x1b]0;owned\\x07\\x1b[2J\\x1b[H\\x0d\\x0a2099-01-01T00:00:00Z OK forged line \\u202e"),
            std::string::npos)
      << outcome.out;
}

TEST_F(HostileCloud, ServeAnswersAndLogHoldNoKey) {
  const fs::path log = panel() / "access.log";
  testing::ServeProcess server(
      {"serve", "--port", "0", "--panel", panel().string(), "--cloud", cloud_->api_root(), "--home", cloud_->home(),
       "--ca-file", cloud_->ca_file(), "--timeout", "2", "--connect-timeout", "2", "--log", log.string()},
      dir_.path() / "serve.err");
  ASSERT_TRUE(server.running()) << server.errors();
  const testing::LoggedIn browser = testing::log_in_browser(server);
  ASSERT_FALSE(browser.csrf.empty());
  for (const auto& [operation, fields] : std::vector<std::pair<std::string, std::string>>{
           {"get_buy_code", "pid=100000101&cycle=1"},
           {"get_credits", ""},
           {"get_plugin_price", "pluginName=waf_nginx"},
           {"create_plugin_other_order", "pid=100000101&cycle=1&type=0"}}) {
    const testing::HttpReply reply = browser.call(operation, fields);
    expect_guarded(operation + " through the web front", reply.body);
  }
  server.stop();
  expect_guarded("the access log", testing::read_file(log));
  expect_guarded("serve's standard output", server.output());
  expect_guarded("serve's standard error", server.errors());
}

// A server whose certificate names no host of ours but a text that would
// drive the terminal: curl quotes that name in its error, which reaches
// call's standard error, doctor's report and serve's log.
TEST_F(HostileCloud, CertificateNamesReachEveryFrontEscaped) {
  int status = -1;
  testing::run_process("command -v openssl >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "openssl is not installed";
  const fs::path key = dir_.path() / "evil.key", cert = dir_.path() / "evil.pem", pid = dir_.path() / "evil.pid";
  testing::run_process(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -utf8 -subj '/CN=evil\x1b]0;owned\x07"
      "\x1b[2J\r\nforged \u202e\u009b31m/O=\x1b[31mred' -keyout '" +
          key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  const std::string port = std::to_string(testing::free_port());
  testing::run_process("(timeout 60 openssl s_server -quiet -www -accept " + port + " -cert '" + cert.string() +
                           "' -key '" + key.string() + "' >/dev/null 2>&1 </dev/null & echo $! >'" + pid.string() +
                           "')",
                       &status);
  const std::string origin = "https://127.0.0.1:" + port;
  for (int i = 0; i < 100; ++i) {
    testing::run_process("openssl s_client -connect 127.0.0.1:" + port + " </dev/null >/dev/null 2>&1", &status);
    if (status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string at = " --panel '" + panel().string() + "' --cloud '" + origin + "/api/' --home '" + origin +
                         "' --ca-file '" + cert.string() + "'";
  const testing::Outcome call = testing::run_command(dir_, "call send_cloud get_product_list" + at);
  const testing::Outcome doctor = testing::run_command(dir_, "doctor --lang en" + at);
  const fs::path log = panel() / "access.log";
  testing::ServeProcess server({"serve", "--port", "0", "--panel", panel().string(), "--cloud", origin + "/api/",
                                "--home", origin, "--ca-file", cert.string(), "--log", log.string()},
                               dir_.path() / "serve.err");
  ASSERT_TRUE(server.running()) << server.errors();
  const testing::LoggedIn browser = testing::log_in_browser(server);
  const testing::HttpReply reply = browser.call("get_buy_code", "pid=100000101&cycle=1");  // send_cloud reports
  server.stop();
  testing::run_process("kill $(cat '" + pid.string() + "') 2>/dev/null", &status);

  const std::string logged = testing::read_file(log);
  for (const auto& [where, text] :
       std::vector<std::pair<std::string, std::string>>{{"call's standard error", call.err},
                                                        {"doctor's report", doctor.out + doctor.err},
                                                        {"serve's log", logged},
                                                        {"serve's answer", reply.body}}) {
    expect_guarded(where, text);
  }
  for (const auto& [where, text] :
       std::vector<std::pair<std::string, std::string>>{{"call", call.err}, {"doctor", doctor.out}, {"serve", logged}})
    EXPECT_NE(text.find("evil\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0aforged \\u202e\\u009b31m"), std::string::npos)
        << where << " shows the certificate's name escaped: " << text;
}

}  // namespace
}  // namespace vardo
