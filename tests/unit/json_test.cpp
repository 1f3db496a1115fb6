// The JSON facilities against the host runtime: Python's json module is the
// reference, so most checks run python3 on the same values and compare bytes.
#include "codec/json.hpp"
#include "codec/utf8.hpp"
#include "portable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vardo {
namespace {

using namespace std::string_literals;

// Non-finite values stay out of the Python comparisons, because nlohmann's dump() writes them as
// null. They are checked only against fixed texts.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool have_python() { return vardo::testing::have_python3(); }

// Runs `script` under python3 with `input` on its standard input and returns
// its standard output split into lines.
std::vector<std::string> run_python(const std::string& script, const std::string& input) {
  // The file names are appended straight to the directory, which works because TempDir() ends in a
  // separator.
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes running side by side from overwriting each other's files.
  // Within one process the calls run in turn and reuse the same two names.
  const std::string tag = std::to_string(vardo::testing::process_id());
  const std::string script_path = dir + "json_test_" + tag + ".py";
  const std::string input_path = dir + "json_test_" + tag + ".in";
  // Each stream is a temporary destroyed at the end of its statement, so both files are flushed
  // and closed before python3 opens them. Binary mode keeps the bytes as given, without newline
  // translation.
  std::ofstream(script_path, std::ios::binary) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  const std::string command = "python3 '" + script_path + "' < '" + input_path + "'";
  FILE* pipe = vardo::testing::open_pipe(command);
  std::string output;
  // If the pipe cannot be opened, the output stays empty and no lines are returned. Callers must
  // therefore assert the number of lines before they index into them, which also covers a script
  // that stops halfway.
  if (pipe != nullptr) {
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    // This has to be an EXPECT: an ASSERT returns without a value and would not compile in a
    // function that returns one. The two files are still removed after a failure.
    EXPECT_EQ(vardo::testing::close_pipe(pipe), 0) << "python3 failed";
  }
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  std::vector<std::string> lines;
  std::istringstream in(output);
  // A final newline adds no extra element, but an empty printed line does count: output "\n" gives
  // one empty string, while no output gives an empty vector.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Values travel to Python as nlohmann's own dump (shortest round-trip floats,
// raw UTF-8), which is independent of the encoder under test.
std::string as_lines(const std::vector<Json>& values) {
  // One value per line is unambiguous because dump() without an indent escapes newlines inside
  // texts. It throws on text that is not UTF-8, so a caller must replace such text first.
  std::string text;
  for (const Json& v : values) text += v.dump() + "\n";
  return text;
}

// Callers that walk through code points skip U+D800 to U+DFFF before calling this, since
// surrogates have no valid UTF-8 form.
std::string utf8(char32_t cp) {
  std::string out;
  vardo::append_utf8(out, cp);
  return out;
}

// Joins hand-picked values, the neighbours of the notation limits and three random families. All
// are finite, so each one has a JSON text that Python can read back.
std::vector<double> float_corpus() {
  std::vector<double> v = {0.1,
                           1.0 / 3,
                           2.0 / 3,
                           1e16,
                           1e-5,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           -0.0,
                           0.0,
                           100.0,
                           1e22,
                           1e23,
                           1e15,
                           9007199254740993.0,
                           123456789012345.6,
                           1.5e-7,
                           1e100,
                           -2.5,
                           0.3,
                           1.1,
                           4.35,
                           1e21,
                           12345678901234567890.0,
                           0.0001,
                           0.00012};
  // The notation changes at 1e-4 and 1e16: the neighbours on both sides.
  for (double edge : {1e-4, 1e16, 1e-5, 1e15, 1.0}) {
    // Moving towards 0 gives the double just below the edge, towards infinity the one just above.
    // Doubles near 1e16 are 2 apart, so that edge yields 9999999999999998, still in fixed
    // notation, and 10000000000000002, which needs an exponent.
    v.push_back(std::nextafter(edge, 0.0));
    v.push_back(std::nextafter(edge, kInf));
  }
  // The engine with this fixed seed gives the same bit patterns on every platform. The
  // distributions below are left to the standard library, so their values can differ between
  // implementations.
  std::mt19937_64 rng(0x5EED);
  for (int i = 0; i < 3000; ++i) {  // any bit pattern
    const std::uint64_t bits = rng();
    double d = 0;
    static_assert(sizeof d == sizeof bits);
    // Copying the bytes reinterprets the bits without breaking the aliasing rules; a cast would
    // convert the integer's value instead.
    std::memcpy(&d, &bits, sizeof d);
    // A pattern whose exponent bits are all ones is an infinity or a NaN, about one in 2048, and
    // is dropped. This loop may thus add slightly fewer than 3000 values.
    if (std::isfinite(d)) v.push_back(d);
  }
  // Random bit patterns spread over the whole exponent range, so few of them have everyday sizes.
  // This family fills in magnitudes from 1e-25 to just under 1e26, on both sides of the notation
  // limits.
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-25, 25);
  for (int i = 0; i < 3000; ++i) v.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  // Amounts with at most two decimals, from -10,000,000.00 to 10,000,000.00. Most have no exact
  // binary form, so the shortest text that reads back equal has to be found.
  std::uniform_int_distribution<std::int64_t> cents(-1'000'000'000, 1'000'000'000);
  for (int i = 0; i < 1000; ++i) v.push_back(static_cast<double>(cents(rng)) / 100);
  return v;
}

// The hand-written values come first and the floats last. There are 20 of the former, so a failure
// reported for value #20 or later concerns a float, #20 being 0.1.
std::vector<Json> dumps_corpus() {
  std::string ascii;
  // Starts at NUL, so the text also shows that its length is honoured instead of stopping at a
  // zero byte.
  for (char32_t c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  std::string bmp;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    // Everything from U+0080 to U+FFFF goes into one text except the surrogates, which would make
    // it invalid UTF-8 and stop dump() with an exception.
    if (c < 0xD800 || c > 0xDFFF) bmp += utf8(c);
  }
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so it reveals an
  // integer that passes through floating point. The 64-bit limits do the same for signedness.
  std::vector<Json> v = {
      nullptr,
      true,
      false,
      0,
      -1,
      Json(9007199254740993LL),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::int64_t>::max()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      "",
      ascii,
      bmp,
      "\U00010000\U0001F600\U00020000\U0010FFFF",
      "</script> a/b \"q\" \\ \x7f",
      "Vardo 插件 ünïcödé",
      Json::array(),
      Json::object(),
      Json::array({Json::array(), Json::object()}),
      Json{{"z", 1},
           {"a", Json::array({1, 2.5, nullptr, true, "x"})},
           {"m", Json{{"名前", "値"}, {"", Json::object()}}}},
      Json{{"nested", Json::array({Json::array({Json::array({Json{{"k", -0.0}}})})})}},
  };
  for (double d : float_corpus()) v.emplace_back(d);
  return v;
}

TEST(JsonDumps, MatchesPythonByteForByte) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  const std::vector<Json> corpus = dumps_corpus();
  // The script splits on '\n' alone, as splitlines() would also break at characters such as U+0085
  // and U+2028, which the corpus holds unescaped.
  const auto expected = run_python(R"(
import json, sys
for line in sys.stdin.buffer.read().decode('utf-8').split('\n'):
    if line:
        print(json.dumps(json.loads(line)))
)",
                                   as_lines(corpus));
  // Stops the test on a mismatch, because the loop below indexes both vectors with the same
  // position.
  ASSERT_EQ(expected.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string ours = dumps(corpus[i]);
    // The message is cut to 80 bytes since one corpus value holds nearly the whole Basic
    // Multilingual Plane.
    EXPECT_EQ(ours, expected[i]) << "value #" << i << ": " << corpus[i].dump().substr(0, 80);
  }
}

