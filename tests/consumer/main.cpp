// A panel's program linking the installed module: a small host of its own,
// then calls through the registry as a panel would. Exits non-zero, naming
// the check, when the installed library does not behave.
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "class/panelAuth.hpp"

namespace {

// Files in memory; no network (every post fails, as a host offline would).
class MemoryPublic : public vardo::Public {
 public:
  std::map<std::string, std::string> files;
  std::string httpPost(const std::string& /*url*/, const vardo::Json& /*data*/) override {
    throw vardo::HttpError("offline");
  }
  vardo::Json returnMsg(bool status, const std::string& msg) override { return {{"status", status}, {"msg", msg}}; }
  std::optional<std::string> readFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void writeFile(const std::string& path, const std::string& text) override { files[path] = text; }
  std::string get_panel_path() override { return "/panel"; }
  std::string GetConfigValue(const std::string& /*key*/) override { return ""; }
  std::string format_date(const vardo::Json& /*times*/) override { return "2026-01-01 00:00:00"; }
  std::string get_error_info() override { return "offline"; }
  std::string version() override { return "9.2.0"; }
  [[noreturn]] void raise_PanelError(const std::string& msg) override { throw vardo::PanelError(msg); }
};

class QuietOs : public vardo::Os {
 public:
  bool exists(const std::string& /*path*/) override { return false; }
  double now() override { return 1.8e9; }
  void print(std::string_view /*line*/) override {}
};

class NoPlugins : public vardo::Plugin {
 public:
  vardo::Json get_plugin_list(bool /*construct_arg*/, bool /*arg*/) override { return vardo::Json::array(); }
};

int failures = 0;
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  MemoryPublic pub;
  QuietOs os;
  NoPlugins plugins;
  vardo::Host host;
  host.public_ = &pub;
  host.os = &os;
  host.plugin = &plugins;

  // The registry knows the operations and refuses an unknown one before running.
  check(vardo::find_operation("get_buy_code") != nullptr, "registry finds get_buy_code");
  check(vardo::find_operation("no_such_operation") == nullptr, "registry has no no_such_operation");
  bool refused = false;
  try {
    vardo::call(host, "no_such_operation", {});
  } catch (const vardo::ArgumentError&) {
    refused = true;
  }
  check(refused, "an unknown operation is an ArgumentError");

  // A round trip through the host's files: hide coupon offers for good.
  vardo::Get hide{{{"limit_time", "-100"}}};
  check(vardo::call(host, "get_ignore_time", {vardo::Get::empty()}) == 0, "offers shown at first");
  vardo::call(host, "ignore_coupon_time", {hide});
  check(pub.files["data/ignore_coupon_time.pl"] == "-100", "ignore file written through the host");
  check(vardo::call(host, "get_ignore_time", {vardo::Get::empty()}) == 1, "offers hidden after ignore_coupon_time");
  check(vardo::call(host, "get_coupon_list", {vardo::Get::empty()}) == vardo::Json::array(),
        "hidden offers list empty without the cloud");

  // The identifier rule (PCRE2's word table inside the library) and the codec's writer.
  check(vardo::is_installation_identifier(std::string(64, 'a')), "64 word characters are an identifier");
  check(!vardo::is_installation_identifier(std::string(63, 'a')), "63 are not");
  check(vardo::dumps(vardo::loads(R"({"msg":"é","n":12345678901234567890123})")) ==
            R"({"msg": "\u00e9", "n": 12345678901234567890123})",
        "dumps writes Python's json.dumps form");

  if (failures == 0) std::puts("consumer: the installed module works");
  return failures == 0 ? 0 : 1;
}
