// Table-driven tests of operations: one row per case, each run through the
// registry on a fresh recording host. A row names the request parameters, the
// scripted cloud answers, the requests expected (url and fields in order) and
// the result or the kind of error; `check` looks at any further effect.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_host.hpp"

namespace vardo::cases {

inline const std::string kSid = std::string(64, 'a');
inline const std::string kKey = "CANARY-access-key-9f8e7d";
inline const std::string kApi = "https://cloud.test/api/";
inline const std::string kHome = "https://home.test";
inline constexpr const char* kNoConnection = "连接服务器失败!";

inline Json J(const char* text) { return loads(text); }

// An ordered map of fields, written the way the operations build theirs.
inline Json fields(std::initializer_list<std::pair<const char*, Json>> members) {
  Json map = Json::object();
  for (const auto& [key, value] : members) map[key] = value;
  return map;
}

// The logged-in administrator's record, as the host stored it at login.
inline Json record() { return fields({{"uid", 1001}, {"access_key", kKey}, {"serverid", kSid}}); }

// The envelope that every transport adds after the operation's own fields.
inline Json enveloped(Json map) {
  map["uid"] = 1001;
  map["serverid"] = kSid;
  map["access_key"] = kKey;
  map["os"] = "Windows";
  return map;
}
inline Json anonymous(Json map) {
  map["uid"] = 0;
  map["serverid"] = "";
  map["os"] = "Windows";
  return map;
}

// A body that starts from a record and is completed with further fields.
inline Json completed(Json start, const Json& more) {
  for (const auto& [key, value] : more.items()) start[key] = value;
  return start;
}

// The recording fake, plus the files that were read (the fake keeps no list).
class RecordingHost : public fake::FakeHost {
 public:
  std::vector<std::string> reads;
  std::optional<std::string> readFile(const std::string& path) override {
    reads.push_back(path);
    return FakeHost::readFile(path);
  }
  int reads_of(const std::string& path) const { return static_cast<int>(std::count(reads.begin(), reads.end(), path)); }
};

enum class Fails { No, Missing, Conversion, Answer, Unbound, Panel, SessionKey, Module, Other };

inline const char* to_text(Fails kind) {
  switch (kind) {
    case Fails::No: return "no error";
    case Fails::Missing: return "MissingParameter";
    case Fails::Conversion: return "ConversionError";
    case Fails::Answer: return "AnswerError";
    case Fails::Unbound: return "UnboundError";
    case Fails::Panel: return "PanelError";
    case Fails::SessionKey: return "SessionKeyError";
    case Fails::Module: return "ModuleError";
    case Fails::Other: return "another error";
  }
  return "?";
}

struct Outcome {
  Json result;
  Fails fails = Fails::No;
  std::string message;
};

struct Sent {
  std::string url;
  Json fields;
};

struct Case {
  std::string name{};
  std::string op{};
  std::map<std::string, std::string> get{};
  // The arguments of an operation that takes no request parameters (a
  // plugin's name, a flag), in place of `get`.
  std::optional<std::vector<Json>> args{};
  bool logged_in = true;
  bool session = true;  // bound
  bool cache = true;    // bound
  std::function<void(RecordingHost&)> setup{};
  std::vector<fake::Answer> answers{};
  std::vector<Sent> sent{};
  Json result = nullptr;
  bool result_varies = false;  // a new identifier, say: `check` looks at the result
  Fails fails = Fails::No;
  std::function<void(RecordingHost&, const Outcome&)> check{};
};

inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The case with `first` done before its own set-up: what every row of a
// table starts from.
inline Case preceded_by(Case c, std::function<void(RecordingHost&)> first) {
  c.setup = [first = std::move(first), own = std::move(c.setup)](RecordingHost& fake) {
    first(fake);
    if (own) own(fake);
  };
  return c;
}

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// What a row expects of a failure, from the kind the module gives it: the
// module's other errors (an argument error among them) are one expectation.
inline Fails expectation(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::MissingParameter: return Fails::Missing;
    case ErrorKind::Conversion: return Fails::Conversion;
    case ErrorKind::Answer: return Fails::Answer;
    case ErrorKind::Unbound: return Fails::Unbound;
    case ErrorKind::Panel: return Fails::Panel;
    case ErrorKind::SessionKey: return Fails::SessionKey;
    case ErrorKind::Argument:
    case ErrorKind::HostType:
    case ErrorKind::Module: return Fails::Module;
    default: return Fails::Other;
  }
}

inline Outcome perform(RecordingHost& fake, const Case& c) {
  Host host = fake.host(c.session, c.cache);
  Outcome out;
  try {
    std::vector<Arg> args;
    if (c.args) {
      args.assign(c.args->begin(), c.args->end());
    } else {
      args.emplace_back(Get(c.get));
    }
    out.result = call(host, c.op, args);
  } catch (const std::exception& e) {
    out = {nullptr, expectation(classify(std::current_exception())), e.what()};
  }
  return out;
}

inline void run(const Case& c) {
  RecordingHost fake;
  if (c.logged_in) {
    fake.files[fake.sid_path()] = kSid;
    fake.login(record());
  }
  if (c.setup) c.setup(fake);
  fake.answers.insert(fake.answers.end(), c.answers.begin(), c.answers.end());

  const Outcome out = perform(fake, c);

  EXPECT_EQ(to_text(out.fails), std::string(to_text(c.fails))) << out.message;
  if (c.fails == Fails::No && !c.result_varies) {
    EXPECT_EQ(out.result.dump(), c.result.dump());
  }
  ASSERT_EQ(fake.posts.size(), c.sent.size()) << "requests sent";
  for (std::size_t i = 0; i < c.sent.size(); ++i) {
    EXPECT_EQ(fake.posts[i].url, c.sent[i].url) << "request " << i;
    EXPECT_EQ(fake.posts[i].data.dump(), c.sent[i].fields.dump()) << "request " << i << " fields, in order";
  }
  EXPECT_TRUE(fake.answers.empty()) << "scripted answers left unread";
  // The access key travels only in request bodies.
  EXPECT_EQ(out.message.find(kKey), std::string::npos) << "key in the error: " << out.message;
  for (const auto& line : fake.printed) EXPECT_EQ(line.find(kKey), std::string::npos) << "key printed: " << line;
  if (c.check) c.check(fake, out);
}

}  // namespace vardo::cases
