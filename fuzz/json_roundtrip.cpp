// libFuzzer target for the JSON facilities. Whatever loads() accepts must be
// written by dumps() as ASCII that loads() reads back as an equal value, and
// writing that value again must give the same bytes. The text helpers run on
// the raw bytes too, since they see whatever the browser sends.
// Built and run by scripts/fuzz.sh; the corpus is replayed by ctest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool utf8 = vardo::is_utf8(text);
  if (vardo::strip_unicode_space(text).size() > text.size()) std::abort();
  (void)vardo::parse_integer(text);

  vardo::Json value;
  try {
    value = vardo::loads(text);
  } catch (const vardo::JsonDecodeError&) {
    return 0;
  }
  // nlohmann checks the bytes inside strings, and nothing else may be
  // non-ASCII: accepted text is always UTF-8.
  if (!utf8) std::abort();

  const std::string once = vardo::dumps(value);
  for (const char c : once) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  const vardo::Json again = vardo::loads(once);
  if (again != value) std::abort();
  if (vardo::dumps(again) != once) std::abort();

  (void)vardo::python_str(value);
  (void)vardo::truthy(value);
  (void)vardo::equals_true(value);
  return 0;
}