// These forms need no python3, so they still guard the format where the comparison is skipped, and
// they include the non-finite floats the comparison cannot carry.
TEST(JsonDumps, FixedForms) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  // For the surrogate pair, U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to
  // 0xD800 give d83d, and its lower ten, 0x200, added to 0xDC00 give de00.
  const std::vector<Case> cases = {
      {"integral float", 1.0, "1.0"},
      {"tenth", 0.1, "0.1"},
      {"exponent from 1e16", 1e16, "1e+16"},
      {"fixed below 1e16", 1e15, "1000000000000000.0"},
      {"small exponent", 1.5e-7, "1.5e-07"},
      {"fixed down to 1e-4", 0.0001, "0.0001"},
      {"negative zero", -0.0, "-0.0"},
      {"three-digit exponent", 1e100, "1e+100"},
      {"sixteen digits", 123456789012345.6, "123456789012345.6"},
      {"infinity", kInf, "Infinity"},
      {"minus infinity", -kInf, "-Infinity"},
      {"nan", kNaN, "NaN"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"empty list", Json::array(), "[]"},
      {"empty object", Json::object(), "{}"},
      {"separators", Json{{"a", Json::array({1, nullptr, true})}, {"b", false}},
       R"({"a": [1, null, true], "b": false})"},
      // ensure_ascii escapes DEL as well; "/" stays as it is.
      {"escapes", "\"\\/\b\f\n\r\t\x01\x1f\x7f", R"("\"\\/\b\f\n\r\t\u0001\u001f\u007f")"},
      {"non-ASCII lowercase hex", "é\u00ff\u4e2d\uffff", R"("\u00e9\u00ff\u4e2d\uffff")"},
      {"astral as surrogate pair", "\U0001F600", R"("\ud83d\ude00")"},
      {"key escaped too", Json{{"ключ", "v"}}, R"({"\u043a\u043b\u044e\u0447": "v"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dumps(c.value), c.text) << c.name;
}

TEST(JsonDumps, RefusesTextThatIsNotUtf8) {
  // In order: a byte that never occurs in UTF-8, an overlong "/", an encoded surrogate, a
  // three-byte character cut short after good text, and a code point above U+10FFFF.
  for (const std::string& bad : {"\xff"s, "\xc0\xaf"s, "\xed\xa0\x80"s, "ok\xe4\xb8"s, "\xf4\x90\x80\x80"s}) {
    // Each bad text is tried as the whole value, as a list item and as an object key, so a key
    // cannot slip past the check made for values.
    EXPECT_THROW(dumps(bad), std::invalid_argument);
    EXPECT_THROW(dumps(Json::array({1, bad})), std::invalid_argument);
    EXPECT_THROW(dumps(Json{{bad, 1}}), std::invalid_argument);
  }
}

// Comparing the written form checks value, number kind and key order at once. "-0" is an integer
// and loses its sign, while "-0.0" is a float and keeps it.
TEST(JsonLoads, AcceptsJsonAndKeepsOrder) {
  struct Case {
    std::string text;
    std::string dumped;
  };
  const std::vector<Case> cases = {
      {" 1 ", "1"},
      {"\t[1,2]\r\n", "[1, 2]"},
      {R"({"b":1,"a":2,"c":{"z":0,"y":[]}})", R"({"b": 1, "a": 2, "c": {"z": 0, "y": []}})"},
      // A repeated key: the last value, at the first key's place.
      {R"({"a":1,"b":2,"a":3})", R"({"a": 3, "b": 2})"},
      {R"("\u00e9\ud83d\ude00\/")", R"("\u00e9\ud83d\ude00/")"},
      {"\"\xe4\xb8\xad\x7f\"", R"("\u4e2d\u007f")"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"1e-7", "1e-07"},
      // Integers of any size are kept exactly, as the host's runtime keeps them.
      {"18446744073709551616", "18446744073709551616"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dumps(loads(c.text)), c.dumped);
  }
}

TEST(JsonLoads, IntegersKeepTheirExactValue) {
  // The first number fits only an unsigned 64-bit integer, the second is the lowest signed one,
  // and the third would change if it were read as a double.
  const Json big = loads("[18446744073709551615, -9223372036854775808, 9007199254740993]");
  EXPECT_EQ(big[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(big[2].get<std::int64_t>(), 9007199254740993LL);
  // The spelling decides the kind: a decimal point makes a float even when the value is whole.
  EXPECT_TRUE(loads("1.0").is_number_float());
  EXPECT_TRUE(loads("1").is_number_integer());
}

TEST(JsonLoads, IntegersOfAnySizePassThroughExactly) {
  // Four hundred digits lie beyond the largest double, about 1.8e308, so such a number could not
  // survive even approximately as a float.
  const std::string huge(400, '7');
  // The first two texts are one step outside the 64-bit ranges: 2^64 is one above the unsigned
  // maximum, and -9223372036854775809 is one below the signed minimum.
  const std::vector<std::string> texts = {
      "18446744073709551616",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "-" + huge,
      huge,
      R"({"uid": 100000000000000000000000001, "list": [-18446744073709551617, 1.5, 18446744073709551615]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const Json value = loads(text);
    const std::string written = dumps(value);
    // Writing, reading and writing again must settle on the same text, and the value read back
    // must equal the first one.
    EXPECT_EQ(written, dumps(loads(written)));
    EXPECT_EQ(loads(written), value);
    // The checks inside concern a single big integer, so the object, which must stay last in the
    // list, is left out here and compared through texts.back() after the loop.
    if (text.front() != '{') {
      EXPECT_TRUE(is_big_integer(value));
      EXPECT_EQ(written, text);
      EXPECT_EQ(python_str(value), text);
      EXPECT_TRUE(truthy(value));
      EXPECT_FALSE(equals_true(value));
      EXPECT_EQ(integer_sign(value), text.front() == '-' ? -1 : 1);
      EXPECT_FALSE(to_int64(value).has_value());
    }
  }
  EXPECT_EQ(dumps(loads(texts.back())),
            R"({"uid": 100000000000000000000000001, "list": [-18446744073709551617, 1.5, 18446744073709551615]})");
  // The same integer by value, whatever its kind; never by rounding.
  EXPECT_TRUE(equals_integer(loads("1e20"), loads("100000000000000000000")));
  // 1e20 is exact as a double, but its neighbours there are 16384 away. Converting
  // 100000000000000000001 to a double would give 1e20 again and wrongly report them equal, so the
  // comparison has to be exact.
  EXPECT_FALSE(equals_integer(loads("1e20"), loads("100000000000000000001")));
  EXPECT_TRUE(equals_integer(loads("18446744073709551615"), loads("18446744073709551615")));
  // 18446744073709551615 and -1 share the same 64 bits, so comparing them after a plain cast would
  // call them equal.
  EXPECT_FALSE(equals_integer(loads("18446744073709551615"), Json(-1)));
  EXPECT_FALSE(equals_integer(loads("\"3\""), Json(3)));
}

TEST(JsonLoads, SameValuesAsPython) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  // What Python's json reads and writes back, the module reads and writes
  // back byte for byte, on the kinds of value that differ between decoders.
  const std::vector<std::string> texts = {
      "[0, -0, -0.0, 1E2, 1e-7, 5e-324, 1e-400, -1e-400, 1.7976931348623157e308, 0.1, 123.456e-2]",
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
      "[" + std::string(320, '9') + ", -" + std::string(320, '1') + "]",
      R"({"a": 1, "b": 2, "a": 3, "": {"": []}})",
      R"(["\u00e9\ud83d\ude00\/\u0000", "\u4e2d\u6587", "\t\"\\"])",
      "\t[1,\n2 ] \r\n",
  };
  std::vector<Json> lines;
  // Each text is wrapped as a JSON string, so that its own newlines do not split the line and
  // Python receives the original spelling. The script therefore decodes twice: first the wrapper,
  // then the text within.
  for (const auto& t : texts) lines.emplace_back(t);
  const auto python = run_python(R"(
import json, sys
for line in sys.stdin.read().split('\n'):
    if line:
        print(json.dumps(json.loads(json.loads(line))))
)",
                                 as_lines(lines));
  ASSERT_EQ(python.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(dumps(loads(texts[i])), python[i]) << texts[i];
}

