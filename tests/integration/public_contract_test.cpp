// What the module relies on from its host's `Public` services, and the
// transports built on them, checked the same way against the recording fake
// host of the unit tests and against the native host talking to the sandbox
// cloud over HTTPS: a case the fake gets right and the real host gets wrong
// (or the other way round) shows here.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "class/panelAuth.hpp"
#include "cloud_fixture.hpp"
#include "fake_host.hpp"
#include "hosts/common/native.hpp"
#include "sandbox/sandbox.hpp"
#include "scratch_dir.hpp"

namespace vardo::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An answer of the cloud that both hosts can be made to give.
enum class Canned { Normal, Html, Empty, NotJson, UnicodeSpace, Http500Json, Reset };

// Gives the label for SCOPED_TRACE messages. The switch has no default, so compilers that check
// enum switches can point out a Canned value added without a name; the final return is reached
// only by a value outside the enum.
const char* name_of(Canned c) {
  switch (c) {
    case Canned::Normal: return "normal";
    case Canned::Html: return "html";
    case Canned::Empty: return "empty";
    case Canned::NotJson: return "not json";
    case Canned::UnicodeSpace: return "unicode space";
    case Canned::Http500Json: return "500 with json";
    case Canned::Reset: return "reset";
  }
  return "?";
}

// The common shape to which both backends reduce a recorded request, so that one expectation
// serves the fake and the native host. A path that isn't below the API root is kept whole, which
// makes a wrong root show up in the comparison.
struct Sent {
  std::string path;  // below the cloud's /api/
  Fields fields;
};

