// The web front under load: requests per second and p50/p99 latency through
// `panelauth serve` (a logged-in session, a warm catalogue) at 1, 8 and 64
// keep-alive connections, side by side with the same kind of request sent
// straight to the sandbox cloud, which serves as the baseline; then serve's
// peak memory.
//
//   web_bench --panelauth PATH [--seconds 1] [--repetitions 7] [--connections 1,8,64]
//
// Both servers speak HTTPS on 127.0.0.1 (serve gets a certificate made for
// the run), so that TLS costs the same on both sides, and the load generator
// verifies both certificates. Repetitions run interleaved (every target at
// every connection count, then again), and each figure is the median over
// them. Every run is bounded in time and in requests.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/common/http_client.hpp"
#include "hosts/common/temp_dir.hpp"
#include "ratio_reporter.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/tls.hpp"
#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using vardo::Json;
using vardo::testing::ServeProcess;
using Clock = std::chrono::steady_clock;

constexpr long kMaxRequestsPerRun = 200'000;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  return size * n;
}

// One request as the load generator sends it.
struct Target {
  std::string name;
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  std::string ca_file;
};

// A single exchange outside the load (log-in, warm-up); throws unless 2xx/3xx.
struct Reply {
  long status = 0;
  std::string body;
  std::string cookie;    // name=value of the first Set-Cookie
  std::string location;  // the Location header, if any
};

Reply exchange(const Target& t, bool post) {
  Reply reply;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : t.headers) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, t.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  if (post) curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  std::string head;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || reply.status < 200 || reply.status >= 400) {
    throw std::runtime_error(t.name + ": " + curl_easy_strerror(rc) + ", status " + std::to_string(reply.status));
  }
  std::smatch m;
  if (std::regex_search(head, m, std::regex("[Ss]et-[Cc]ookie:\\s*([^;\\r\\n]+)"))) reply.cookie = m[1].str();
  if (std::regex_search(head, m, std::regex("[Ll]ocation:\\s*([^\\r\\n]+)"))) reply.location = m[1].str();
  return reply;
}

struct LoadResult {
  double per_second = 0;
  double p50 = 0;  // seconds
  double p99 = 0;
  long errors = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// `connections` keep-alive connections, each with one request in flight at
// a time, for `seconds` after a short warm-up that opens the connections.
LoadResult load(const Target& t, int connections, double seconds) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections) + 4);
  curl_slist* headers = nullptr;
  for (const auto& line : t.headers) headers = curl_slist_append(headers, line.c_str());
  // Per connection: the answer and when its request was handed to curl.
  struct Slot {
    std::string answer;
    Clock::time_point started;
  };
  std::vector<CURL*> handles;
  std::vector<Slot> slots(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, t.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    Slot& slot = slots[static_cast<std::size_t>(i)];
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &slot.answer);
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(&slot));
    handles.push_back(h);
    slot.started = Clock::now();
    curl_multi_add_handle(multi, h);
  }

  const auto warm_until = Clock::now() + std::chrono::milliseconds(300);
  const auto end = warm_until + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<double> latencies;
  latencies.reserve(100'000);
  LoadResult result;
  Clock::time_point measured_from{};
  bool measuring = false;
  long done = 0;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      long status = 0;
      char* priv = nullptr;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
      auto* slot = reinterpret_cast<Slot*>(priv);
      const bool ok = msg->data.result == CURLE_OK && status == 200 && !slot->answer.empty();
      const auto now = Clock::now();
      if (!measuring && now >= warm_until) {
        measuring = true;
        measured_from = now;
      }
      if (measuring) {
        if (ok) {
          // As a client sees it: from handing the request over to having
          // the whole answer, waits on this side included.
          latencies.push_back(std::chrono::duration<double>(now - slot->started).count());
        } else {
          ++result.errors;
        }
      }
      curl_multi_remove_handle(multi, h);
      slot->answer.clear();
      if (now < end && ++done < kMaxRequestsPerRun) {
        slot->started = Clock::now();
        curl_multi_add_handle(multi, h);
      }
    }
    if (running == 0 && queued == 0 && Clock::now() >= end) break;
    if (running == 0 && Clock::now() < end && done >= kMaxRequestsPerRun) break;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double elapsed = measuring ? std::chrono::duration<double>(Clock::now() - measured_from).count() : 0;
  for (CURL* h : handles) curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  result.per_second = elapsed > 0 ? static_cast<double>(latencies.size()) / elapsed : 0;
  result.p50 = percentile(latencies, 0.50);
  result.p99 = percentile(latencies, 0.99);
  return result;
}