TEST(JsonLoads, RefusesEverythingElse) {
  // The texts with a NUL need the s suffix: as plain literals they would end at the zero byte and
  // become the valid text "1".
  const std::vector<std::string> cases = {
      "",
      " ",
      "\xEF\xBB\xBF{}",
      "\f1",
      "\v1",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "01",
      "1.",
      ".5",
      "+1",
      "tru",
      "nul",
      "{\"a\" 1}",
      "[1]x",
      "\"open",
      "1\0"s,
      "1\0junk"s,
      "// c\n1",
      "\"a\x01\"",
      "\"a\tb\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\\x41\"",
      "\"\\ud800\"",
      "NaN",
      "Infinity",
      "-Infinity",
      "1e400",
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(loads(text), JsonDecodeError) << '"' << text << '"';
  }
}

TEST(JsonLoads, ErrorNamesThePlaceButQuotesNoInput) {
  // A recognisable start and a long run of one letter let the checks below notice a quote from
  // either end of the value. At over 200 bytes, a full quote would also break the limit on the
  // message's length.
  const std::string secret = "K3yMaterial" + std::string(200, 'S');
  // The control character comes after the whole key text, so the decoder has already read all of
  // it when it fails. That is when a message showing the last text read would reveal the most.
  const std::string text = R"({"uid": 7, "access_key": ")" + secret + "\x01\"}";
  try {
    loads(text);
    // Reached only if no exception was thrown. FAIL() records the failure and returns from the
    // test.
    FAIL() << "accepted a control character in a string";
  } catch (const JsonDecodeError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.find("K3y"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("SSSS"), std::string::npos) << msg;
    EXPECT_LT(msg.size(), 80u) << msg;
  }
  try {
    loads("[1,\n  x]");
    FAIL() << "accepted a bare word";
  } catch (const JsonDecodeError& e) {
    // Both counts start at 1 and the column restarts after the newline: two spaces precede the x
    // on the second line, which puts it at column 3.
    EXPECT_NE(std::string(e.what()).find("line 2, column 3"), std::string::npos) << e.what();
  }
}

