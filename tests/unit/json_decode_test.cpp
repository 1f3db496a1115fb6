// The decoding roads agree: the fast path and the exact decoder behind it,
// and the writers that go from text to the file form without values in
// between (from a parsed document, streamed, or checked in place).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/json_decode.hpp"
#include "codec/json_exact.hpp"
#include "codec/json_form.hpp"

namespace vardo {
namespace {

using namespace std::string_literals;

// Texts that reach each road: the fast parser's, the exact decoder's
// (integers beyond 64 bits, the depth border), repeated keys at every size.
std::vector<std::string> accepted_texts() {
  std::string many_keys = "{";
  for (int i = 0; i < 100; ++i) many_keys += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  std::string many_keys_repeated = many_keys + ", \"k7\": \"again\"}";
  many_keys += "}";
  return {
      "null",
      "true",
      "0",
      "-0",
      "\"\"",
      "[]",
      "{}",
      // Every other spelling of an empty value, whose truth the writers read
      // from what they wrote.
      "false",
      "0.0",
      "-0.0",
      "1e-400",
      "-0E0",
      "0.000",
      "[ ]",
      " { } ",
      R"("\u0000")",
      " \t[1, 2]\r\n",
      R"([{"id": 100000101, "name": "waf", "title": "\u9632\u706b\u5899 中文", "price": {"1": 29.9}, "x": null}])",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": 18446744073709551616, "b": [], "a": {"c": 1, "c": 2}})",
      R"([{"a": {"b": 1, "b": [1, 2]}}, {"c": 1}])",
      many_keys,
      many_keys_repeated,
      "[18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809]",
      "[" + std::string(330, '9') + ", 1.5]",
      "[-0.0, 1E2, 1e-400, -1e-400, 5e-324, 0.1, 1e22, 123456789012345680000]",
      R"(["\ud83d\ude00", "\u0000", "\/", "\"\\", "\u007f"])",
      // Escapes beyond ASCII next to the ones that stay and to escaped backslashes.
      R"(["\u4e2d\u6587", "\\u4e2d", "\\\u4e2d", "\u00e9\u00E9\u0800\uffff\ud83d\ude00x\u0041", "\"\u4e2d\n"])",
      R"({"\u4e2d": 1, "中": 2})",
      std::string(1000, '[') + std::string(1000, ']'),
      std::string(985, '[') + std::string(985, ']'),
  };
}

TEST(JsonDecoding, FastPathAndExactDecoderAgree) {
  for (const std::string& text : accepted_texts()) {
    SCOPED_TRACE(text.substr(0, 60));
    const Json fast = loads(text);
    const Json exact = json_detail::loads_exact(text);
    EXPECT_EQ(dumps(fast), dumps(exact));
  }
}

TEST(JsonDecoding, EscapesBeyondAsciiAreWrittenAsUtf8BeforeTheFastParse) {
  struct Case {
    std::string text;
    std::optional<std::string> plain;  // nothing: the text is left as it is
  };
  const std::vector<Case> cases = {
      {R"("\u4e2d\u6587")", "\"中文\""},
      {R"("\u00e9\u00E9\u07FF\u0800\uffff")", "\"éé\u07FF\u0800\uFFFF\""},
      {R"("\ud83d\ude00\uD83D\uDE00")", "\"😀😀\""},
      {R"("\\u4e2d")", std::nullopt},
      {R"("\\\u4e2d\\")", "\"\\\\中\\\\\""},
      {R"("\u0041\n\"\u001f")", std::nullopt},
      {R"("\ud800" "\udc00" "\ud800\u4e2d" "\ud800\ud800")",
       "\"\\ud800\" \"\\udc00\" \"\\ud800中\" \"\\ud800\\ud800\""},
      {R"("\u4e2" "\u4e2g" "\ud83d\ude0)", std::nullopt},
      {"\\", std::nullopt},
      {"x\\u4e2d", "x中"},
  };
  std::string out = "kept";
  EXPECT_EQ(json_detail::utf8_for_escapes(R"("\\u4e2d \n")", out), std::string_view::npos);
  EXPECT_EQ(out, "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t length = json_detail::utf8_for_escapes(c.text, out);
    if (!c.plain) {
      EXPECT_EQ(length, std::string_view::npos);
      continue;
    }
    ASSERT_NE(length, std::string_view::npos);
    EXPECT_EQ(std::string_view(out.data(), length), *c.plain);
    EXPECT_GE(out.size(), length + kJsonPadding);
  }
}