struct Options {
  std::string panelauth;
  double seconds = 1;
  int repetitions = 7;
  std::vector<int> connections{1, 8, 64};
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--panelauth") {
      o.panelauth = value();
    } else if (a == "--seconds") {
      o.seconds = std::clamp(std::stod(value()), 0.2, 30.0);
    } else if (a == "--repetitions") {
      o.repetitions = std::clamp(std::stoi(value()), 1, 15);
    } else if (a == "--connections") {
      o.connections.clear();
      std::stringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.connections.push_back(std::clamp(std::stoi(n), 1, 64));
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  if (o.panelauth.empty()) throw std::invalid_argument("--panelauth PATH is required");
  return o;
}

std::string latency_text(const LoadResult& r) {
  return vardo::bench::rate_text(r.per_second) + ", p50 " + vardo::bench::time_text(r.p50) + ", p99 " +
         vardo::bench::time_text(r.p99);
}

int run(const Options& o) {
  using vardo::bench::add_row;
  using vardo::bench::median_of;

  const vardo::native::TempDir scratch("vardo-bench-web-");
  const fs::path dir = scratch.path();

  vardo::sandbox::Sandbox cloud{vardo::sandbox::Options{}};
  cloud.start();
  const fs::path panel = dir / "panel";
  fs::create_directories(panel / "data");
  write_text(panel / "data" / "userInfo.json", cloud.account_record().dump());
  const vardo::sandbox::Certificates certs = vardo::sandbox::make_certificates();
  write_text(dir / "serve-ca.pem", certs.ca_pem);
  write_text(dir / "serve-cert.pem", certs.cert_pem);
  write_text(dir / "serve-key.pem", certs.key_pem);
  ::chmod((dir / "serve-key.pem").c_str(), 0600);

  // Stopped with SIGTERM, then SIGKILL after 5 s, on every path out.
  ServeProcess serve({"serve", "--port", "0", "--panel", panel.string(), "--cloud", cloud.api_root(), "--home",
                      cloud.home(), "--ca-file", cloud.ca_file(), "--tls-cert", (dir / "serve-cert.pem").string(),
                      "--tls-key", (dir / "serve-key.pem").string(), "--log", (dir / "access.log").string()},
                     dir / "serve-stderr.txt", o.panelauth);
  struct Stopper {
    ServeProcess& serve;
    ~Stopper() { serve.stop(std::chrono::seconds(5)); }
  } stopper{serve};
  if (!serve.running()) throw std::runtime_error("panelauth serve ended at start: " + serve.errors());
  const std::string login = serve.printed("login URL");
  const std::string origin = login.substr(0, login.find("/login"));
  const std::string serve_ca = (dir / "serve-ca.pem").string();
  const long idle_kb = serve.status_kb("VmHWM");

  // Log in as a browser would: the login link sets the session cookie, and
  // the session hands out its anti-forgery token.
  const Reply logged_in = exchange({"login", login, "", {}, serve_ca}, false);
  if (logged_in.cookie.empty()) throw std::runtime_error("the login link set no cookie");
  const std::string cookie = "Cookie: " + logged_in.cookie;
  // The login hands the page its anti-forgery token in the fragment it redirects to.
  const auto handed = logged_in.location.find("#csrf=");
  if (handed == std::string::npos) throw std::runtime_error("the login link handed no anti-forgery token");
  const std::string csrf = logged_in.location.substr(handed + 6);
  const std::vector<std::string> browser = {cookie, "X-CSRF-Token: " + csrf,
                                            "Content-Type: application/x-www-form-urlencoded"};

  Json record = cloud.account_record();
  const std::string envelope = vardo::native::form_encode(Json{{"uid", record["uid"]},
                                                               {"serverid", std::string(64, 'a')},
                                                               {"access_key", record["access_key"]},
                                                               {"os", "Windows"}});
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  struct Pair {
    std::string operation;
    Target through_serve;
    Target direct;
  };
  const std::vector<Pair> pairs = {
      {"get_business_plugin",
       {"serve get_business_plugin", origin + "/api/op/get_business_plugin", "", browser, serve_ca},
       {"sandbox get_product_list", cloud.api_root() + "Plugin/get_product_list", envelope, form, cloud.ca_file()}},
      {"get_ignore_time",
       {"serve get_ignore_time", origin + "/api/op/get_ignore_time", "", browser, serve_ca},
       {"sandbox get_credits", cloud.api_root() + "v2/user/get_credits", envelope, form, cloud.ca_file()}},
  };
  // Warm: the first call fetches the catalogue and marks it fresh in this
  // session; from then on get_business_plugin reads the cache file.
  for (const auto& p : pairs) {
    const Json warm = Json::parse(exchange(p.through_serve, true).body);
    if (p.operation == "get_business_plugin" && !warm.is_array()) {
      throw std::runtime_error("get_business_plugin gave no catalogue: " + warm.dump().substr(0, 200));
    }
  }

  // results[pair][connections][0 = serve, 1 = direct] -> one LoadResult per repetition
  std::vector<std::vector<std::vector<std::vector<LoadResult>>>> results(
      pairs.size(),
      std::vector<std::vector<std::vector<LoadResult>>>(o.connections.size(), std::vector<std::vector<LoadResult>>(2)));
  for (int rep = 0; rep < o.repetitions; ++rep) {
    for (std::size_t c = 0; c < o.connections.size(); ++c) {
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        for (int turn = 0; turn < 2; ++turn) {
          // Serve first in one repetition, the sandbox first in the next: a
          // steady drift in the machine's load favours neither.
          const int side = (turn + rep) % 2;
          const Target& t = side == 0 ? pairs[p].through_serve : pairs[p].direct;
          LoadResult r = load(t, o.connections[c], o.seconds);
          std::cout << "repetition " << rep + 1 << ", " << o.connections[c] << " connections, " << t.name << ": "
                    << latency_text(r) << (r.errors ? ", errors " + std::to_string(r.errors) : "") << std::endl;
          results[p][c][static_cast<std::size_t>(side)].push_back(r);
          cloud.clear_requests();  // the sandbox records every request; keep it small
        }
      }
    }
  }

  for (std::size_t p = 0; p < pairs.size(); ++p) {
    for (std::size_t c = 0; c < o.connections.size(); ++c) {
      LoadResult med[2];
      long errors = 0;
      for (int side = 0; side < 2; ++side) {
        std::vector<double> rate, p50, p99;
        for (const LoadResult& r : results[p][c][static_cast<std::size_t>(side)]) {
          rate.push_back(r.per_second);
          p50.push_back(r.p50);
          p99.push_back(r.p99);
          errors += r.errors;
        }
        med[side] = {median_of(rate), median_of(p50), median_of(p99), 0};
      }
      const int n = o.connections[c];
      add_row(
          {"Web front: " + pairs[p].operation + " through serve, " + std::to_string(n) +
               (n == 1 ? " connection" : " connections") + (errors ? " (" + std::to_string(errors) + " errors)" : ""),
           latency_text(med[0]), latency_text(med[1]) + " " + pairs[p].direct.name + " direct",
           med[1].per_second > 0 ? vardo::bench::ratio_text(med[0].per_second / med[1].per_second) : "-", "(report)"});
    }
  }
  const long peak_kb = serve.status_kb("VmHWM");
  add_row({"Web front: serve's peak memory (VmHWM) after the load", std::to_string(peak_kb / 1024) + " MiB",
           std::to_string(idle_kb / 1024) + " MiB at start",
           idle_kb > 0 ? vardo::bench::ratio_text(static_cast<double>(peak_kb) / idle_kb) : "-", "(report)"});
  serve.stop(std::chrono::seconds(5));
  vardo::bench::Table::get().flush(std::cout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "web_bench: " << e.what() << "\n";
    return 1;
  }
}
