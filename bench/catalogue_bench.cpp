// Warm catalogue reads on a 5,000-plugin catalogue (about 2 MB): the module's
// get_business_plugin and get_plugin_info, side by side with a raw read and
// parse of the same file. "Warm": the catalogue was refreshed earlier in the
// session, so each call reads the cache file and nothing goes to the cloud;
// the figure is what the module adds to reading and parsing that file.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <simdjson.h>

#include "catalogue_data.hpp"
#include "class/panelAuth.hpp"
#include "codec/secret.hpp"
#include "hosts/common/native.hpp"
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
    last_name = vardo::bench::last_catalogue_name();
    file = panel / "data" / "product_list.pl";
    std::ofstream(file) << vardo::dumps(vardo::bench::catalogue_list());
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

// The decoder alone on the file's text in memory, and simdjson's own parse of
// the same text (what any decoder built on it must spend at least).
const std::string& catalogue_text() {
  static const std::string text = [] {
    std::ifstream in(catalogue().file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string padded = buffer.str();
    padded.reserve(padded.size() + vardo::kJsonPadding);
    return padded;
  }();
  return text;
}

void module_decoder(benchmark::State& state) {
  const std::string& text = catalogue_text();
  for (auto _ : state) {
    Json value = vardo::loads(text, text.capacity());
    benchmark::DoNotOptimize(value);
  }
}

void simdjson_parse(benchmark::State& state) {
  const std::string& text = catalogue_text();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS) state.SkipWithError("refused");
    benchmark::DoNotOptimize(root);
  }
}

// The writer on the decoded catalogue (the cache files, the command's output).
void dumps_catalogue(benchmark::State& state) {
  const Json value = vardo::loads(catalogue_text());
  for (auto _ : state) {
    std::string text = vardo::dumps(value);
    benchmark::DoNotOptimize(text);
  }
}

// The command's output guard on the printed catalogue (every spelling of a
// 32-character key looked for), against writing the same text to a file:
// the guard must cost less than the write it guards.
const std::string& printed_catalogue() {
  static const std::string text = vardo::dumps(vardo::loads(catalogue_text()));
  return text;
}

void output_guard(benchmark::State& state) {
  const std::string& text = printed_catalogue();
  for (auto _ : state) {
    std::string masked = vardo::mask_secret(text, "Zx9+Qe/Lw2=Kd7Tn4Rb8Hs1Vc6Mf3Pa0");
    benchmark::DoNotOptimize(masked);
  }
}

void write_printed(benchmark::State& state) {
  const std::string& text = printed_catalogue();
  const auto out = catalogue().panel / "printed.json";
  for (auto _ : state) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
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

BENCHMARK(module_decoder)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(simdjson_parse)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(dumps_catalogue)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(output_guard)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(write_printed)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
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
        "raw read + parse of the file", "<= 1.2", Per::Call},
       {"module_decoder", "simdjson_parse", "JSON: the module's decoder alone, 1.9 MB catalogue in memory",
        "simdjson's own parse of the same text", "(report)", Per::Call},
       {"output_guard", "write_printed", "Output guard: every spelling of the key masked in the printed catalogue",
        "writing the same text to a file", "<= 1", Per::Call}},
      9);
}
