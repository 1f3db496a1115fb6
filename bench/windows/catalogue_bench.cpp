// The catalogue figures of the Windows build, timed by the program itself
// (no Google Benchmark in the cross build) and run under Wine by
// bench/windows/run.sh: the module's decoder over simdjson's own parse of the
// 1.9 MB catalogue, and a warm get_business_plugin over a raw read and parse
// of its file, as bench/catalogue_bench.cpp measures them on Linux.
//
// Each figure and its baseline run in interleaved repetitions (each one a
// loop of calls for at least --min-ms), and the program prints the median
// time per call of each, one "name<TAB>seconds" line, then "ratio" lines:
//   ratio<TAB>figure<TAB>baseline<TAB>value
// Built without simdjson (VARDO_WINDOWS_SIMDJSON=OFF), it has no simdjson
// figure: its warm get_business_plugin is the one before the fast road.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/catalogue_data.hpp"
#include "class/panelAuth.hpp"
#include "codec/json_decode.hpp"
#include "hosts/common/native.hpp"

namespace {

using vardo::Json;
using Clock = std::chrono::steady_clock;

struct Catalogue {
  std::filesystem::path panel;
  std::filesystem::path file;
  std::string text;  // the file's text, with the decoder's padding behind it
  vardo::native::MemorySession session;
  std::unique_ptr<vardo::native::NativeHost> native_host;

  Catalogue() {
    panel = std::filesystem::temp_directory_path() /
            ("vardo-bench-cat-" + std::to_string(static_cast<unsigned long>(::GetCurrentProcessId())));
    std::filesystem::create_directories(panel / "data");
    file = panel / "data" / "product_list.pl";
    text = vardo::dumps(vardo::bench::catalogue_list());
    std::ofstream(file, std::ios::binary) << text;
    text.reserve(text.size() + vardo::kJsonPadding);
    session.set("get_product_list", true);  // warm: refreshed earlier in this session
    vardo::native::Settings s;
    s.panel_dir = panel;
    s.work_dir = panel;
    native_host = std::make_unique<vardo::native::NativeHost>(s);
    native_host->bind_session(&session);
  }
  ~Catalogue() {
    native_host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(panel, ignored);
  }
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;
};

// Seconds per call: calls repeated for at least `min` (and at least twice).
double time_per_call(const std::function<void()>& call, std::chrono::milliseconds min) {
  call();  // warm: first-touch of buffers, the parser's allocation
  int calls = 0;
  const auto start = Clock::now();
  Clock::duration spent{};
  do {
    call();
    ++calls;
    spent = Clock::now() - start;
  } while (spent < min || calls < 2);
  return std::chrono::duration<double>(spent).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "windows_catalogue_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 9;
  std::chrono::milliseconds min{200};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--repetitions") {
      repetitions = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--min-ms") {
      min = std::chrono::milliseconds(std::max(1, std::atoi(argv[i + 1])));
    } else {
      die("usage: windows_catalogue_bench [--repetitions N] [--min-ms MS]");
    }
  }

  Catalogue catalogue;
  vardo::Host host = catalogue.native_host->host();
  vardo::panelAuth object(host);

  std::vector<std::pair<std::string, std::function<void()>>> cases;
  cases.emplace_back("module_decoder", [&] {
    const Json value = vardo::loads(catalogue.text, catalogue.text.capacity());
    if (!value.is_array()) die("the catalogue did not decode");
  });
#if VARDO_HAVE_SIMDJSON
  simdjson::dom::parser parser;
  cases.emplace_back("simdjson_parse", [&] {
    simdjson::dom::element root;
    if (parser.parse(catalogue.text.data(), catalogue.text.size(), false).get(root) != simdjson::SUCCESS)
      die("simdjson refused the catalogue");
  });
  // The decoder's parse without the making of the values: its escapes
  // written as UTF-8, then simdjson's parse (what the rest of the decoder's
  // time is spent beside).
  cases.emplace_back("fast_parse_alone", [&] {
    vardo::json_detail::ParserLease lease;
    simdjson::dom::element root;
    if (lease.parse(catalogue.text, catalogue.text.capacity(), root) != simdjson::SUCCESS)
      die("the fast parser refused the catalogue");
  });
#endif
  cases.emplace_back("warm_get_business_plugin", [&] {
    const Json value = object.get_business_plugin(vardo::Get::none());
    if (!value.is_array()) die("the catalogue was not read");
  });
  cases.emplace_back("raw_read_and_parse", [&] {
    std::ifstream in(catalogue.file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const Json value = vardo::loads(text.str());
    if (!value.is_array()) die("the file did not decode");
  });

  // Interleaved: a change in the machine's load falls on every case alike.
  std::map<std::string, std::vector<double>> times;
  for (int r = 0; r < repetitions; ++r)
    for (const auto& [name, call] : cases) times[name].push_back(time_per_call(call, min));

  std::map<std::string, double> medians;
  for (const auto& [name, t] : times) {
    medians[name] = median(t);
    std::printf("%s\t%.9f\n", name.c_str(), medians[name]);
  }
  const auto ratio = [&](const char* figure, const char* baseline) {
    std::printf("ratio\t%s\t%s\t%.3f\n", figure, baseline, medians[figure] / medians[baseline]);
  };
#if VARDO_HAVE_SIMDJSON
  ratio("module_decoder", "simdjson_parse");
  ratio("fast_parse_alone", "simdjson_parse");
#endif
  ratio("warm_get_business_plugin", "raw_read_and_parse");
  return 0;
}