TEST(JsonLoads, NestingIsBounded) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // 1000 levels is the deepest text accepted and 1001 the first refused. The two lines together
  // pin the limit from both sides.
  const Json deep = loads(nested(1000));
  // Nested lists with no items need no separators, so the output is exactly 1000 opening and 1000
  // closing brackets.
  EXPECT_EQ(dumps(deep).size(), 2000u);
  EXPECT_THROW(loads(nested(1001)), JsonDecodeError);
  // This text is also unclosed, so it is invalid at any depth. What matters is that it ends in a
  // decode error and not in an exhausted stack.
  EXPECT_THROW(loads(std::string(100000, '[')), JsonDecodeError);
}

// The two answers differ on purpose: truthy follows Python's bool(), equals_true its == True. So
// 2, "1" and [1] are truthy without equalling true, whereas 1 and 1.0 are both.
TEST(JsonTruth, EmptyValuesAndEqualsTrue) {
  struct Case {
    const char* name;
    Json value;
    bool truthy;
    bool equals_true;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, false, false},
      {"false", false, false, false},
      {"true", true, true, true},
      {"0", 0, false, false},
      {"1", 1, true, true},
      {"-1", -1, true, false},
      {"2", 2, true, false},
      {"unsigned 0", 0u, false, false},
      {"unsigned 1", 1u, true, true},
      {"0.0", 0.0, false, false},
      {"-0.0", -0.0, false, false},
      {"1.0", 1.0, true, true},
      {"0.5", 0.5, true, false},
      {"nan", kNaN, true, false},
      {"empty text", "", false, false},
      {"text 0", "0", true, false},
      {"text 1", "1", true, false},
      {"text true", "true", true, false},
      {"text false", "false", true, false},
      {"empty list", Json::array(), false, false},
      {"list [0]", Json::array({0}), true, false},
      {"list [1]", Json::array({1}), true, false},
      {"empty object", Json::object(), false, false},
      {"object", Json{{"a", 0}}, true, false},
      {"big integer", big_integer("123456789012345678901234567890"), true, false},
      {"negative big integer", big_integer("-123456789012345678901234567890"), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truthy(c.value), c.truthy) << c.name;
    EXPECT_EQ(equals_true(c.value), c.equals_true) << c.name;
    // Rewriting a text tells the same truth without making the value, from
    // the file form itself and from another spelling.
    if (std::isnan(c.value.is_number_float() ? c.value.get<double>() : 0.0)) continue;  // has no JSON text
    const std::string text = dumps(c.value);
    for (const std::string& spelled : {text, " " + text + "\n"}) {
      // Preset to the wrong answer, so a redump that never writes the flag fails the check below.
      bool truth = !c.truthy;
      // The range covers the whole text, from 0 to its size. redump gets its own copy, so the size
      // read from the original does not depend on what happens to the argument.
      EXPECT_EQ(redump(std::string(spelled), 0, spelled.size(), &truth), text) << c.name;
      EXPECT_EQ(truth, c.truthy) << c.name;
    }
  }
}

