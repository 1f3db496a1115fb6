// libFuzzer target: the module's JSON decoder against the others that read
// the same text. The fast path (simdjson with the exact decoder behind it),
// the exact decoder alone and the decoder the module used before (nlohmann's,
// with the same rules) must agree: the same value, or all refuse. The
// writers that skip the values (the file form written straight from a parsed
// document, streamed, or checked in place) must write what dumps(loads())
// writes. The escapes' rewrite that comes before the fast parse gives the
// same text many escapes at a time as one at a time. Built and run by
// scripts/fuzz.sh; the corpus is replayed by ctest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "codec/json_decode.hpp"
#include "codec/json_exact.hpp"
#include "codec/json_form.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The module's decoder before simdjson: nlohmann's parser with a repeated
// key's last value at its first place, at most 1000 levels, no NUL and no
// byte order mark. It read integers beyond 64 bits as doubles.
std::optional<vardo::Json> old_loads(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  const vardo::Json::parser_callback_t limit_depth = [](int depth, vardo::Json::parse_event_t event, vardo::Json&) {
    if (depth >= 1000 &&
        (event == vardo::Json::parse_event_t::object_start || event == vardo::Json::parse_event_t::array_start))
      throw std::runtime_error("deep");
    return true;
  };
  try {
    return vardo::Json::parse(text.begin(), text.end(), limit_depth);
  } catch (...) {
    return std::nullopt;
  }
}

bool holds_big_integer(const vardo::Json& value) {
  if (vardo::is_big_integer(value)) return true;
  if (value.is_array() || value.is_object())
    for (const auto& item : value)
      if (holds_big_integer(item)) return true;
  return false;
}

}  // namespace

// Says once whether the escapes' wide steps are compared at all: on a
// processor without them both rewrites are the one-at-a-time one.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (!vardo::json_detail::escapes_rewritten_wide())
    std::fprintf(stderr, "json_differential: no AVX-512 BW/VBMI2 here: the escapes' wide steps are not checked\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardo;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The escapes' rewrite before the fast parse, many at a time where the
  // processor allows, against one at a time.
  std::string wide;
  std::string narrow;
  const std::size_t wide_length = json_detail::utf8_for_escapes(text, wide);
  const std::size_t narrow_length = json_detail::utf8_for_escapes_one_at_a_time(text, narrow);
  if (wide_length != narrow_length ||
      (wide_length != std::string::npos && wide.compare(0, wide_length, narrow, 0, narrow_length) != 0))
    broken("the escapes' rewrite differs many at a time");

  std::optional<Json> fast;
  std::optional<Json> exact;
  try {
    fast = loads(text);
  } catch (const JsonDecodeError&) {
  }
  try {
    exact = json_detail::loads_exact(text);
  } catch (const JsonDecodeError&) {
  }
  if (fast.has_value() != exact.has_value())
    broken(fast ? "only the fast path accepts" : "only the exact decoder accepts");

  const std::optional<Json> old = old_loads(text);
  // The old decoder took an integer beyond 64 bits as a double, and refused
  // one beyond the double range; nothing else may differ.
  if (!(exact && holds_big_integer(*exact))) {
    if (old.has_value() != exact.has_value()) broken(old ? "only the old decoder accepts" : "the old decoder refuses");
  }
  if (!exact) {
    try {
      (void)redump(std::string(text), 0, text.size());
      broken("redump accepts what loads refuses");
    } catch (const JsonDecodeError&) {
    }
    if (json_detail::file_form_truth(text)) broken("the form check passes what loads refuses");
    return 0;
  }

  const std::string written = dumps(*exact);
  if (dumps(*fast) != written) broken("the fast path and the exact decoder differ");
  if (old && !holds_big_integer(*exact) && dumps(*old) != written) broken("the old decoder differs");

  // The writers without values.
  bool truth = false;
  if (redump(std::string(text), 0, text.size(), &truth) != written) broken("redump differs");
  if (truth != truthy(*exact)) broken("redump's truth differs");
  std::string streamed;
  json_detail::TextSink sink(streamed);
  try {
    json_detail::transcode_exact(text, sink);
    if (streamed != written) broken("the streamed form differs");
    if (sink.truth() != truthy(*exact)) broken("the streamed truth differs");
  } catch (const json_detail::TextSink::RepeatedKey&) {
  }
  // The survey that decides how a large document is written: it reads the
  // whole text, and only its own written form is in the file form.
  std::string surveyed;
  json_detail::TextSink survey(surveyed, text);
  try {
    json_detail::transcode_exact(text, survey);
    if (survey.matched_all() != (text == written)) broken("the survey misjudges the file form");
  } catch (const json_detail::TextSink::RepeatedKey&) {
  }
  // The one-pass check of the file form: the written form passes with its
  // truth, and any other text does not.
  const std::optional<bool> in_form = json_detail::file_form_truth(written);
  if (!in_form || *in_form != truthy(*exact)) broken("the form check refuses the written form");
  if (json_detail::file_form_truth(text).has_value() != (text == written)) broken("the form check misjudges");
  return 0;
}
