// The names a request makes this machine look up, by proxy setting, and the
// resolver's answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hosts/posix/network.hpp"

namespace {

using vardo::native::names_to_resolve;

// Sets the proxy variables of one case and clears the others.
class ProxyEnv {
 public:
  // Clears all seven names before setting any, so a proxy from the developer's own shell cannot
  // leak into a case that lists none. setenv copies its strings, and the 1 lets it overwrite.
  explicit ProxyEnv(const std::vector<std::pair<const char*, const char*>>& set) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : set) ::setenv(name, value, 1);
  }
  // Leaves the variables unset instead of putting earlier values back, so code that runs later in
  // this process sees no proxy from them.
  ~ProxyEnv() {
    for (const char* name : kNames) ::unsetenv(name);
  }
  // A copy's destructor would clear the variables while the original's case was still running.
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  // Upper-case HTTP_PROXY is absent because curl reads that one only in lower case.
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                           "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
};

TEST(NamesToResolve, FollowTheProxyThatCurlTakes) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    std::vector<std::string> names;  // host:port
  };
  const std::vector<Case> cases{
      {"direct", {}, "https://cloud.example/api/", {"cloud.example:443"}},
      {"direct, port written", {}, "https://cloud.example:8443/api/", {"cloud.example:8443"}},
      {"an address needs no lookup", {}, "https://127.0.0.1:9/api/", {}},
      {"an IPv6 address neither", {}, "https://[::1]:9/api/", {}},
      {"HTTP proxy resolves the target",
       {{"https_proxy", "http://proxy.lan:3128"}},
       "https://cloud.example/api/",
       {"proxy.lan:3128"}},
      {"proxy without a scheme, curl's port",
       {{"HTTPS_PROXY", "proxy.lan"}},
       "https://cloud.example/",
       {"proxy.lan:1080"}},
      {"socks5 leaves the target to us",
       {{"all_proxy", "socks5://10.0.0.1:1080"}},
       "https://cloud.example/",
       {"cloud.example:443"}},
      {"socks5h does not", {{"all_proxy", "socks5h://sock.lan:1080"}}, "https://cloud.example/", {"sock.lan:1080"}},
      {"no_proxy names the host",
       {{"https_proxy", "http://proxy.lan:3128"}, {"no_proxy", ".example"}},
       "https://cloud.example/",
       {"cloud.example:443"}},
      {"http_proxy is not for https",
       {{"http_proxy", "http://proxy.lan:3128"}},
       "https://cloud.example/",
       {"cloud.example:443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must stay alive until names_to_resolve has run; it ends with each pass, so the next row
    // starts clean.
    const ProxyEnv env(c.env);
    std::vector<std::string> got;
    for (const auto& e : names_to_resolve(c.url)) got.push_back(e.host + ":" + e.port);
    EXPECT_EQ(got, c.names);
  }
}

TEST(Resolve, AnswersAndRefusals) {
  using vardo::native::resolve;
  // One absolute deadline shared by the calls below, not ten seconds for each.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto local = resolve("127.0.0.1", "443", soon);
  ASSERT_EQ(local.size(), 1U);
  EXPECT_EQ(local[0].text(), "127.0.0.1");
  const auto v6 = resolve("::1", "443", soon);
  ASSERT_EQ(v6.size(), 1U);
  EXPECT_EQ(v6[0].text(), "::1");
  // localhost may resolve to IPv4, IPv6 or both, so no count or address is expected.
  EXPECT_FALSE(resolve("localhost", "443", soon).empty());
  // A name that cannot exist is refused with the resolver's reason.
  EXPECT_THROW(resolve("no-such-host.invalid", "443", soon), vardo::native::ResolveError);
}

}  // namespace
