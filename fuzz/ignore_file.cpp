// libFuzzer target: the coupon ignore file (data/ignore_coupon_time.pl) into
// get_ignore_time and get_coupon_list, and the same bytes as the limit_time
// parameter of ignore_coupon_time. Reading never fails: what is not an integer
// reads as 0. Plain decimal integers are checked against an independent parse.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_common.hpp"

namespace {

constexpr double kNow = 1'700'000'000.25;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Optional ASCII space, an optional minus, 1 to 18 digits, optional space.
std::optional<std::int64_t> plain_integer(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  const std::string core = text.substr(begin, end - begin);
  const std::size_t digits = core.size() - (core.starts_with("-") ? 1 : 0);
  if (digits == 0 || digits > 18) return std::nullopt;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(core.data(), core.data() + core.size(), value);
  if (ec != std::errc() || ptr != core.data() + core.size()) return std::nullopt;
  return value;
}

int hidden(std::int64_t value) { return value == -100 || static_cast<double>(value) > kNow ? 1 : 0; }

// The same for an integer of any size: beyond 64 bits, its sign decides.
int hidden_any(const vardo::Json& value) {
  if (auto small = vardo::to_int64(value)) return hidden(*small);
  return vardo::integer_sign(value) > 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  fake::FakeHost fake;
  fake.clock = kNow;
  fake.login(fuzzing::demo_record());
  fuzzing::put_file(fake, "data/ignore_coupon_time.pl", text);
  fake.responder = [](const fake::Post&) { return fake::Answer(std::string(R"([{"id": "C-1", "value": 5}])")); };
  Host host = fake.host();

  Json flag;
  try {
    flag = panelAuth(host).get_ignore_time(Get::empty());
  } catch (const std::exception& e) {
    fuzzing::broken("get_ignore_time", std::string("threw: ") + e.what());
  }
  if (flag != 0 && flag != 1) fuzzing::broken("get_ignore_time", "gave " + flag.dump());
  if (const auto value = plain_integer(text); value && flag != hidden(*value))
    fuzzing::broken("get_ignore_time", "disagrees with the stored integer");

  const Json offers = panelAuth(host).get_coupon_list(Get::empty());
  if (flag == 1 && (offers != Json::array() || !fake.posts.empty()))
    fuzzing::broken("get_coupon_list", "asked the cloud while offers are hidden");
  if (flag == 0 && fake.posts.size() != 1) fuzzing::broken("get_coupon_list", "did not ask the cloud");

  // The same bytes as the administrator's choice.
  fuzzing::expect_only_module_errors("ignore_coupon_time", [&] {
    const Json result = call(host, "ignore_coupon_time", {Get({{"limit_time", text}})});
    if (result.at("status") != true) return;
    const std::string stored = fake.files.at("data/ignore_coupon_time.pl");
    const auto value = parse_integer(stored);
    if (!value || integer_text(*value) != stored) fuzzing::broken("ignore_coupon_time", "stored " + stored);
    if (panelAuth(host).get_ignore_time(Get::empty()) != hidden_any(*value))
      fuzzing::broken("ignore_coupon_time", "stored a value that reads back differently");
  });
  return 0;
}