// The value as the host's form encoding writes it (Python's str()).
std::string python_text(const Json& v) {
  // Strings must be taken out before the dump() fallback, which would add quotes and escapes.
  // Booleans and null need their own cases too: true becomes "True" where dump() would give
  // "true", while the number 1 falls through to "1".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// The recording fake: files in memory, answers scripted.
class FakeBackend {
 public:
  FakeBackend() {
    // The lambda reads answer_ at the time of each post, so answer() changes what later posts get
    // without installing a new responder. It holds this, so a copied or moved backend would still
    // answer from the old object.
    fake_.responder = [this](const fake::Post&) { return answer_; };
  }
  Host host() { return fake_.host(); }
  Public& pub() { return fake_; }
  std::string path(const std::string& below_panel) const { return fake_.panel + "/" + below_panel; }
  std::string api_url(const std::string& below_api) const { return "https://cloud.test/api/" + below_api; }
  Json account() const { return Json{{"uid", 1001}, {"username", "demo"}, {"access_key", "CANARY-key-0123456789"}}; }
  void put(const std::string& below_panel, const std::string& text) { fake_.files[path(below_panel)] = text; }
  void remove(const std::string& below_panel) { fake_.files.erase(path(below_panel)); }
  // Keeps a missing file (nullopt) apart from an existing empty one (an empty string).
  std::optional<std::string> file(const std::string& below_panel) {
    auto it = fake_.files.find(path(below_panel));
    return it == fake_.files.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void answer(Canned c) {
    switch (c) {
      case Canned::Normal: answer_ = std::string(R"({"status": true, "msg": "ok", "data": [1]})"); break;
      case Canned::Html: answer_ = std::string("<html><body>502 Bad Gateway</body></html>"); break;
      case Canned::Empty: answer_ = std::string(); break;
      case Canned::NotJson: answer_ = std::string("ok"); break;
      // Valid JSON with white space outside ASCII on both sides. A JSON parser skips the line
      // feeds but not those characters, so the text decodes only if it is trimmed first.
      case Canned::UnicodeSpace: answer_ = std::string("\xC2\xA0\n{\"status\": true}\n\xE3\x80\x80"); break;
      // Only the body is scripted here; the status code itself is exercised by the native backend.
      case Canned::Http500Json: answer_ = std::string(R"({"status": false, "msg": "server error"})"); break;
      case Canned::Reset: answer_ = fake::Fail{"connection reset"}; break;
    }
  }
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    const std::string root = "https://cloud.test/api/";
    for (const auto& post : fake_.posts) {
      Sent s{post.url.starts_with(root) ? post.url.substr(root.size()) : post.url, {}};
      for (const auto& [name, value] : post.data.items()) s.fields.emplace_back(name, python_text(value));
      out.push_back(std::move(s));
    }
    return out;
  }
  void clear_sent() { fake_.posts.clear(); }
  std::string printed() const {
    std::string all;
    for (const auto& line : fake_.printed) all += line + "\n";
    return all;
  }

 private:
  fake::FakeHost fake_;
  // The same text as Canned::Normal, so a test that doesn't call answer() gets a decodable answer.
  fake::Answer answer_ = std::string(R"({"status": true, "msg": "ok", "data": [1]})");
};

// The native host with a panel folder on disk, against the sandbox cloud
// over HTTPS (one for the whole run).
class NativeBackend {
 public:
  // Builds a fresh panel folder for each test but resets the shared cloud, because a fault or
  // recorded request left by an earlier test would otherwise leak into this one. The data folder
  // is created first, since the tests put their files there.
  NativeBackend() {
    std::filesystem::create_directories(dir_.path() / "data");
    cloud().set_fault(sandbox::Fault::None);
    cloud().clear_requests();
    native::Settings s;
    s.panel_dir = dir_.path();
    s.work_dir = dir_.path();
    s.cloud_api = cloud().api_root();
    s.home = cloud().home();
    s.ca_file = cloud().ca_file();
    s.timeout = std::chrono::seconds(5);
    s.connect_timeout = std::chrono::seconds(2);
    host_ = std::make_unique<native::NativeHost>(s, output_);
    // The host gets plain pointers to members of this object, so the session and cache must stay
    // in place for as long as the host may use them.
    host_->bind_session(&session_);
    host_->bind_cache(&cache_);
  }
  Host host() { return host_->host(); }
  Public& pub() { return host_->public_services(); }
  std::string path(const std::string& below_panel) const { return (dir_.path() / below_panel).string(); }
  std::string api_url(const std::string& below_api) const { return cloud().api_root() + below_api; }
  Json account() const { return cloud().account_record(); }
  void put(const std::string& below_panel, const std::string& text) { write_file(path(below_panel), text); }
  void remove(const std::string& below_panel) { std::filesystem::remove(path(below_panel)); }
  std::optional<std::string> file(const std::string& below_panel) {
    // Tests for existence first, so that a missing file comes back as nullopt, as it does from the
    // fake.
    if (!std::filesystem::exists(path(below_panel))) return std::nullopt;
    return read_file(path(below_panel));
  }
  // The fault is set on the shared cloud and stays until the next answer() or the next
  // NativeBackend is constructed.
  void answer(Canned c) {
    using sandbox::Fault;
    switch (c) {
      case Canned::Normal: cloud().set_fault(Fault::None); break;
      case Canned::Html: cloud().set_fault(Fault::Html); break;
      case Canned::Empty: cloud().set_fault(Fault::Empty); break;
      case Canned::NotJson: cloud().set_fault(Fault::NotJson); break;
      case Canned::UnicodeSpace: cloud().set_fault(Fault::UnicodeSpace); break;
      case Canned::Http500Json: cloud().set_fault(Fault::Http500Json); break;
      case Canned::Reset: cloud().set_fault(Fault::Reset); break;
    }
  }
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& r : cloud().requests()) {
      // "/api/" is five characters long, so "/api/v2/user/get_credits" becomes
      // "v2/user/get_credits".
      out.push_back({r.path.starts_with("/api/") ? r.path.substr(5) : r.path, r.fields});
    }
    return out;
  }
  void clear_sent() { cloud().clear_requests(); }
  std::string printed() const { return output_.str(); }

 private:
  // The function-local static starts the sandbox on first use and keeps it until the program ends.
  // Its initialisation runs once, and every NativeBackend then shares the same instance along with
  // its fault and request list.
  static sandbox::Sandbox& cloud() {
    static const std::unique_ptr<sandbox::Sandbox> shared = [] {
      auto s = std::make_unique<sandbox::Sandbox>(sandbox::Options{});
      s->start();
      return s;
    }();
    return *shared;
  }

  // Members are destroyed in reverse order, so host_, declared last, goes before the cache,
  // session, output stream and folder it was set up with. Keep it last.
  ScratchDir dir_;
  std::ostringstream output_;
  native::MemorySession session_;
  native::MemoryCache cache_;
  std::unique_ptr<native::NativeHost> host_;
};

// GoogleTest builds a new fixture object for each test, so each starts with its own Backend.
// Because the base class depends on the type parameter, test bodies must reach its members through
// this->.
template <typename Backend>
class PublicContract : public ::testing::Test {
 protected:
  Backend b;