struct StrCase {
  const char* name;
  Json value;
  std::string text;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Only finite floats belong here, because the Python comparison sends each value through dump().
const std::vector<StrCase>& str_cases() {
  // A text on its own is returned unchanged, but inside a list or object it is quoted: single
  // quotes by default, double quotes if it holds only a single quote, and an escaped \' if it
  // holds both.
  static const std::vector<StrCase> cases = {
      {"true", true, "True"},
      {"false", false, "False"},
      {"null", nullptr, "None"},
      {"int", -42, "-42"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"integral float", 3.0, "3.0"},
      {"float repr", 1e16, "1e+16"},
      {"text as is", "it's \"x\"\n", "it's \"x\"\n"},
      {"list", Json::array({true, nullptr, "a", 1.5}), "[True, None, 'a', 1.5]"},
      {"object in order", Json{{"b", 1}, {"a", Json::array({true, nullptr})}}, "{'b': 1, 'a': [True, None]}"},
      {"single quote inside", Json::array({"it's"}), R"(["it's"])"},
      {"both quotes", Json::array({"a'\"b"}), R"(['a\'"b'])"},
      {"escapes", Json::array({"t\tn\nr\r\\"}), R"(['t\tn\nr\r\\'])"},
      {"controls", Json::array({"\x01\x1f\x7f"}), R"(['\x01\x1f\x7f'])"},
      {"printable non-ASCII", Json::array({"é中😀"}), "['é中😀']"},
      {"non-printable non-ASCII", Json::array({"\u00a0\u0085\u00ad\u2028\u200b\ufeff"}),
       R"(['\xa0\x85\xad\u2028\u200b\ufeff'])"},
      {"private use astral", Json::array({"\U000F0000"}), R"(['\U000f0000'])"},
      {"key repr", Json{{"k'", "v"}}, R"({"k'": 'v'})"},
      {"empty containers", Json::array({Json::array(), Json::object(), ""}), "[[], {}, '']"},
  };
  return cases;
}

TEST(JsonPythonStr, Table) {
  for (const StrCase& c : str_cases()) EXPECT_EQ(python_str(c.value), c.text) << c.name;
  // Unlike json.dumps, str() spells the non-finite floats in lower case.
  EXPECT_EQ(python_str(Json::array({kInf, -kInf, kNaN})), "[inf, -inf, nan]");
}

TEST(JsonPythonStr, MatchesPython) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  std::vector<Json> values;
  for (const StrCase& c : str_cases()) values.push_back(c.value);
  for (double d : {0.1, 1e-5, 5e-324, 1e22, -0.0}) values.emplace_back(d);
  // The script wraps str()'s result in json.dumps, which keeps a result containing a newline on
  // one line and makes the output plain ASCII whatever the encoding of standard output.
  const auto expected = run_python(R"(
import json, sys
for line in sys.stdin.buffer.read().decode('utf-8').split('\n'):
    if line:
        print(json.dumps(str(json.loads(line))))
)",
                                   as_lines(values));
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The expected text is decoded with the library's own parser instead of loads, so an error in
    // the decoder under test cannot hide one in python_str.
    EXPECT_EQ(python_str(values[i]), Json::parse(expected[i]).get<std::string>()) << values[i].dump();
  }
}

TEST(JsonPythonStr, EscapedCharactersAreNonPrintableInPython) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  // Every code point our repr escapes must be one Python escapes as well.
  std::vector<char32_t> escaped;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // The character is put in a list because a text on its own is never escaped.
    const std::string s = python_str(Json::array({utf8(c)}));
    // Code points start at 0x80, so a backslash in the result can only come from an escape, never
    // from the character itself.
    if (s.find('\\') != std::string::npos) escaped.push_back(c);
  }
  std::string input;
  for (char32_t c : escaped) input += std::to_string(c) + "\n";
  const auto lines = run_python(R"(
import sys
print(' '.join(hex(int(x)) for x in sys.stdin.read().split() if chr(int(x)).isprintable()))
)",
                                input);
  // With no offenders the script still prints one empty line, so a single line is expected in
  // either case. Otherwise it lists the offending code points in hexadecimal.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "") << "printable in Python";
}

