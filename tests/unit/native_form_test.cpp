// Form bodies of the native httpPost: byte for byte what Python's urlencode
// writes for the same map (the host runtime the cloud was built against).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/form.hpp"
#include "hosts/common/http_client.hpp"

namespace {

using vardo::Json;
using vardo::native::form_encode;

struct FormCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  Json fields;
  std::string body;
};

std::vector<FormCase> form_cases() {
  auto one = [](const char* key, Json value) {
    Json fields = Json::object();
    fields[key] = std::move(value);
    return fields;
  };
  Json ordered = Json::object();
  ordered["z"] = "last first";
  ordered["a"] = 1;
  ordered["m"] = true;
  // Values take Python's str() form first and are escaped after: 1e16 becomes 1e+16 and then
  // 1e%2B16, and the list [1, 'a'] becomes %5B1%2C+%27a%27%5D. That is also why true, false and
  // null appear as True, False and None.
  return {
      {"member_order_kept_not_sorted", ordered, "z=last+first&a=1&m=True"},
      {"space_is_plus", one("a", "x y"), "a=x+y"},
      {"separators_escaped", one("amp", "&=+"), "amp=%26%3D%2B"},
      {"true", one("t", true), "t=True"},
      {"false", one("f", false), "f=False"},
      {"null", one("n", nullptr), "n=None"},
      {"integer", one("i", 10), "i=10"},
      {"negative_integer", one("neg", -3), "neg=-3"},
      {"float", one("fl", 1.5), "fl=1.5"},
      {"float_exponent", one("big", 1e16), "big=1e%2B16"},
      {"float_small_exponent", one("small", 1e-7), "small=1e-07"},
      {"unicode_as_utf8", one("u", "中文"), "u=%E4%B8%AD%E6%96%87"},
      {"beyond_bmp", one("emoji", "😀"), "emoji=%F0%9F%98%80"},
      {"unreserved_kept", one("safe", "a~b_c.d-e"), "safe=a~b_c.d-e"},
      {"key_escaped_too", one("k e y", "/?#%"), "k+e+y=%2F%3F%23%25"},
      {"line_break", one("nl", "a\nb"), "nl=a%0Ab"},
      {"list_as_python_repr", one("l", Json::array({1, "a"})), "l=%5B1%2C+%27a%27%5D"},
      {"object_as_python_repr", one("o", Json::object({{"k", nullptr}})), "o=%7B%27k%27%3A+None%7D"},
      {"empty_text", one("e", ""), "e="},
      {"empty_object", Json::object(), ""},
  };
}

class FormEncode : public testing::TestWithParam<FormCase> {};

TEST_P(FormEncode, MatchesPythonUrlencode) { EXPECT_EQ(form_encode(GetParam().fields), GetParam().body); }

INSTANTIATE_TEST_SUITE_P(Table, FormEncode, testing::ValuesIn(form_cases()),
                         [](const testing::TestParamInfo<FormCase>& row) { return row.param.name; });

TEST(FormEncodeShape, NullIsNoFieldsAndOtherNonObjectsAreRefused) {
  EXPECT_EQ(form_encode(Json()), "");
  EXPECT_THROW(form_encode(Json::array({1, 2})), std::invalid_argument);
  // Text that already looks encoded is refused too; it is not passed through.
  EXPECT_THROW(form_encode(Json("a=b")), std::invalid_argument);
}

// Decoding: what urlencode wrote comes back; a broken escape is refused by
// the web front and kept as it stands by the lenient sandbox.
TEST(FormUnescape, RoundTripsAndBrokenEscapes) {
  using vardo::BadEscape;
  using vardo::form_unescape;
  // Both sorts of plus meet here: a bare one is a space, %2B a real plus. Hex digits in lower case
  // count as well, so %7e gives ~.
  EXPECT_EQ(form_unescape("a+b%2B%E4%B8%ADc%7e", BadEscape::Refuse), "a b+中c~");
  struct Case {
    const char* text;
    const char* kept;
  };
  // In a%%41 the first percent sign is followed by %4, which is no hex pair, so only that sign is
  // kept and scanning goes on right after it; %41 then gives A. Refuse gives up the whole text
  // instead.
  for (const Case& c : {Case{"100%", "100%"}, Case{"%4", "%4"}, Case{"%zz1", "%zz1"}, Case{"a%%41", "a%A"}}) {
    EXPECT_EQ(form_unescape(c.text, BadEscape::Keep), c.kept) << c.text;
    EXPECT_EQ(form_unescape(c.text, BadEscape::Refuse), std::nullopt) << c.text;
  }
}

TEST(FormFields, PairsInBodyOrder) {
  using vardo::BadEscape;
  using vardo::form_fields;
  using vardo::FormFields;
  // Empty pieces between and after ampersands are skipped, a name without = gets empty text, and
  // the repeated b stays as two pairs, so a lookup has to expect duplicates.
  EXPECT_EQ(form_fields("b=2&&a=x+y&flag&b=%E4%B8%AD&", BadEscape::Refuse),
            (FormFields{{"b", "2"}, {"a", "x y"}, {"flag", ""}, {"b", "中"}}));
  // One broken escape costs the whole body, the good a=1 included.
  EXPECT_EQ(form_fields("a=1&b=50%", BadEscape::Refuse), std::nullopt);
  EXPECT_EQ(form_fields("a=1&b=50%", BadEscape::Keep), (FormFields{{"a", "1"}, {"b", "50%"}}));
  // An empty body is valid and has no fields, which differs from nullopt.
  EXPECT_EQ(form_fields("", BadEscape::Refuse), FormFields{});
}

}  // namespace