  std::string key() const { return b.account().at("access_key").template get<std::string>(); }
  // Replaces the whole record, so an identifier that an earlier call added to it is lost unless
  // the account itself carries one.
  void log_in() { b.put("data/userInfo.json", b.account().dump()); }
  Json call(std::string_view operation, const std::vector<Arg>& args) {
    Host host = b.host();
    // The qualification is needed: inside the class, the unqualified name finds this member and
    // hides the free function.
    return vardo::call(host, operation, args);
  }
  // A missing data/sid.pl and an empty one both read as "" here.
  std::string serverid() { return b.file("data/sid.pl").value_or(""); }
};

class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    // Every type other than FakeBackend is labelled "Native", so a third backend would need its
    // own branch to be told apart in test names.
    return std::is_same_v<T, FakeBackend> ? "Fake" : "Native";
  }
};

using Backends = ::testing::Types<FakeBackend, NativeBackend>;
TYPED_TEST_SUITE(PublicContract, Backends, BackendNames);

// ---- Files ----

TYPED_TEST(PublicContract, FilesRoundTripWholeAndMissingOnesReadAsNothing) {
  // The texts run from longest to empty on the same file. A write that didn't truncate would leave
  // the tail of the previous text, and the last round shows that an empty file reads as "" and not
  // as nullopt.
  Public& pub = this->b.pub();
  const std::string file = this->b.path("data/probe.json");
  EXPECT_EQ(pub.readFile(file), std::nullopt);
  for (const std::string& text :
       {std::string("{\"a\": \"\u4e2d\u6587 \xF0\x9F\x94\x91\"}\n"), std::string("short"), std::string()}) {
    pub.writeFile(file, text);
    EXPECT_EQ(pub.readFile(file), text) << "a shorter text replaces the longer one whole";
  }
}

TYPED_TEST(PublicContract, WriteFileFromJoinsThePiecesAndWritesNothingWhenTheProducerFails) {
  Public& pub = this->b.pub();
  const std::string file = this->b.path("data/pieces.json");
  pub.writeFileFrom(file, [](const Public::TextPieces& put) {
    put("[1, ");
    put("\"\u4e8c\"");
    put("]");
  });
  EXPECT_EQ(pub.readFile(file), "[1, \"\u4e8c\"]");
  // The producer fails after handing over one piece, so an implementation that wrote pieces
  // straight into the target would leave "[half" there.
  EXPECT_THROW(pub.writeFileFrom(file,
                                 [](const Public::TextPieces& put) {
                                   put("[half");
                                   throw std::runtime_error("the producer failed");
                                 }),
               std::runtime_error);
  EXPECT_EQ(pub.readFile(file), "[1, \"\u4e8c\"]") << "a failed producer must leave the old content";
}

TYPED_TEST(PublicContract, ReturnMsgIsTheStatusRecordInThatOrder) {
  // Comparing the dumped text makes key order count: "status" has to come before "msg", the
  // reverse of alphabetical order.
  EXPECT_EQ(this->b.pub().returnMsg(true, "\u5b8c\u6210").dump(), R"({"status":true,"msg":"完成"})");
  EXPECT_EQ(this->b.pub().returnMsg(false, "").dump(), R"({"status":false,"msg":""})");
}

// ---- httpPost ----

TYPED_TEST(PublicContract, HttpPostSendsTheFieldsInOrderAsPythonTextAndReturnsTheBodyOfAnyStatus) {
  Public& pub = this->b.pub();
  // The keys are deliberately out of alphabetical order, so sorting them would be noticed. The
  // first value holds a space, "&", "=" and "+", which break a form body unless they are escaped;
  // null must arrive as "None" and the empty string as an empty field.
  const Json data = Json::parse(R"({"z": "a b&c=d+e", "a": 1, "t": true, "n": null, "u": "中文", "e": ""})");
  for (Canned c : {Canned::Normal, Canned::Http500Json}) {
    SCOPED_TRACE(name_of(c));
    this->b.clear_sent();
    this->b.answer(c);
    // An HTTP error status isn't an exception at this level: the 500 round must return its JSON
    // body just as the normal round does.
    const std::string body = pub.httpPost(this->b.api_url("Plugin/get_coupon_list"), data);
    EXPECT_TRUE(Json::accept(body)) << body;
    if (c == Canned::Http500Json) {
      EXPECT_EQ(Json::parse(body).at("msg"), "server error");
    }
    const auto sent = this->b.sent();
    // An assertion and not an expectation, because indexing sent[0] on an empty list would be
    // undefined behaviour.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].path, "Plugin/get_coupon_list");
    EXPECT_EQ(sent[0].fields,
              (Fields{{"z", "a b&c=d+e"}, {"a", "1"}, {"t", "True"}, {"n", "None"}, {"u", "中文"}, {"e", ""}}));
  }
}

