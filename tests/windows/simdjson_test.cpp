// simdjson as the Windows build has it: every x86-64 kernel built by the
// cross compiler, the widest one this processor runs chosen at run time, and
// the module's texts taken by the fast parser rather than left to the exact
// decoder.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codec/json.hpp"
#include "codec/json_decode.hpp"

namespace vardo {
namespace {

TEST(WindowsSimdjson, EveryKernelIsBuiltAndTheWidestTheProcessorRunsIsChosen) {
  std::set<std::string> built;
  for (const auto* kernel : simdjson::get_available_implementations()) built.insert(kernel->name());
  for (const char* name : {"icelake", "haswell", "westmere", "fallback"})
    EXPECT_EQ(built.count(name), 1U) << name << " is not built";

  __builtin_cpu_init();
  // The features each kernel asks for (simdjson's own lists).
  const bool haswell = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                       __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
  const bool icelake = haswell && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                       __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
                       __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
  const bool westmere = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  const std::string widest = icelake ? "icelake" : haswell ? "haswell" : westmere ? "westmere" : "fallback";
  EXPECT_EQ(simdjson::get_active_implementation()->name(), widest);
}

TEST(WindowsSimdjson, TheFileFormTakesTheFastParser) {
  // A cache file's form: every character beyond ASCII as a \uXXXX escape,
  // runs of them long enough for the wide steps where the processor has them.
  Json list = Json::array();
  for (int i = 0; i < 200; ++i)
    list.push_back({{"id", 100000000 + i},
                    {"title", "\u63d2\u4ef6 " + std::to_string(i) +
                                  " \u7f51\u7ad9\u9632\u706b\u5899\u4e0e\u76d1\u63a7"
                                  "\u4e3a\u7ad9\u70b9\u63d0\u4f9b\u9632\u62a4"},
                    {"price", 29.9}});
  std::string text = dumps(list);
  ASSERT_NE(text.find("\\u63d2"), std::string::npos) << "written with escapes";
  text.reserve(text.size() + kJsonPadding);

  json_detail::ParserLease lease;
  simdjson::dom::element root;
  ASSERT_EQ(lease.parse(text, text.capacity(), root), simdjson::SUCCESS);
  EXPECT_EQ(root.get_array().size(), 200U);
  EXPECT_EQ(loads(text, text.capacity()), json_detail::loads_exact(text));
}

}  // namespace
}  // namespace vardo