// Where the processor has them, runs of escapes are rewritten many at a time;
// they must come out as one at a time, at every length of run, every place
// of the odd escape in it and every distance from the text's end.
TEST(JsonDecoding, EscapesRewrittenManyAtATimeAsOneAtATime) {
  if (!json_detail::escapes_rewritten_wide())
    GTEST_SKIP() << "this processor lacks AVX-512 BW and VBMI2: the wide steps are not taken here, and the "
                    "rewrite would be compared with itself";
  const std::vector<std::string> odd = {
      R"(\u00e9)",       R"(\u07FF)", R"(\u0080)", R"(\u0800)", R"(\uFFFF)",    R"(\ud7ff)", R"(\ue000)",
      R"(\ud83d\ude00)", R"(\ud800)", R"(\udc00)", R"(\u0041)", R"(\u4e2g)",    R"(\u4E2D)", R"(\\)",
      R"(\n)",           R"(\u4e)",   "\\",        "x",         "\xe4\xb8\xad", R"(\U4e2d)", R"(/u4e2d)",
  };
  std::mt19937 random(20261214);
  std::string wide;
  std::string narrow;
  std::size_t checked = 0;
  for (std::size_t run = 1; run <= 24; ++run) {
    for (const std::string& odd_one : odd) {
      for (std::size_t at = 0; at <= run; at += (run > 12 ? 3 : 1)) {
        std::string text = "[\"";
        for (std::size_t i = 0; i < run; ++i) {
          if (i == at) text += odd_one;
          // Characters of three bytes, the common case, in both cases of hex.
          char escape[8];
          std::snprintf(escape, sizeof escape, i % 2 ? "\\u%04x" : "\\u%04X",
                        static_cast<unsigned>(0x800 + random() % (0xD800 - 0x800)));
          text += escape;
        }
        text += "\"]";
        // At each distance from the end of the text, around the 64 bytes a
        // wide step takes and the 72 it must have left to read them.
        for (std::size_t tail = 0; tail < 80; tail += 5) {
          const std::string whole = text + std::string(tail, ' ');
          SCOPED_TRACE(whole);
          const std::size_t a = json_detail::utf8_for_escapes(whole, wide);
          const std::size_t b = json_detail::utf8_for_escapes_one_at_a_time(whole, narrow);
          ASSERT_EQ(a, b);
          if (a != std::string_view::npos) {
            ASSERT_EQ(wide.substr(0, a), narrow.substr(0, b));
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 5000U);
}

TEST(JsonDecoding, RefusedAlikeWithThePlaceOfTheError) {
  struct Case {
    std::string text;
    std::string place;  // the message's "line L, column C", empty where it names no place
  };
  const std::vector<Case> cases = {
      {"", "line 1, column 1"},
      {"[1,]", "line 1, column 4"},
      {"{\"a\" 1}", "line 1, column 6"},
      {"[1,\n  x]", "line 2, column 3"},
      {"\xEF\xBB\xBF[]", "line 1, column 1"},
      {"[1]\0"s, "line 1, column 4"},
      {"\"\\ud800\"", "line 1, column 2"},
      {R"("\ud800\u4e2d")", "line 1, column 2"},
      {R"("\u4e2d\udc00")", "line 1, column 8"},
      {R"("\u4e2")", "line 1, column 7"},
      {R"(["\u4e2d"\u4e2d])", "line 1, column 10"},
      {R"(\u4e2d)", "line 1, column 1"},
      {"\"a\x01\"", "line 1, column 3"},
      {"\"\xff\"", "line 1, column 2"},
      {"[01]", "line 1, column 3"},
      {"NaN", "line 1, column 1"},
      {"1e400", ""},
      {std::string(1001, '[') + std::string(1001, ']'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    for (auto decode : {+[](std::string_view t) { return loads(t); }, &json_detail::loads_exact}) {
      try {
        decode(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const JsonDecodeError& e) {
        if (!c.place.empty()) {
          EXPECT_NE(std::string(e.what()).find(c.place), std::string::npos) << e.what();
        }
      }
    }
    EXPECT_THROW(redump(std::string(c.text), 0, c.text.size()), JsonDecodeError);
  }
}

TEST(JsonDecoding, WritersWithoutValuesWriteWhatDumpsWrites) {
  for (const std::string& text : accepted_texts()) {
    SCOPED_TRACE(text.substr(0, 60));
    const Json value = loads(text);
    const std::string expected = dumps(value);
    bool truth = !truthy(value);
    EXPECT_EQ(redump(std::string(text), 0, text.size(), &truth), expected);
    EXPECT_EQ(truth, truthy(value));
    // A part of a larger text, as an answer's text between white space is.
    const std::string framed = "\xE3\x80\x80" + text + "  ";
    EXPECT_EQ(redump(std::string(framed), 3, text.size()), expected);

    std::string streamed;
    json_detail::TextSink sink(streamed);
    try {
      json_detail::transcode_exact(text, sink);
      EXPECT_EQ(streamed, expected);
      EXPECT_EQ(sink.truth(), truthy(value));
    } catch (const json_detail::TextSink::RepeatedKey&) {
      EXPECT_NE(dumps(json_detail::loads_exact(text)).size(), 0u);
    }
  }
}

// The one-pass check that a stored text is its own written form: exactly the
// texts that dumps(loads(text)) gives back unchanged, with their truth.
TEST(JsonDecoding, FileFormCheckPassesExactlyTheWrittenForm) {
  struct Case {
    std::string text;
    std::optional<bool> truth;  // nothing: not in the written form
  };
  const std::string deep_1000 = std::string(1000, '[') + std::string(1000, ']');
  const std::string deep_1001 = std::string(1001, '[') + std::string(1001, ']');
  const std::vector<Case> cases = {{R"([{"id": 1, "name": "\u63d2\u4ef6", "price": {"1": 29.9}}])", true},
                                   {"{}", false},
                                   {"[]", false},
                                   {"0", false},
                                   {"0.0", false},
                                   {"-0.0", false},
                                   {R"("")", false},
                                   {"null", false},
                                   {"false", false},
                                   {"true", true},
                                   {R"("a")", true},
                                   {"1e-05", true},
                                   {"1e+16", true},
                                   {"123456789012345678901234567890", true},
                                   {"-98765432109876543210987654321", true},
                                   {R"({"a": {"b": [1, 2.5, null, true, false, [], {}]}})", true},
                                   {R"("\ud83d\ude00 \u007f \n\t\\\"\b\f\r \u001f")", true},
                                   {deep_1000, true},
                                   // Another spelling of the same value, or no value at all.
                                   {"[1,2]", {}},
                                   {"[1,  2]", {}},
                                   {R"({"a":1})", {}},
                                   {R"({"a" : 1})", {}},
                                   {" 1", {}},
                                   {"1 ", {}},
                                   {"[1, 2]\n", {}},
                                   {"-0", {}},
                                   {"01", {}},
                                   {"1.50", {}},
                                   {"1E5", {}},
                                   {"1e5", {}},
                                   {"100000.0", true},
                                   {R"("\u0041")", {}},
                                   {R"("\u000a")", {}},
                                   {R"("\/")", {}},
                                   {R"("\u63D2")", {}},
                                   {R"("\ud83d")", {}},
                                   {R"("\ude00")", {}},
                                   {"\"\xC3\xA9\"", {}},
                                   {"\"\x7F\"", {}},
                                   {"\"\x01\"", {}},
                                   {R"({"a": 1, "b": 2, "a": 3})", {}},
                                   {"NaN", {}},
                                   {"Infinity", {}},
                                   {"tru", {}},
                                   {"[", {}},
                                   {"", {}},
                                   {"[1, 2", {}},
                                   {"\"abc", {}},
                                   {deep_1001, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(json_detail::file_form_truth(c.text), c.truth);
    // The expectation itself agrees with the writer.
    bool unchanged = false;
    try {
      unchanged = dumps(loads(c.text)) == c.text;
    } catch (const JsonDecodeError&) {
    }
    EXPECT_EQ(unchanged, c.truth.has_value());
  }
  // A large object's repeated key is found as well as a small one's.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  EXPECT_EQ(json_detail::file_form_truth(many + "\"k39\": 0}"), std::nullopt);
  EXPECT_EQ(json_detail::file_form_truth(many + "\"k40\": 0}"), true);
}

// A document of megabytes: streamed, and checked in place when it is in the
// file form already; a repeated key or another form takes the longer road.
TEST(JsonDecoding, LargeDocumentsTakeEveryRoad) {
  std::string catalogue = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i) catalogue += ", ";
    catalogue +=
        R"({"id": )" + std::to_string(100000000 + i) + R"(, "name": "plugin_)" + std::to_string(i) +
        R"(", "title": "\u63d2\u4ef6", "price": {"1": 29.9, "12": 299.0}, "big": 123456789012345678901234567890})";
  }
  catalogue += "]";
  ASSERT_GT(catalogue.size(), 4u << 20);
  const std::string canonical = dumps(loads(catalogue));
  ASSERT_EQ(canonical, catalogue);

  EXPECT_EQ(redump(std::string(catalogue), 0, catalogue.size()), canonical);
  std::string compact;  // another form of the same value
  for (std::size_t i = 0; i < catalogue.size(); ++i)
    if (!(catalogue[i] == ' ' && i > 0 && catalogue[i - 1] == ':')) compact += catalogue[i];
  EXPECT_EQ(redump(std::string(compact), 0, compact.size()), canonical);
  std::string repeated = catalogue;
  repeated.replace(repeated.find("\"title\""), 7, "\"name\"");
  EXPECT_EQ(redump(std::string(repeated), 0, repeated.size()), dumps(loads(repeated)));
  EXPECT_NE(dumps(loads(repeated)).find("\"name\": \"\\u63d2\\u4ef6\""), std::string::npos);
  std::string broken = catalogue;
  broken[broken.size() / 2] = '\x01';
  EXPECT_THROW(redump(std::string(broken), 0, broken.size()), JsonDecodeError);

  // The same roads for a document on its way to a file, written in pieces:
  // what arrives is what dumps writes, whatever form the text came in, and a
  // text that does not decode is refused before anything is written.
  const auto written = [](const std::string& text, std::size_t skip, std::size_t size, std::size_t* pieces) {
    const DocumentText document(std::string(text), skip, size);
    EXPECT_TRUE(document.truth());
    std::string out;
    *pieces = 0;
    document.write([&](std::string_view piece) {
      out.append(piece);
      ++*pieces;
    });
    return out;
  };
  std::size_t pieces = 0;
  EXPECT_EQ(written(catalogue, 0, catalogue.size(), &pieces), canonical);
  EXPECT_EQ(pieces, 1U);  // in the file form already: handed over as it is
  std::string spaced;     // another form, as large
  for (const char c : catalogue) spaced += c == ':' ? std::string(" :") : std::string(1, c);
  const std::string framed = "\n " + spaced + " \n";
  EXPECT_EQ(written(framed, 2, spaced.size(), &pieces), canonical);
  EXPECT_GT(pieces, 10U);  // never whole in memory
  EXPECT_EQ(written(repeated, 0, repeated.size(), &pieces), dumps(loads(repeated)));
  EXPECT_THROW(DocumentText(std::string(broken), 0, broken.size()), JsonDecodeError);
  const std::string small = R"({"a": [1, 2.50, "\u4e2d"]})";
  EXPECT_EQ(written(small, 0, small.size(), &pieces), dumps(loads(small)));
  const std::string zero = "0." + std::string(5u << 20, '0');  // large, and falsy
  EXPECT_FALSE(DocumentText(std::string(zero), 0, zero.size()).truth());

  // A document is handed back through an optional: moved, then written, a
  // short text (held inside the string itself) as well as a large one.
  const std::string tiny = "[30, 2.50]";
  for (const std::string* text : {&tiny, &framed}) {
    const std::size_t skip = text == &framed ? 2 : 0;
    const std::size_t size = text == &framed ? spaced.size() : tiny.size();
    std::optional<DocumentText> held;
    {
      DocumentText document(std::string(*text), skip, size);
      held.emplace(std::move(document));
    }
    std::optional<DocumentText> moved = std::move(held);
    std::string out;
    moved->write([&](std::string_view piece) { out.append(piece); });
    EXPECT_EQ(out, text == &framed ? canonical : "[30, 2.5]");
  }
}

}  // namespace
}  // namespace vardo
