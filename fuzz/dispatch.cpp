// libFuzzer target: request parameters into the registry's dispatch, decoded
// from the input as the command line decodes its words: one word per line,
// the operation's name first, then its arguments (NAME=VALUE pairs, a path,
// a flag). Whatever the command's parsing accepts, the registry must call
// without an argument error; the call itself may fail only with the module's
// own errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/cli/call.hpp"
#include "fuzz_common.hpp"

namespace {

constexpr std::size_t kMaxWords = 48;

const char* answer_for(const std::string& url) {
  if (url.ends_with("get_product_list"))
    return R"([{"id": 100000101, "name": "waf_nginx"}, {"id": 100000103, "name": "site_monitor"}])";
  if (url.ends_with("sale_suite/index")) return R"([{"id": 1, "title": "s"}, {"id": 2, "title": "t"}])";
  return R"({"status": true, "msg": "ok", "data": {"oid": "1"}, "is_coupon": [1]})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= text.size() && words.size() < kMaxWords;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string operation = words.front();
  words.erase(words.begin());

  fake::FakeHost fake;
  fake.login(fuzzing::demo_record());
  fake.responder = [](const fake::Post& post) { return fake::Answer(std::string(answer_for(post.url))); };
  Host host = fake.host();

  std::vector<Arg> args;
  try {
    args = app::parse_call_arguments(operation, words);
  } catch (const app::UsageError&) {
    return 0;
  }
  fuzzing::expect_only_module_errors(operation, [&] {
    try {
      (void)dumps(call(host, operation, args));
    } catch (const ArgumentError& e) {
      fuzzing::broken(operation, std::string("the command accepted what the registry refuses: ") + e.what());
    }
  });
  return 0;
}