TYPED_TEST(PublicContract, AFailedExchangeIsAnHttpErrorThatNeverHoldsTheBody) {
  this->b.answer(Canned::Reset);
  const Json data{{"access_key", this->key()}, {"pid", "5"}};
  try {
    this->b.pub().httpPost(this->b.api_url("Plugin/get_coupon_list"), data);
    // Reached only if the post returns normally; without it, a missing exception would let the
    // test pass.
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(std::string(e.what()).find(this->key()), std::string::npos) << e.what();
  }
}

// ---- The transports on top ----

const std::vector<std::pair<std::string, std::string>> kRoads{
    {"send_cloud", "Plugin/get_coupon_list"}, {"send_cloud_pro", "invite/get_order_status"},
    {"send_cloud_v2", "v2/user/get_credits"}, {"send_cloud_wpanel", "wpanel/get_plugin_remarks"},
    {"send_cloud_suite", "sale_suite/index"},
};

// What the transport is given: its path below its own root.
std::string below_root(const std::string& transport, const std::string& path) {
  // "Plugin/get_coupon_list" becomes "get_coupon_list", while send_cloud_v2 takes its path with
  // the "v2/" prefix. A path without a slash would come back whole, since npos + 1 wraps to 0.
  return transport == "send_cloud_v2" ? path : path.substr(path.find('/') + 1);
}

TYPED_TEST(PublicContract, EachTransportPostsBelowItsRootAndAsksWithUidZeroWhenNotLoggedIn) {
  for (const auto& [transport, path] : kRoads) {
    SCOPED_TRACE(transport);
    this->b.clear_sent();
    EXPECT_FALSE(this->call(transport, {Json(below_root(transport, path)), Json::object()}).is_null());
    const auto sent = this->b.sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].path, path);
    // With no user record there is no access_key field at all, and serverid is sent empty instead
    // of being left out.
    EXPECT_EQ(sent[0].fields, (Fields{{"uid", "0"}, {"serverid", ""}, {"os", "Windows"}}));
  }
}

TYPED_TEST(PublicContract, TheEnvelopeFollowsTheCallersFieldsKeepingTheirPositions) {
  this->log_in();
  const std::string uid = python_text(this->b.account().at("uid"));
  for (const auto& [transport, path] : kRoads) {
    SCOPED_TRACE(transport);
    this->b.clear_sent();
    this->call(transport,
               {Json(below_root(transport, path)), Json::parse(R"({"pid": "5", "uid": "caller", "cycle": 3})")});
    // The caller's "uid" is overwritten where it stands, second, by the account's value. The
    // envelope fields the caller didn't supply follow after "cycle": serverid, access_key, os.
    const auto sent = this->b.sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].fields, (Fields{{"pid", "5"},
                                      {"uid", uid},
                                      {"cycle", "3"},
                                      {"serverid", this->serverid()},
                                      {"access_key", this->key()},
                                      {"os", "Windows"}}));
  }
}

TYPED_TEST(PublicContract, TheFirstRequestGivesTheRecordItsIdentifierInThePythonForm) {
  this->b.put("data/userInfo.json", R"({"uid": 1001, "nickname": "管理员", "access_key": ")" + this->key() + "\"}");
  this->call("send_cloud", {Json("get_coupon_list"), Json::object()});
  const std::string sid = this->serverid();
  EXPECT_EQ(sid.size(), 64U);
  EXPECT_EQ(this->b.file("data/userInfo.json"), R"({"uid": 1001, "nickname": "\u7ba1\u7406\u5458", "access_key": ")" +
                                                    this->key() + R"(", "serverid": ")" + sid + "\"}");
  ASSERT_EQ(this->b.sent().size(), 1U);
  // With no caller fields the envelope starts with uid at index 0, so serverid is at index 1.
  EXPECT_EQ(this->b.sent()[0].fields.at(1), (std::pair<std::string, std::string>{"serverid", sid}));

  // A stored identifier is used exactly as stored, its line feed included.
  const std::string stored = std::string(64, 'b') + "\n";
  this->b.put("data/sid.pl", stored);
  this->b.put("data/userInfo.json", R"({"uid": 9, "access_key": ")" + this->key() + "\"}");
  this->b.clear_sent();
  this->call("send_cloud", {Json("get_coupon_list"), Json::object()});
  ASSERT_EQ(this->b.sent().size(), 1U);
  EXPECT_EQ(this->b.sent()[0].fields.at(1).second, stored);
  // The line feed survives in the record as the JSON escape \n, so the stored value has 65
  // characters, not 64.
  EXPECT_EQ(this->b.file("data/userInfo.json"),
            R"({"uid": 9, "access_key": ")" + this->key() + R"(", "serverid": ")" + std::string(64, 'b') + "\\n\"}");
}

