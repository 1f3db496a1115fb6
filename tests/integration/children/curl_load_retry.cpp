// A process of its own for CurlLoad (tests/integration/curl_load_test.cpp):
// the test binaries link libcurl, so in them it is loaded before any test
// runs; this program leaves it to the native host to load, as panelauth does.
//
// With 64 open files allowed and all of them taken (a burst of connections
// before the first cloud request), a post to VARDO_CLOUD cannot load libcurl.
// Once the files are given back, the same client posts again from four
// threads at once. Prints what each post gave; exits 0 when the first failed
// to load libcurl and every later one was answered.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "api/public.hpp"
#include "hosts/common/http_client.hpp"
#include "hosts/common/settings.hpp"

namespace {

constexpr rlim_t kOpenFiles = 64;
constexpr int kThreads = 4;

}  // namespace

int main() {
  using vardo::native::HttpClient;
  try {
    const vardo::native::Settings settings = vardo::native::Settings::from_env();
    HttpClient client(settings);
    const std::string url = settings.cloud_api + "Plugin/get_product_list";
    const vardo::Json fields = vardo::Json::object();

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = limit.rlim_max < kOpenFiles ? limit.rlim_max : kOpenFiles;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    std::vector<int> burst;
    for (int fd = 0; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) burst.push_back(fd);
    if (errno != EMFILE) return 2;

    // Only kept until the files are back: the sanitizers' checks of a call
    // on the error need a descriptor of their own.
    std::exception_ptr first;
    try {
      client.post(url, fields);
    } catch (...) {
      first = std::current_exception();
    }
    for (const int fd : burst) ::close(fd);
    bool first_failed = false;
    try {
      if (first) std::rethrow_exception(first);
      std::printf("first: answered\n");
    } catch (const vardo::HttpError& e) {
      first_failed = true;
      std::printf("first: %s\n", e.what());
    }

    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        try {
          client.post(url, fields);
          ++answered;
        } catch (const std::exception& e) {
          std::printf("then: %s\n", e.what());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::printf("then: %d of %d answered\n", answered.load(), kThreads);
    return first_failed && answered == kThreads ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 2;
  }
}
