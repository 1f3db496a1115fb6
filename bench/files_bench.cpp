// Durable writes: the host's atomic replace of a cache file (temporary file,
// fsync, rename, folder fsync) side by side with a plain in-place overwrite of
// the same content, for an account-record-sized file and for a 5,000-plugin
// catalogue (about 2 MB). The ratio is the price of never exposing half a
// file to a reader or after a crash; there is no target, only the figure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalogue_data.hpp"
#include "codec/json.hpp"
#include "hosts/common/files.hpp"
#include "ratio_reporter.hpp"

namespace {

using vardo::Json;

struct Folder {
  std::filesystem::path dir;
  std::string small;  // an account record
  std::string large;  // the catalogue cache

  Folder() {
    // Beside the other benchmarks' files, on the file system the panel's
    // data folder would use; /tmp may be a RAM disk where fsync is free.
    const char* base = std::getenv("VARDO_BENCH_DIR");
    dir = std::filesystem::path(base != nullptr && *base != '\0' ? base : std::filesystem::temp_directory_path()) /
          ("vardo-bench-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    small = vardo::dumps(Json{
        {"uid", 1001}, {"username", "demo"}, {"access_key", std::string(48, 'k')}, {"serverid", std::string(64, 'a')}});
    large = vardo::dumps(vardo::bench::catalogue_list());
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

const std::string& content(const benchmark::State& state) {
  return state.range(0) == 0 ? folder().small : folder().large;
}

// What a host without the guarantee would do: truncate and write in place.
void plain_overwrite(benchmark::State& state) {
  const std::string& text = content(state);
  const std::string path = (folder().dir / "plain.json").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      state.SkipWithError("write failed");
    }
    if (fd >= 0) ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void atomic_replace(benchmark::State& state) {
  const std::string& text = content(state);
  const std::filesystem::path path = folder().dir / "atomic.json";
  for (auto _ : state) vardo::native::write_file_atomic(path, text);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Argument 0: the account record; 1: the catalogue.
BENCHMARK(plain_overwrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();
BENCHMARK(atomic_replace)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using vardo::bench::Per;
  // Names carry the argument ("atomic_replace/0"): the reporter keys by name.
  const std::string small = " (" + std::to_string(folder().small.size()) + " B)";
  const std::string large = " (" + std::to_string(folder().large.size() / 1000) + " kB)";
  return vardo::bench::run_with_ratios(
      argc, argv,
      {{"atomic_replace/0", "plain_overwrite/0", "Durable write: atomic replace of the account record" + small,
        "plain overwrite", "(report)", Per::Call},
       {"atomic_replace/1", "plain_overwrite/1", "Durable write: atomic replace of the catalogue cache" + large,
        "plain overwrite", "(report)", Per::Call}},
      9);
}
