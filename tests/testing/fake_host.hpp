// A recording fake of the host services for unit tests: an in-memory file
// system, scripted cloud answers, a session, a cache and a plugin hook. Every
// call the module makes is recorded so that tests can assert on it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/host.hpp"
#include "class/panelAuth.hpp"

namespace vardo::fake {

struct Post {
  std::string url;
  Json data;  // the fields as posted, in order
};

// A scripted answer: the body text, or a failed exchange.
struct Fail {
  std::string reason = "connection refused";
};
using Answer = std::variant<std::string, Fail>;

class FakeSession : public Session {
 public:
  std::map<std::string, Json> values;
  bool contains(const std::string& key) override { return values.count(key) != 0; }
  std::optional<Json> get(const std::string& key) override;
  void set(const std::string& key, const Json& value) override { values[key] = value; }
  void remove(const std::string& key) override;
};

class FakeCache : public Cache {
 public:
  std::map<std::string, Json> values;
  std::vector<std::string> removed;
  Json get(const std::string& key) override;
  void remove(const std::string& key) override;
  void set(const std::string& key, const Json& value) override { values[key] = value; }
};

class FakeHost : public Public, public Os, public Plugin, public FileCreation {
 public:
  FakeHost();

  // --- what tests set up ---
  std::string panel = "/panel";
  std::string home = "https://home.test";
  std::string version_text = "9.2.0";
  double clock = 1'700'000'000.25;
  std::map<std::string, std::string> files;  // path as the module names it -> content
  std::set<std::string> unreadable;          // exist, but reading gives no text
  std::set<std::string> failing_writes;      // writing throws
  // Files another caller puts in place just before this one's create_new:
  // its check found nothing, and it comes second.
  std::map<std::string, std::string> created_meanwhile;
  std::set<std::string> failing_creates;         // create_new throws (writing still works)
  std::deque<Answer> answers;                    // consumed one per post; empty: the exchange fails
  std::function<Answer(const Post&)> responder;  // used when `answers` is empty
  bool plugin_raises = false;
  FakeSession session;
  FakeCache cache;

  // --- what tests read back ---
  std::vector<Post> posts;
  std::vector<std::string> printed;
  std::vector<std::pair<std::string, std::string>> writes;  // create_new's that made a file too
  std::vector<std::string> creates;                         // every create_new, made or not
  std::vector<std::pair<bool, bool>> plugin_calls;

  // Convenience: the account record file and the identifier file.
  std::string user_path() const { return panel + "/data/userInfo.json"; }
  std::string sid_path() const { return panel + "/data/sid.pl"; }
  void login(const Json& record);  // writes the account record
  void answer(const Json& value) { answers.emplace_back(value.dump()); }
  void answer_text(std::string text) { answers.emplace_back(std::move(text)); }
  void fail() { answers.emplace_back(Fail{}); }

  // A Host bound to this fake; session and cache can be left unbound.
  Host host(bool with_session = true, bool with_cache = true);

  // Public
  std::string httpPost(const std::string& url, const Json& data) override;
  Json returnMsg(bool status, const std::string& msg) override;
  std::optional<std::string> readFile(const std::string& path) override;
  void writeFile(const std::string& path, const std::string& text) override;
  std::string get_panel_path() override { return panel; }
  std::string GetConfigValue(const std::string& key) override;
  std::string format_date(const Json& times) override;
  std::string get_error_info() override;
  std::string version() override { return version_text; }
  [[noreturn]] void raise_PanelError(const std::string& msg) override;

  // Os
  bool exists(const std::string& path) override;
  double now() override { return clock; }
  void print(std::string_view line) override { printed.emplace_back(line); }

  // Plugin
  Json get_plugin_list(bool construct_arg, bool arg) override;

  // FileCreation
  bool create_new(const std::string& path, const std::string& text) override;

  std::vector<std::string> config_reads;
};

// The status result as the host builds it.
inline Json status(bool ok, const std::string& msg) { return Json{{"status", ok}, {"msg", msg}}; }

// A request-parameter set from name/value pairs.
Get get_of(std::initializer_list<std::pair<const char*, const char*>> values);

}  // namespace vardo::fake