TEST(JsonStrip, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Trimming from the end has to recognise whole characters. In "a\x80\xe3\x80\x80" the last three
  // bytes are U+3000 and go, while the stray \x80 stays. In "x\xe3\x80" the incomplete sequence is
  // not a space and stays too.
  const std::vector<Case> cases = {
      {"ASCII spaces", "  a b  ", "a b"},
      {"ASCII controls counted as space", "\t\n\v\f\r x \x1c\x1f", "x"},
      {"NBSP and ideographic space", "\xc2\xa0x\xe3\x80\x80", "x"},
      {"NEL and line separator", "\xc2\x85x\xe2\x80\xa8", "x"},
      {"zero width space is not space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"multi-byte text kept", " 中文 ", "中文"},
      {"only spaces", " \xe3\x80\x80 ", ""},
      {"empty", "", ""},
      {"invalid byte stops the scan", " \xff x \xff ", "\xff x \xff"},
      {"truncated sequence stays", "x\xe3\x80", "x\xe3\x80"},
      {"stray continuation byte stays", "a\x80\xe3\x80\x80", "a\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_unicode_space(c.in), c.out) << c.name;
}

TEST(JsonStrip, SameSpacesAsPython) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  const auto lines = run_python("print(' '.join(str(c) for c in range(0x110000) if chr(c).isspace()))\n", "");
  ASSERT_EQ(lines.size(), 1u);
  std::set<char32_t> python;
  std::istringstream in(lines[0]);
  // Read through a std::uint32_t, since streams cannot extract a number into a char32_t.
  for (std::uint32_t c = 0; in >> c;) python.insert(c);
  std::set<char32_t> ours;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Skipping surrogates does not upset the comparison, as Python does not count them as spaces
    // either.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // A text of one character comes back empty exactly when that character is stripped as space.
    if (strip_unicode_space(utf8(c)).empty()) ours.insert(c);
  }
  EXPECT_EQ(ours, python);
}

struct IntCase {
  const char* name;
  std::string text;
  std::optional<std::string> value;  // the integer's decimal text
};

const std::vector<IntCase>& int_cases() {
  // The invalid-byte text is split into two literals because "\xff1" would be read as one longer
  // hexadecimal escape. The last row mixes scripts: ASCII 1 and fullwidth 9 followed by thirty
  // zeros give 19 and those zeros.
  static const std::vector<IntCase> cases = {
      {"plain", "42", "42"},
      {"spaces around", " 42 ", "42"},
      {"Unicode spaces around", "\xe3\x80\x80\t-7\n\xc2\xa0", "-7"},
      {"plus", "+5", "5"},
      {"minus zero", "-0", "0"},
      {"leading zeros", "007", "7"},
      {"many leading zeros", "000000000000000000000000000001", "1"},
      {"underscore", "1_000", "1000"},
      {"underscores", "1_0_0", "100"},
      {"leading underscore", "_1", std::nullopt},
      {"trailing underscore", "1_", std::nullopt},
      {"double underscore", "1__0", std::nullopt},
      {"underscore after sign", "+_1", std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces only", "  ", std::nullopt},
      {"sign only", "-", std::nullopt},
      {"two signs", "--1", std::nullopt},
      {"space inside", "1 2", std::nullopt},
      {"space after sign", "- 1", std::nullopt},
      {"decimal point", "1.0", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"NUL", "1\0"s, std::nullopt},
      {"invalid byte",
       "\xff"
       "1",
       std::nullopt},
      {"Arabic-Indic digit", "\xd9\xa3", "3"},
      {"Arabic-Indic number", "\xd9\xa1\xd9\xa2", "12"},
      {"fullwidth digits", "\xef\xbc\x99\xef\xbc\x90", "90"},
      {"mixed scripts", "1\xd9\xa2_3", "123"},
      {"superscript two is no decimal", "\xc2\xb2", std::nullopt},
      {"int64 max", "9223372036854775807", "9223372036854775807"},
      {"int64 min", "-9223372036854775808", "-9223372036854775808"},
      {"above int64 max", "9223372036854775808", "9223372036854775808"},
      {"below int64 min", "-9223372036854775809", "-9223372036854775809"},
      {"beyond 64 bits", "99999999999999999999999", "99999999999999999999999"},
      {"beyond 64 bits, zeros and underscores", " -000_123456789_123456789_123456789 ", "-123456789123456789123456789"},
      {"four hundred digits", std::string(400, '9'), std::string(400, '9')},
      {"beyond 64 bits, other scripts", "1\xef\xbc\x99" + std::string(30, '0'), "19" + std::string(30, '0')},
  };
  return cases;
}

// Returns decimal text so that integers within 64 bits and far beyond them are compared the same
// way. A text that is refused stays distinct as nullopt.
std::optional<std::string> parsed(const std::string& text) {
  const auto value = parse_integer(text);
  if (!value) return std::nullopt;
  return integer_text(*value);
}

TEST(JsonParseInt, Table) {
  for (const IntCase& c : int_cases()) EXPECT_EQ(parsed(c.text), c.value) << c.name;
}

TEST(JsonParseInt, TableAgreesWithPython) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  std::vector<Json> texts;
  for (const IntCase& c : int_cases()) texts.emplace_back(c.text);
  for (auto& t : texts) {  // Python text cannot hold invalid bytes
    // dump() would throw on the invalid bytes. U+FFFD is valid but no digit, so int() refuses it
    // just as parse_integer must refuse the original. Replacing the text in place keeps the
    // positions aligned with int_cases().
    if (!is_utf8(t.get<std::string>())) t = "\xef\xbf\xbd";
  }
  const auto lines = run_python(R"(
import json, sys
for line in sys.stdin.buffer.read().decode('utf-8').split('\n'):
    if line:
        try:
            print(int(json.loads(line)))
        except ValueError:
            print('None')
)",
                                as_lines(texts));
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A refusal is turned into "None", the word the script prints when int() raises ValueError.
    EXPECT_EQ(parsed(texts[i].get<std::string>()).value_or("None"), lines[i]) << int_cases()[i].name;
  }
}

