// The transport through the native host against the local sandbox cloud, side
// by side with a bare libcurl keep-alive POST loop of the same body to the
// same server, and with a new connection per request.
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "class/panelAuth.hpp"
#include "host/native/native.hpp"
#include "ratio_reporter.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using vardo::Json;

struct World {
  vardo::sandbox::Sandbox cloud{vardo::sandbox::Options{}};
  std::filesystem::path panel;
  std::string body;  // the form body the module posts, for the bare loops
  std::string url;

  World() {
    cloud.start();
    panel = std::filesystem::temp_directory_path() / ("vardo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(panel / "data");
    Json record = cloud.account_record();
    record["serverid"] = std::string(64, 'a');
    std::ofstream(panel / "data" / "userInfo.json") << record.dump();
    url = cloud.api_root() + "v2/user/get_credits";
    Json fields = {{"uid", record["uid"]}, {"serverid", record["serverid"]},
                   {"access_key", record["access_key"]}, {"os", "Windows"}};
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

CURL* bare_handle(std::string* sink) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, world().url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, world().cloud.ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, world().body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  return curl;
}

void module_send_cloud(benchmark::State& state) {
  std::ostringstream out;
  vardo::native::NativeHost native_host(world().settings(), out);
  vardo::Host host = native_host.host();
  vardo::panelAuth object(host);
  for (auto _ : state) {
    Json params = Json::object();
    Json answer = object.send_cloud_v2("v2/user/get_credits", params);
    if (answer.is_null()) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}

// The host's HTTP client alone, with the module's envelope already built:
// separates what the module adds from what the host's transport costs.
void host_http_client(benchmark::State& state) {
  vardo::native::HttpClient client(world().settings());
  Json record = world().cloud.account_record();
  Json fields = {{"uid", record["uid"]}, {"serverid", std::string(64, 'a')},
                 {"access_key", record["access_key"]}, {"os", "Windows"}};
  for (auto _ : state) {
    std::string answer = client.post(world().url, fields);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}

void bare_keep_alive(benchmark::State& state) {
  std::string sink;
  CURL* curl = bare_handle(&sink);
  for (auto _ : state) {
    sink.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare request failed");
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

void new_connection_each(benchmark::State& state) {
  std::string sink;
  for (auto _ : state) {
    CURL* curl = bare_handle(&sink);
    sink.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_cleanup(curl);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bare_keep_alive)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(host_http_client)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(module_send_cloud)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(new_connection_each)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return vardo::bench::run_with_ratios(
      argc, argv,
      {{"module_send_cloud", "bare_keep_alive", "module calls / bare keep-alive loop", ">= 0.9"},
       {"host_http_client", "bare_keep_alive", "host HTTP client / bare keep-alive loop", "~1"},
       {"module_send_cloud", "host_http_client", "module calls / host HTTP client", "~1"},
       {"new_connection_each", "module_send_cloud", "new connection per request / module with reuse", "< 1"}});
}
