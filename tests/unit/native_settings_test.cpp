// Settings from the environment: defaults, overrides, and refusal of numbers
// that do not parse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "api/cloud.hpp"
#include "hosts/common/settings.hpp"
#include "portable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vardo::native::parse_seconds;
using vardo::native::Settings;

// The constructor and destructor both walk this list. A variable missing from it would keep its
// outside value during a test, and one set by a test would stay set afterwards.
const char* const kVariables[] = {"VARDO_PANEL",   "VARDO_WORK_DIR",   "VARDO_CLOUD",
                                  "VARDO_HOME",    "VARDO_CA_FILE",    "VARDO_CONNECT_TIMEOUT",
                                  "VARDO_TIMEOUT", "VARDO_MAX_ANSWER", "VARDO_VERSION"};

// Clears every VARDO_* variable, sets the given ones, restores all after.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      // The text is copied before the unset, which may invalidate getenv's pointer. A variable
      // that was not set gets no entry, so the destructor leaves it unset.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      vardo::testing::unset_env(name);
    }
    for (const auto& [name, value] : values) vardo::testing::set_env(name, value);
  }
  // Unsets first, so that a value given by the test does not outlive it when there was none
  // before.
  ~Environment() {
    for (const char* name : kVariables) vardo::testing::unset_env(name);
    for (const auto& [name, value] : saved_) vardo::testing::set_env(name, value);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(NativeSettings, DefaultsWithNoEnvironment) {
  Environment env({});
  Settings s = Settings::from_env();
  EXPECT_EQ(s.panel_dir, fs::current_path());
  EXPECT_EQ(s.work_dir, s.panel_dir);
  EXPECT_EQ(s.cloud_api, vardo::kDefaultCloudApiRoot);
  EXPECT_EQ(s.home, "https://www.vardo.example");
  EXPECT_EQ(s.ca_file, "");
  EXPECT_EQ(s.connect_timeout, 10s);
  EXPECT_EQ(s.timeout, 60s);
  // 16 << 20 is 16 × 1,048,576 = 16,777,216 bytes, or 16 MiB.
  EXPECT_EQ(s.max_answer_bytes, 16u << 20);
  EXPECT_FALSE(s.version.empty());
}

TEST(NativeSettings, EnvironmentOverridesAndRelativeFoldersBecomeAbsolute) {
  // Relative and with a "..", so the path must be both joined to the current folder and
  // normalised: fs::path compares by its elements, and "panel/../vardo" would not equal "vardo".
  Environment env({{"VARDO_PANEL", "panel/../vardo"},
                   {"VARDO_CLOUD", "https://127.0.0.1:8443/api/"},
                   {"VARDO_HOME", "https://127.0.0.1:8443"},
                   {"VARDO_CA_FILE", "/tmp/ca.pem"},
                   {"VARDO_CONNECT_TIMEOUT", "2.5"},
                   {"VARDO_TIMEOUT", "30"},
                   {"VARDO_MAX_ANSWER", "1024"},
                   {"VARDO_VERSION", "10.0.1"}});
  Settings s = Settings::from_env();
  EXPECT_EQ(s.panel_dir, fs::current_path() / "vardo");
  EXPECT_EQ(s.work_dir, s.panel_dir) << "the work folder follows the panel folder";
  EXPECT_EQ(s.cloud_api, "https://127.0.0.1:8443/api/");
  EXPECT_EQ(s.home, "https://127.0.0.1:8443");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s.connect_timeout, 2500ms);
  EXPECT_EQ(s.timeout, 30s);
  EXPECT_EQ(s.max_answer_bytes, 1024u);
  EXPECT_EQ(s.version, "10.0.1");

  // Absolute folders: "/srv/..." on Linux, on the current drive on Windows.
  const fs::path srv = fs::current_path().root_path() / "srv";
  // Nested in the first Environment: it saves and clears that one's values, and being destroyed
  // first, puts them back before the outer one restores the original state.
  Environment work({{"VARDO_PANEL", (srv / "panel").string()}, {"VARDO_WORK_DIR", (srv / "run").string()}});
  Settings w = Settings::from_env();
  EXPECT_EQ(w.panel_dir, srv / "panel");
  // A relative name is joined to the work folder, not the panel folder; the absolute one below
  // comes back unchanged.
  EXPECT_EQ(w.resolve("data/product_bay.pl"), srv / "run/data/product_bay.pl");
  EXPECT_EQ(w.resolve((srv / "panel/data/userInfo.json").string()), srv / "panel/data/userInfo.json");
}

TEST(NativeSettings, BadNumbersNameTheVariable) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // "5s" and "1k" begin with a valid number, so the whole text has to be consumed. "nan" can parse
  // as a floating-point number, yet compares false with everything, so a plain "<= 0" test would
  // let it through.
  const Case cases[] = {{"VARDO_TIMEOUT", "abc"},        {"VARDO_TIMEOUT", "0"},     {"VARDO_CONNECT_TIMEOUT", "-1"},
                        {"VARDO_CONNECT_TIMEOUT", "5s"}, {"VARDO_MAX_ANSWER", "-5"}, {"VARDO_MAX_ANSWER", "1k"},
                        {"VARDO_TIMEOUT", "nan"}};
  for (const auto& c : cases) {
    Environment env(std::map<std::string, std::string>{{c.variable, c.value}});
    try {
      (void)Settings::from_env();
      // Reached only when from_env returns normally. An exception of another type is not caught
      // here and fails the whole test.
      ADD_FAILURE() << c.variable << "=" << c.value << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.variable), std::string::npos) << e.what();
    }
  }
}

TEST(NativeSettings, SecondsParseWithFractionsRoundedUpToMilliseconds) {
  EXPECT_EQ(parse_seconds("10"), 10s);
  EXPECT_EQ(parse_seconds("0.25"), 250ms);
  // 0.0001 s is 0.1 ms, which truncation would turn into 0; rounding up gives 1 ms.
  EXPECT_EQ(parse_seconds("0.0001"), 1ms) << "a tiny time-out must not become 0 (no limit)";
}

}  // namespace
