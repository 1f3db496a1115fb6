#include "hosts/posix/network.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "codec/ascii.hpp"
#include "codec/thread_end.hpp"

namespace vardo::native {
namespace {

using Clock = std::chrono::steady_clock;

// As long as curl keeps an answer in its own cache.
constexpr auto kAnswerLife = std::chrono::seconds(60);

bool is_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// ---- Lookups that a deadline can leave behind ---------------------------------

struct Lookup {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool overdue = false;  // a caller already gave up waiting for it
  int code = 0;
  std::vector<Address> found;
};

struct Answer {
  std::vector<Address> found;
  Clock::time_point until;
};

struct Lookups {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Lookup>> running;  // by "host port"
  std::map<std::string, Answer> answers;
};

// Never destroyed: a lookup thread may still finish while the process exits.
Lookups& lookups() {
  static auto* table = new Lookups;
  return *table;
}

std::vector<Address> addresses_of(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    address.family = a->ai_family;
    address.socktype = a->ai_socktype;
    address.protocol = a->ai_protocol;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  return out;
}

int system_lookup(const std::string& host, const std::string& port, int flags, std::vector<Address>& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (code == 0) {
    found = addresses_of(list);
    freeaddrinfo(list);
  }
  return code;
}

void run_lookup(const std::string& key, const std::string& host, const std::string& port,
                const std::shared_ptr<Lookup>& lookup) {
  std::vector<Address> found;
  const int code = system_lookup(host, port, 0, found);
  {
    std::lock_guard<std::mutex> guard(lookup->lock);
    lookup->done = true;
    lookup->code = code;
    lookup->found = found;
  }
  lookup->finished.notify_all();
  Lookups& table = lookups();
  std::lock_guard<std::mutex> guard(table.lock);
  if (auto it = table.running.find(key); it != table.running.end() && it->second == lookup) table.running.erase(it);
  if (code == 0) table.answers[key] = Answer{std::move(found), Clock::now() + kAnswerLife};
}

}  // namespace

std::optional<Endpoint> parse_url(const std::string& url, const char* default_port) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string s(text);
    curl_free(text);
    return s;
  };
  Endpoint e;
  e.scheme = ascii_lower(part(CURLUPART_SCHEME, 0).value_or(""));
  e.host = part(CURLUPART_HOST, 0).value_or("");
  if (e.host.size() > 2 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  const bool fixed_default = default_port != nullptr;
  auto port = part(CURLUPART_PORT, fixed_default ? 0U : static_cast<unsigned>(CURLU_DEFAULT_PORT));
  e.port = port ? *port : fixed_default ? default_port : "";
  e.user_info = part(CURLUPART_USER, 0).has_value();
  if (e.host.empty() || e.port.empty()) return std::nullopt;
  return e;
}

std::string host_port(const Endpoint& e) {
  return (e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host) + ":" + e.port;
}

std::optional<Endpoint> proxy_endpoint(const ProxyChoice& choice) {
  if (choice.url.empty()) return std::nullopt;
  const std::string with_scheme = choice.url.find("://") == std::string::npos ? "http://" + choice.url : choice.url;
  return parse_url(with_scheme, "1080");
}

std::vector<Endpoint> names_to_resolve(const std::string& url, bool* no_proxy_set) {
  std::vector<Endpoint> names;
  if (no_proxy_set != nullptr) *no_proxy_set = false;
  // A thread posts to the same few URLs over and over: the last one's parse
  // is kept (the environment is read anew every time, below).
  struct LastTarget {
    std::string url;
    std::optional<Endpoint> target;
  };
  auto* const kept = thread_end::kept<LastTarget>();
  std::optional<Endpoint> parsed;
  if (kept == nullptr) {
    parsed = parse_url(url);
  } else if (kept->url.empty() || kept->url != url) {
    kept->url.clear();  // until both are in place: never one URL's parse under another's name
    kept->target = parse_url(url);
    kept->url = url;
  }
  const std::optional<Endpoint>& target = kept != nullptr ? kept->target : parsed;
  if (!target) return names;
  const ProxyChoice choice = proxy_from_env(target->scheme, target->host);
  // A bypass returns before the proxy variables are read: only no choice and
  // no bypass means none is set.
  if (no_proxy_set != nullptr) *no_proxy_set = choice.url.empty() && choice.bypass.empty();
  bool target_here = true;
  if (!choice.url.empty()) {
    const auto proxy = proxy_endpoint(choice);
    if (!proxy) return names;  // curl refuses the proxy on its own
    if (!is_address(proxy->host)) names.push_back(*proxy);
    target_here = proxy->scheme == "socks4" || proxy->scheme == "socks5";
  }
  if (target_here && !is_address(target->host)) names.push_back(*target);
  return names;
}

std::string Address::text() const {
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
      0)
    return "?";
  return host;
}

std::vector<Address> resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  std::vector<Address> found;
  if (is_address(host)) {
    const int code = system_lookup(host, port, AI_NUMERICHOST, found);
    if (code != 0) throw ResolveError(host + ": " + gai_strerror(code));
    return found;
  }
  const std::string key = host + ' ' + port;
  std::shared_ptr<Lookup> lookup;
  Lookups& table = lookups();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    if (auto it = table.answers.find(key); it != table.answers.end()) {
      if (it->second.until > Clock::now()) return it->second.found;
      table.answers.erase(it);
    }
    auto& running = table.running[key];
    if (!running) {
      running = std::make_shared<Lookup>();
      try {
        std::thread(run_lookup, key, host, port, running).detach();
      } catch (const std::system_error& e) {
        table.running.erase(key);
        throw ResolveError("cannot start a name lookup for " + host + ": " + e.what());
      }
    }
    lookup = running;
  }
  std::unique_lock<std::mutex> guard(lookup->lock);
  // A lookup that already outlived a caller's deadline is not waited for
  // again: while the name server stays silent, requests fail at once instead
  // of each spending its whole time-out.
  if (!lookup->done && lookup->overdue) {
    throw ResolveError("resolving " + host +
                       " did not finish in time (an earlier lookup still waits for the name server; check "
                       "/etc/resolv.conf)");
  }
  if (!lookup->finished.wait_until(guard, deadline, [&] { return lookup->done; })) {
    lookup->overdue = true;
    throw ResolveError("resolving " + host +
                       " did not finish in time (the name server does not answer; check /etc/resolv.conf)");
  }
  if (lookup->code != 0) {
    throw ResolveError(host + ": " +
                       (lookup->code == EAI_SYSTEM ? std::string("system error") : gai_strerror(lookup->code)));
  }
  return lookup->found;
}

}  // namespace vardo::native
