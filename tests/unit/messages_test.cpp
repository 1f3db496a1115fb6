// The language choice of demo and doctor from the environment, and the
// placeholders their translated sentences take.
#include <gtest/gtest.h>

#include <map>

#include "app/common/messages.hpp"

namespace vardo::app {
namespace {

struct EnvironmentCase {
  std::map<std::string, std::string> env;
  Language expected;
};

TEST(Messages, LanguageFromTheEnvironmentAsGettextReadsIt) {
  using enum Language;
  const std::vector<EnvironmentCase> cases{
      {{}, Chinese},
      {{{"LANG", ""}}, Chinese},  // empty is unset
      {{{"LANG", "C"}}, Chinese},
      {{{"LANG", "C.UTF-8"}}, Chinese},
      {{{"LANG", "POSIX"}}, Chinese},
      {{{"LANG", "zh_TW.UTF-8"}}, Chinese},
      {{{"LANG", "en_US.UTF-8"}}, English},
      {{{"LANG", "en"}}, English},
      {{{"LANG", "ja_JP.UTF-8"}}, English},
      // LC_ALL, then LC_MESSAGES, then LANG: the first one set decides.
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, English},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Chinese},
      {{{"LC_MESSAGES", "C"}, {"LANG", "en_US.UTF-8"}}, Chinese},
      // LANGUAGE before all of them: its first entry with a catalogue (zh) or
      // that is English; a list of neither is another language.
      {{{"LANGUAGE", "en"}, {"LC_ALL", "zh_CN.UTF-8"}}, English},
      {{{"LANGUAGE", "fr:de:zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, Chinese},
      {{{"LANGUAGE", "fr:en_GB:zh"}}, English},
      {{{"LANGUAGE", "fr"}, {"LANG", "zh_CN.UTF-8"}}, English},
      {{{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, English},
      {{{"LANGUAGE", "zh_CN@hans"}, {"LANG", "C"}}, Chinese},
  };
  for (const EnvironmentCase& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.env) shown.append(name).append("=").append(value).append(" ");
    SCOPED_TRACE(shown);
    const Language got = language_from([&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Messages, PlaceholdersInAnyOrderAndNothingElseReplaced) {
  struct Case {
    std::string pattern;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"%1 OK, %2 WARN, %3 FAIL", "4 OK, 0 WARN, uid 9 FAIL"},
      {"%3 项失败，%1 项正常", "uid 9 项失败，4 项正常"},  // a translation reorders
      {"%1 and %1 again", "4 and 4 again"},
      {"%4 has no value, %0 is none, 100% stays, ends in %", "%4 has no value, %0 is none, 100% stays, ends in %"},
      {"%2%1", "04"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.pattern, 4, "0", std::string("uid 9")), c.expected) << c.pattern;
  EXPECT_EQ(format("%2 then %1", std::string_view("a"), std::size_t{7}), "7 then a");
  EXPECT_EQ(format("%1 takes %1", "%1"), "%1 takes %1");
}

// The catalogue compiled into the binary, read as gettext would read it.
TEST(Messages, TheEmbeddedCatalogueGivesEachTranslationAndRefusesABrokenOne) {
  const Catalogue zh(embedded_catalogue());
  EXPECT_STREQ(zh.find("host settings"), "主机设置");
  EXPECT_STREQ(zh.find("%1 month"), "%1 个月");  // a plural entry, by its singular
  EXPECT_EQ(zh.find("%1 months"), nullptr);
  EXPECT_EQ(zh.find(""), nullptr);  // the header is no translation
  EXPECT_EQ(zh.find("no such text"), nullptr);
  const std::string mo(embedded_catalogue());
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{27}, mo.size() / 2}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(Catalogue(std::string_view(mo).substr(0, size)), std::invalid_argument);
  }
  EXPECT_THROW(Catalogue(std::string(64, 'x')), std::invalid_argument);
}

}  // namespace
}  // namespace vardo::app