struct AnswerCase {
  Canned answer;
  bool send_cloud_decodes;  // send_cloud trims Unicode white space before decoding
  bool variants_decode;     // the four other transports
};

// Runs seven answers through five transports. UnicodeSpace is the one answer on which they differ:
// send_cloud decodes it and the other four give null.
TYPED_TEST(PublicContract, AnswersDecodeOrGiveNullAndOnlySendCloudReportsWithoutTheKey) {
  this->log_in();
  const std::vector<AnswerCase> cases{
      {Canned::Normal, true, true},    {Canned::Html, false, false},        {Canned::Empty, false, false},
      {Canned::NotJson, false, false}, {Canned::UnicodeSpace, true, false}, {Canned::Http500Json, true, true},
      {Canned::Reset, false, false},
  };
  for (const AnswerCase& c : cases) {
    this->b.answer(c.answer);
    for (const auto& [transport, path] : kRoads) {
      SCOPED_TRACE(std::string(name_of(c.answer)) + " through " + transport);
      // Printed output accumulates over the whole test, so the earlier length marks where this
      // call's own output begins.
      const std::size_t before = this->b.printed().size();
      const Json answer = this->call(transport, {Json(below_root(transport, path)), Json::object()});
      const bool is_send_cloud = transport == "send_cloud";
      const bool decodes = is_send_cloud ? c.send_cloud_decodes : c.variants_decode;
      EXPECT_EQ(answer.is_null(), !decodes) << answer.dump().substr(0, 200);
      const std::string written = this->b.printed().substr(before);
      // Output must appear exactly when send_cloud fails to decode; a successful call and a
      // failing variant both stay silent.
      EXPECT_EQ(!written.empty(), is_send_cloud && !decodes) << written;
      EXPECT_EQ(written.find(this->key()), std::string::npos) << "the access key reached the output";
    }
  }
}

// A record without its key, or fields that cannot take the envelope: a
// failed call like any other (null, reported where the transport reports),
// never an error to the caller, and nothing sent. The record still gets its
// identifier first.
TYPED_TEST(PublicContract, NothingIsSentWithoutTheKeyOrWithFieldsThatAreNotAMap) {
  const std::string sid(64, 'c');
  for (const auto& [transport, path] : kRoads) {
    SCOPED_TRACE(transport);
    // Used as a yes or no: 1 means that a refused call must print something, 0 that it must print
    // nothing.
    const std::size_t reports = transport == "send_cloud" ? 1 : 0;
    const Json module(below_root(transport, path));
    this->b.remove("data/sid.pl");
    this->b.put("data/userInfo.json", R"({"uid": 1, "serverid": ")" + sid + "\"}");  // no key
    std::size_t before = this->b.printed().size();
    EXPECT_EQ(this->call(transport, {module, Json::object()}), nullptr);
    EXPECT_EQ(this->b.printed().size() > before, reports == 1) << this->b.printed().substr(before);

    // The identifier file is put back before log_in() replaces the record, so that the calls below
    // can copy this known value into it.
    this->b.put("data/sid.pl", sid);
    this->log_in();
    // A number, null, an array and a string: none of them can take named envelope fields.
    for (const Json& fields : {Json(3), Json(nullptr), Json::array({"uid"}), Json("uid=1")}) {
      SCOPED_TRACE(fields.dump());
      before = this->b.printed().size();
      EXPECT_EQ(this->call(transport, {module, fields}), nullptr);
      EXPECT_EQ(this->b.printed().size() > before, reports == 1) << this->b.printed().substr(before);
    }
    // Although every call above was refused, the record holds the identifier, which shows that it
    // is stored before the fields are rejected.
    EXPECT_EQ(loads(this->b.file("data/userInfo.json").value_or("{}")).value("serverid", ""), sid);
  }
  // The list isn't cleared inside the loop, so this single check covers every transport and every
  // kind of bad input.
  EXPECT_TRUE(this->b.sent().empty());
}

}  // namespace
}  // namespace vardo::testing
