// The transport through the native host against the local sandbox cloud over
// HTTPS, side by side with a bare libcurl keep-alive POST loop of the same
// request (route, body, header lines) to the same server, and with a new
// connection per request.
//
// Figures: module calls per second over the bare loop (and the host's HTTP
// client alone, which tells the module's share from the transport's); the
// price of a new TLS connection per request; and TLS handshakes per thread
// when the module loop runs on 1 and on 4 threads sharing one host, counted
// by the sandbox.
#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "class/panelAuth.hpp"
#include "hosts/common/native.hpp"
#include "ratio_reporter.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using vardo::Json;

struct World {
  vardo::sandbox::Sandbox cloud{vardo::sandbox::Options{}};
  std::filesystem::path panel;
  Json fields;       // the module's envelope, as it posts it
  std::string body;  // the same, form-encoded, for the bare loops
  std::string url;

  World() {
    cloud.start();
    panel = std::filesystem::temp_directory_path() / ("vardo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(panel / "data");
    Json record = cloud.account_record();
    record["serverid"] = std::string(64, 'a');
    std::ofstream(panel / "data" / "userInfo.json") << record.dump();
    url = cloud.api_root() + "v2/user/get_credits";
    fields = {{"uid", record["uid"]},
              {"serverid", record["serverid"]},
              {"access_key", record["access_key"]},
              {"os", "Windows"}};
    body = vardo::native::form_encode(fields);
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(panel, ignored);
  }
  vardo::native::Settings settings() const {
    vardo::native::Settings s;
    s.panel_dir = panel;
    s.work_dir = panel;
    s.cloud_api = cloud.api_root();
    s.ca_file = cloud.ca_file();
    return s;
  }
};

World& world() {
  static World w;
  return w;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(size * n, '\0');
  return size * n;
}

// The header lines the host's client sends besides curl's own, in one list
// given to a handle once: the bare loop sends the same request (same route,
// body and headers, hence the same bytes for the server to read) in the
// cheapest way libcurl has.
curl_slist* client_headers() {
  static curl_slist* const list = [] {
    curl_slist* made = nullptr;
    for (const std::string& line : vardo::native::HttpClient::header_lines(world().settings()))
      made = curl_slist_append(made, line.c_str());
    return made;
  }();
  return list;
}

// A plain libcurl handle: the body as POSTFIELDS, the sandbox's CA trusted,
// the client's header lines unless `default_headers`.
CURL* bare_handle(std::string* sink, bool default_headers = false) {
  CURL* curl = curl_easy_init();
  if (!default_headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, client_headers());
  curl_easy_setopt(curl, CURLOPT_URL, world().url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, world().cloud.ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, world().body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  return curl;
}

void bare_keep_alive(benchmark::State& state) {
  std::string sink;
  CURL* curl = bare_handle(&sink);
  if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare request failed");  // connects
  for (auto _ : state) {
    sink.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare request failed");
  }
  curl_easy_cleanup(curl);
}

// The same loop with curl's default headers: a smaller request than the
// client's, which tells what the request's size alone costs the exchange.
void bare_default_headers(benchmark::State& state) {
  std::string sink;
  CURL* curl = bare_handle(&sink, true);
  if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare request failed");  // connects
  for (auto _ : state) {
    sink.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare request failed");
  }
  curl_easy_cleanup(curl);
}

void new_connection_each(benchmark::State& state) {
  std::string sink;
  for (auto _ : state) {
    CURL* curl = bare_handle(&sink);
    sink.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_cleanup(curl);
  }
}

// The host's HTTP client alone, with the module's envelope already built:
// separates what the module adds from what the host's transport costs.
void host_http_client(benchmark::State& state) {
  vardo::native::HttpClient client(world().settings());
  client.post(world().url, world().fields);  // connects
  for (auto _ : state) {
    std::string answer = client.post(world().url, world().fields);
    benchmark::DoNotOptimize(answer);
  }
}

// One native host shared by the threads of a run, as a web front shares it
// between its requests; each run starts with no connection open, so the
// sandbox's count of accepted connections over the run is the number of TLS
// handshakes the run cost.
struct SharedHost {
  std::ostringstream out;
  std::unique_ptr<vardo::native::NativeHost> host;
  std::size_t connections_before = 0;
  std::mutex lock;
  std::map<int, double> worst_per_thread;  // threads -> handshakes per thread, worst run
};

SharedHost& shared() {
  static SharedHost s;
  return s;
}

void open_host(const benchmark::State&) {
  shared().host = std::make_unique<vardo::native::NativeHost>(world().settings(), shared().out);
  shared().connections_before = world().cloud.connections();
}

void close_host(const benchmark::State& state) {
  shared().host.reset();  // closes the run's connections
  const double handshakes = static_cast<double>(world().cloud.connections() - shared().connections_before);
  std::lock_guard<std::mutex> guard(shared().lock);
  double& worst = shared().worst_per_thread[state.threads()];
  worst = std::max(worst, handshakes / state.threads());
}

void call_loop(benchmark::State& state, vardo::panelAuth& object) {
  Json first = Json::object();
  object.send_cloud_v2("v2/user/get_credits", first);  // connects
  for (auto _ : state) {
    Json params = Json::object();
    Json answer = object.send_cloud_v2("v2/user/get_credits", params);
    if (answer.is_null()) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
  }
}

void module_calls(benchmark::State& state) {
  vardo::Host host = shared().host->host();
  vardo::panelAuth object(host);
  call_loop(state, object);
}

// The module's own share of a call: the same send_cloud_v2 with the network
// taken out (the host answers at once with a canned body). What is left is
// reading the account record, building the envelope and decoding the answer.
struct CannedPublic : vardo::native::NativePublic {
  using NativePublic::NativePublic;
  std::string httpPost(const std::string& /*url*/, const Json& data) override {
    benchmark::DoNotOptimize(data);
    return R"({"status": true, "credits": 100, "msg": "ok"})";
  }
};

void module_work_only(benchmark::State& state) {
  std::ostringstream out;
  vardo::native::NativeHost native(world().settings(), out);
  CannedPublic canned(world().settings());
  vardo::Host host = native.host();
  host.public_ = &canned;
  vardo::panelAuth object(host);
  call_loop(state, object);
}

// Every loop makes its connection (a TLS handshake, some milliseconds) with
// one request before it is timed: the figures are exchanges on a kept
// connection, which a handshake in the timed part would dilute on both
// sides alike.
//
// Many short repetitions, interleaved: a burst of load from elsewhere then
// falls on a few samples of every benchmark rather than on all of one, and
// the median passes over it. A fixed count of calls per repetition, so that
// each one is a single run (no estimation runs) of a few tens of ms.
constexpr int kCalls = 300;

BENCHMARK(bare_keep_alive)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(bare_default_headers)
    ->Iterations(kCalls)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(host_http_client)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(module_calls)
    ->Setup(open_host)
    ->Teardown(close_host)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kCalls)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(module_work_only)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(new_connection_each)->Iterations(kCalls / 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

void handshake_rows() {
  using vardo::bench::add_row;
  using vardo::bench::fixed;
  for (const auto& [threads, per_thread] : shared().worst_per_thread) {
    const std::string label = threads == 1 ? "1 thread" : std::to_string(threads) + " threads";
    add_row({"Reuse: TLS handshakes per thread, module loop on " + label + " (worst run)",
             fixed(per_thread * threads, 0) + (per_thread * threads == 1 ? " handshake" : " handshakes"), label,
             fixed(per_thread, 2), "1"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  using vardo::bench::Per;
  return vardo::bench::run_with_ratios(
      argc, argv,
      {{"module_calls/threads:1", "bare_keep_alive", "Transport: module calls (send_cloud_v2, native host)",
        "bare libcurl keep-alive loop", ">= 0.9", Per::Second, true},
       {"host_http_client", "bare_keep_alive", "Transport: the host's HTTP client alone",
        "bare libcurl keep-alive loop", ">= 0.97", Per::Second, true},
       {"module_work_only", "bare_keep_alive",
        "Transport: the module's own work per call (network taken out: record read, envelope, decoding)",
        "one exchange of the bare libcurl loop", "(report)", Per::Call},
       {"bare_default_headers", "bare_keep_alive",
        "Transport: the bare loop with curl's default headers (no user agent, no accepted encodings)",
        "bare libcurl keep-alive loop with the client's headers", "(report)", Per::Second},
       {"new_connection_each", "module_calls/threads:1", "Reuse: a new TLS connection per request (libcurl)",
        "module calls with reuse", "(report)", Per::Second}},
      41, handshake_rows);
}
