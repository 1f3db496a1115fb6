// The word-character table that identifiers are checked with, against the
// PCRE2 it is made from: every code point, and the whole identifier check
// against PCRE2's own `^\w{64}$` on the texts where the two could part.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "class/panelAuth.hpp"
#include "codec/utf8.hpp"
#include "codec/word_chars.hpp"

namespace vardo {
namespace {

using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;

Code compile(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return {pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                        &offset, nullptr),
          &pcre2_code_free};
}

bool matches(const Code& code, const std::string& text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr) >
         0;
}

TEST(WordChars, EveryCodePointAsPcre2) {
  const Code word = compile(R"(^\w$)");
  ASSERT_TRUE(word);
  std::size_t differ = 0;
  std::string text;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      EXPECT_FALSE(is_word_char(cp)) << std::hex << static_cast<unsigned>(cp);
      continue;
    }
    text.clear();
    append_utf8(text, cp);
    if (is_word_char(cp) != matches(word, text) && ++differ <= 10)
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(differ, 0U);
}

TEST(WordChars, IdentifierCheckAsPcre2) {
  const std::string a63(63, 'a');
  const std::vector<std::string> texts{
      "",
      std::string(64, 'a'),
      a63,
      std::string(65, 'a'),
      std::string(64, 'a') + "\n",
      std::string(64, 'a') + "\n\n",
      std::string(64, 'a') + "\r\n",
      "\n" + std::string(64, 'a'),
      a63 + "-",
      a63 + " ",
      a63 + std::string(1, '\0'),
      a63 + "\xC3\xA9",               // é, a letter
      a63 + "\xCC\x81",               // a combining mark alone
      a63 + "\xEF\xBC\xBF",           // fullwidth low line (connector punctuation)
      a63 + "\xD9\xA3",               // an Arabic-Indic digit
      a63 + "\xF0\x9F\x98\x80",       // an emoji
      a63 + "\xC3",                   // cut sequence
      a63 + "\xC0\xAF",               // overlong
      a63 + "\xED\xA0\x80",           // a surrogate
      a63 + "\xF4\x90\x80\x80",       // beyond U+10FFFF
      std::string(64, 'a') + "\xFF",  // not UTF-8 after a full run
      std::string(64, 'a') + "\n\xFF",
  };
  // Every ASCII byte, which the check answers without decoding, first and last.
  std::vector<std::string> cases = texts;
  for (int c = 0; c < 0x80; ++c) {
    cases.push_back(a63 + static_cast<char>(c));
    cases.push_back(static_cast<char>(c) + a63);
  }
  const Code identifier = compile(R"(^\w{64}$)");
  ASSERT_TRUE(identifier);
  for (const std::string& text : cases) {
    EXPECT_EQ(matches(identifier, text), is_installation_identifier(text)) << testing::PrintToString(text);
    EXPECT_EQ(matches(identifier, text), is_word_run(text, 64)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vardo
