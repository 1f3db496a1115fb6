// The language of `panelauth demo` and `panelauth doctor`, as the built
// command finds its catalogue: Simplified Chinese unless the environment or
// --lang asks for English, and doctor's JSON always in English.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/common/terminal_text.hpp"
#include "app/demo/demo.hpp"
#include "command_runner.hpp"

namespace vardo {
namespace {

using testing::run_process;
using testing::ScratchDir;

// Only what a case sets: the machine's locale and proxies stay out.
constexpr const char* kBareEnv =
    "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY "
    "-u VARDO_PANEL -u VARDO_CLOUD -u VARDO_HOME -u VARDO_CA_FILE NO_COLOR= ";

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run(const ScratchDir& dir, const std::string& env, const std::string& words) {
  const auto err_file = dir.path() / "stderr.txt";
  Ran r;
  r.out = run_process(
      std::string(kBareEnv) + env + " " + PANELAUTH_BIN + " " + words + " 2>'" + err_file.string() + "' </dev/null",
      &r.status);
  r.err = testing::read_file(err_file);
  return r;
}

// A doctor that finds faults quickly: no panel folder, nothing listening.
std::string quick_doctor(const ScratchDir& dir) {
  return "doctor --panel '" + (dir.path() / "no-panel").string() +
         "' --cloud https://127.0.0.1:9/api/ --home https://127.0.0.1:9 --connect-timeout 2 --timeout 2";
}

enum class Says { Chinese, English };

struct LanguageCase {
  std::string env;    // NAME=VALUE words
  std::string flags;  // after the doctor's own
  Says says;
};

TEST(DoctorLanguage, FollowsLangThenTheEnvironmentThenChinese) {
  const std::vector<LanguageCase> cases{
      {"", "", Says::Chinese},  // nothing set: the administrators' language
      {"LANG=C", "", Says::Chinese},
      {"LC_ALL=POSIX LANG=en_US.UTF-8", "", Says::Chinese},
      {"LANG=zh_CN.UTF-8", "", Says::Chinese},
      {"LANG=en_US.UTF-8", "", Says::English},
      {"LANG=de_DE.UTF-8", "", Says::English},  // no catalogue: the English texts
      {"LC_MESSAGES=en_GB.UTF-8 LANG=zh_CN.UTF-8", "", Says::English},
      {"LANGUAGE=fr:zh_CN LANG=en_US.UTF-8", "", Says::Chinese},
      {"", "--lang en", Says::English},
      {"LANG=en_US.UTF-8", "--lang zh", Says::Chinese},
      // English is the texts themselves: a LANGUAGE that gettext would follow
      // must not turn them Chinese again.
      {"LANGUAGE=zh_CN LANG=zh_CN.UTF-8", "--lang en", Says::English},
  };
  ScratchDir dir;
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.env + " " + c.flags);
    const Ran r = run(dir, c.env, quick_doctor(dir) + " " + c.flags);
    EXPECT_EQ(r.status, 1) << r.err;
    if (c.says == Says::Chinese) {
      EXPECT_NE(r.out.find("失败 主机设置\n     面板文件夹 "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("项：修复“失败”各项之前，商店无法使用"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("host settings"), std::string::npos) << r.out;
      // The C library's texts are not the command's: they stay as they are.
      EXPECT_NE(r.out.find("127.0.0.1:9: Connection refused"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("FAIL host settings\n     the panel folder "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("FAIL: the store cannot work until the FAIL lines are fixed"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("主机设置"), std::string::npos) << r.out;
    }
  }
}

// The binary alone, out of the build tree (as a copy, or installed where the
// C library's own Chinese catalogue lies beside its share/locale): Chinese all
// the same, and the C library's texts readable in every locale, never "?".
TEST(DoctorLanguage, ChineseWhereverTheBinaryLiesAndLibraryTextsReadable) {
  ScratchDir dir;
  namespace fs = std::filesystem;
  const fs::path built_catalogue = fs::path(PANELAUTH_BIN).parent_path() / "locale/zh_CN/LC_MESSAGES/panelauth.mo";
  const fs::path libc_catalogue = "/usr/share/locale/zh_CN/LC_MESSAGES/libc.mo";
  for (const bool installed : {false, true}) {
    const fs::path root = dir.path() / (installed ? "installed" : "alone");
    const fs::path copy = root / "usr" / "bin" / "panelauth";
    fs::create_directories(copy.parent_path());
    fs::copy_file(PANELAUTH_BIN, copy);
    if (installed) {
      const fs::path share = root / "usr" / "share" / "locale" / "zh_CN" / "LC_MESSAGES";
      fs::create_directories(share);
      if (fs::exists(built_catalogue)) fs::copy_file(built_catalogue, share / "panelauth.mo");
      if (fs::exists(libc_catalogue)) fs::copy_file(libc_catalogue, share / "libc.mo");
    }
    for (const std::string env : {"", "LANG=zh_CN.UTF-8", "LANG=C.UTF-8", "LC_ALL=C", "LANGUAGE=zh_CN LANG=C"}) {
      SCOPED_TRACE((installed ? "installed tree, " : "the binary alone, ") + env);
      int status = -1;
      const std::string out = run_process(
          std::string(kBareEnv) + env + " '" + copy.string() + "' " + quick_doctor(dir) + " 2>/dev/null </dev/null",
          &status);
      EXPECT_EQ(status, 1);
      EXPECT_NE(out.find("失败 主机设置"), std::string::npos) << out;
      EXPECT_NE(out.find("127.0.0.1:9: Connection refused"), std::string::npos) << out;
      EXPECT_EQ(out.find("??"), std::string::npos) << out;
    }
  }
}

// Scripts match the texts of the JSON report: it never follows the language.
TEST(DoctorLanguage, JsonIsEnglishWhateverTheLanguage) {
  ScratchDir dir;
  for (const std::string env : {"", "LANG=zh_CN.UTF-8 LANGUAGE=zh_CN"}) {
    for (const std::string flags : {"--json", "--json --lang zh"}) {
      SCOPED_TRACE(env);
      SCOPED_TRACE(flags);
      const Ran r = run(dir, env, quick_doctor(dir) + " " + flags);
      EXPECT_EQ(r.status, 1) << r.err;
      const Json report = loads(r.out);
      EXPECT_EQ(report.at("checks").at(0).at("name"), "host settings") << r.out;
      EXPECT_EQ(r.out.find("\\u"), std::string::npos) << "no Chinese text escaped into the report: " << r.out;
    }
  }
}

TEST(DemoLanguage, AnUnknownLanguageIsAUsageError) {
  ScratchDir dir;
  for (const std::string words : {"demo --lang fr", "demo --lang zh_CN", "doctor --lang de", "doctor --lang"}) {
    SCOPED_TRACE(words);
    const Ran r = run(dir, "", words);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("--lang"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The whole purchase in Chinese: the narration translated, the cloud's texts
// as they came, and the tables still in columns with wide characters.
TEST(DemoLanguage, SpeaksChineseByDefaultWithTheColumnsAligned) {
  ScratchDir dir;
  const Ran r = run(dir, "", "demo --plugin db_backup --pay-after 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* said : {"[1/5] 商店目录", "共 24 个插件；各周期的价格：", "[4/5] 等待付款", "已付款，共查询 1 次",
                           "完成：已在沙箱中购买 db_backup 并付款"}) {
    EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
  }
  for (const char* english : {"catalogue", "just bought", "poll", "paid until"}) {
    EXPECT_EQ(r.out.find(english), std::string::npos) << english << "\n" << r.out;
  }
  std::smatch url;
  EXPECT_TRUE(std::regex_search(r.out, url, std::regex("\\n  付款地址 +(https://\\S+)\\n"))) << r.out;

  // Header and marked row of the purchased list: each column starts at the
  // same display column (CJK characters take two).
  const std::string list = r.out.substr(r.out.find("[5/5]"));
  std::smatch head;
  std::smatch row;
  ASSERT_TRUE(std::regex_search(list, head, std::regex("\\n    (名称 +)(标题 +)(有效期至 +)状态\\n"))) << list;
  ASSERT_TRUE(
      std::regex_search(list, row, std::regex("\\n  \\* (db_backup +)(数据库自动备份 +)(\\S+ +)有效 .*刚刚购买")))
      << list;
  for (std::size_t column = 1; column <= 3; ++column)
    EXPECT_EQ(app::display_width(head[column].str()), app::display_width(row[column].str())) << column << list;
}

}  // namespace
}  // namespace vardo
