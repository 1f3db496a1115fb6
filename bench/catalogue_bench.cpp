// Warm catalogue reads on a 5,000-plugin catalogue (about 2 MB): the module's
// get_business_plugin and get_plugin_info, side by side with a raw read and
// parse of the same file. "Warm": the catalogue was refreshed earlier in the
// session, so each call reads the cache file and nothing goes to the cloud;
// the figure is what the module adds to reading and parsing that file.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "class/panelAuth.hpp"
#include "host/native/native.hpp"
#include "ratio_reporter.hpp"

namespace {

using vardo::Json;

struct Catalogue {
  std::filesystem::path panel;
  std::filesystem::path file;
  std::string last_name;
  vardo::native::MemorySession session;
  std::unique_ptr<vardo::native::NativeHost> native_host;

  Catalogue() {
    panel = std::filesystem::temp_directory_path() / ("vardo-bench-cat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(panel / "data");
    Json list = Json::array();
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "plugin_" + std::to_string(i);
      list.push_back({{"id", 100000000 + i},
                      {"name", name},
                      {"title", "插件 " + std::to_string(i) + " 网站防火墙与监控"},
                      {"ps", "为站点提供防护、监控与报表，支持多种运行环境与一键部署。"},
                      {"version", "2.5." + std::to_string(i % 10)},
                      {"type", 8},
                      {"price", {{"1", 29.9}, {"3", 83.7}, {"12", 299.0}}}});
      last_name = name;
    }
    file = panel / "data" / "product_list.pl";
    std::ofstream(file) << vardo::dumps(list);
    session.set("get_product_list", true);  // warm: refreshed earlier in this session
    vardo::native::Settings s;
    s.panel_dir = panel;
    s.work_dir = panel;
    native_host = std::make_unique<vardo::native::NativeHost>(s);
    native_host->bind_session(&session);
  }
  ~Catalogue() {
    std::error_code ignored;
    std::filesystem::remove_all(panel, ignored);
  }
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

void raw_read_and_parse(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(catalogue().file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json value = vardo::loads(text.str());
    benchmark::DoNotOptimize(value);
  }
}

void warm_get_business_plugin(benchmark::State& state) {
  vardo::Host host = catalogue().native_host->host();
  vardo::panelAuth object(host);
  for (auto _ : state) {
    Json value = object.get_business_plugin(vardo::Get::none());
    if (!value.is_array()) state.SkipWithError("catalogue not read");
    benchmark::DoNotOptimize(value);
  }
}

void warm_get_plugin_info(benchmark::State& state) {
  vardo::Host host = catalogue().native_host->host();
  vardo::panelAuth object(host);
  for (auto _ : state) {
    Json value = object.get_plugin_info(catalogue().last_name);  // the last one: a full scan
    if (value.is_null()) state.SkipWithError("plugin not found");
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(raw_read_and_parse)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(warm_get_business_plugin)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(warm_get_plugin_info)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using vardo::bench::Per;
  return vardo::bench::run_with_ratios(
      argc, argv,
      {{"warm_get_business_plugin", "raw_read_and_parse", "Warm cache: get_business_plugin, 5,000 plugins",
        "raw read + parse of the file", "<= 1.2", Per::Call},
       {"warm_get_plugin_info", "raw_read_and_parse", "Warm cache: get_plugin_info (last of 5,000)",
        "raw read + parse of the file", "<= 1.2", Per::Call}},
      9);
}