TEST(JsonParseInt, SameDigitsAsPython) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  // Prints two lines: Python's Unicode version, then pairs of code point and digit value. For
  // U+0660, for instance, the pair is "1632:0".
  const auto lines = run_python(R"(
import unicodedata
print(unicodedata.unidata_version)
print(' '.join('%d:%d' % (c, int(chr(c))) for c in range(0x80, 0x110000)
               if unicodedata.decimal(chr(c), None) is not None))
)",
                                "");
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::pair<char32_t, std::int64_t>> python;
  std::istringstream in(lines[1]);
  for (std::string item; in >> item;) {
    const auto colon = item.find(':');
    // The colon splits the pair: "1632:0" becomes code point 1632 with value 0.
    python.emplace(std::stoul(item.substr(0, colon)), std::stoll(item.substr(colon + 1)));
  }
  std::set<std::pair<char32_t, std::int64_t>> ours;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // One character can only give a value from 0 to 9, so to_int64 always has a result to
    // dereference here.
    if (const auto v = parse_integer(utf8(c))) ours.emplace(c, *to_int64(*v));
  }
  // Our table is Unicode 14.0's; a newer Python may know more digits.
  if (lines[0] == "14.0.0") {
    EXPECT_EQ(ours, python);
  } else {
    // The sets hold pairs, so a digit must be known to Python and also have the same value there.
    for (const auto& digit : ours) EXPECT_TRUE(python.count(digit)) << static_cast<std::uint32_t>(digit.first);
  }
}

TEST(JsonUtf8, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Pairs of cases sit on either side of each limit: U+D7FF and U+E000 enclose the surrogates, and
  // \xf4\x8f\xbf\xbf is U+10FFFF while \xf4\x90\x80\x80 would be 0x110000. Overlong forms are
  // refused even though their bits would decode to a code point.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII with NUL", "a\0b"s, true},
      {"two, three and four bytes", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"U+D7FF", "\xed\x9f\xbf", true},
      {"surrogate", "\xed\xa0\x80", false},
      {"U+E000", "\xee\x80\x80", true},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe4\xb8", false},
      {"truncated then ASCII", "\xe4\xb8x", false},
      {"never valid byte", "\xff", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.name;
}

TEST(JsonUtf8, AgreesWithPythonOnRandomBytes) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  // Bytes drawn mostly from the boundaries of the encoding.
  const std::string alphabet = "a\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
  std::mt19937 rng(7);
  // Both ends of this distribution are included, hence the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(1, 5);
  std::vector<std::string> samples;
  std::string input;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += alphabet[pick(rng)];
    // Taken as unsigned char so that the shift gives an index from 0 to 15. A signed \xff is -1
    // and would index before the table. \xe4 becomes "e4".
    for (unsigned char b : s) {
      input += kHex[b >> 4];
      input += kHex[b & 15];
    }
    // Every sample has at least one byte, so no line is empty. The script's split() would drop an
    // empty line and shift all later answers by one.
    input += '\n';
    samples.push_back(s);
  }
  const auto lines = run_python(R"(
import sys
for line in sys.stdin.read().split():
    try:
        bytes.fromhex(line).decode('utf-8')
        print(1)
    except UnicodeDecodeError:
        print(0)
)",
                                input);
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // On failure the bytes are shown through a binary value, which dump() writes as a list of
    // numbers. As a text, an invalid sample would make dump() throw.
    EXPECT_EQ(is_utf8(samples[i]), lines[i] == "1")
        << Json(Json::binary_t(std::vector<std::uint8_t>(samples[i].begin(), samples[i].end()))).dump();
  }
}

}  // namespace
}  // namespace vardo
