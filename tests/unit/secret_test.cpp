// The access key is masked in every spelling a peer could echo it in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "app/redact.hpp"
#include "codec/secret.hpp"
#include "portable.hpp"
#include "scratch_dir.hpp"

namespace {

using vardo::mask_secret;

TEST(MaskSecret, EverySpellingOfTheKeyGoes) {
  // A key with characters that form encoding and JSON both rewrite.
  const std::string key = R"(k+y/9= "q"\ 中)";
  struct Case {
    const char* where;
    std::string text;
  };
  const Case cases[] = {
      {"as it stands", "key " + key + " end"},
      {"form-encoded", "access_key=k%2By%2F9%3D+%22q%22%5C+%E4%B8%AD&pid=5"},
      {"percent-encoded", "/x?access_key=k%2By%2F9%3D%20%22q%22%5C%20%E4%B8%AD"},
      {"inside JSON", R"({"access_key": "k+y/9= \"q\"\\ \u4e2d"})"},
  };
  for (const Case& c : cases) {
    const std::string masked = mask_secret(c.text, key);
    EXPECT_NE(masked.find("***"), std::string::npos) << c.where << ": " << masked;
    for (const char* piece : {"k+y", "k%2By", "%E4%B8%AD", "\\u4e2d"})
      EXPECT_EQ(masked.find(piece), std::string::npos) << c.where << ": " << masked;
  }
  EXPECT_EQ(mask_secret("twice: K1K1 and K1", "K1"), "twice: ****** and ***");
  EXPECT_EQ(mask_secret("nothing to hide", ""), "nothing to hide");
}

// What peers really produce: the canary key through Python's own encoders
// (the cloud and the home site are Python and PHP sites), as a page, a JSON
// answer, a URL or a form would carry it. Every spelling goes, and the text
// around it stays.
TEST(MaskSecret, EverySpellingThatAPeerProducesGoes) {
  if (!vardo::testing::have_python3()) GTEST_SKIP() << "python3 is not installed";
  // Keys that start with a plain letter, with an escaped character and with
  // a non-ASCII one: the search for where a spelling may start differs.
  for (const std::string key : {"Ab+c/d=e\"f\\g h\u4e2d\U0001F511z", "\"q+ /=\u4e2d\\Z", "\u4e2dk+y /=\"\\Q"}) {
    SCOPED_TRACE(key);
    const vardo::testing::ScratchDir scratch("mask-");
    const auto& dir = scratch.path();
    std::ofstream(dir / "key") << key;
    std::ofstream(dir / "spell.py") << R"(
import html, json, sys, urllib.parse as up
key = open(sys.argv[1], encoding="utf-8").read()
def lower_pct(s):
    out, i = "", 0
    while i < len(s):
        if s[i] == "%":
            out += s[i:i + 3].lower(); i += 3
        else:
            out += s[i]; i += 1
    return out
spellings = {
    "as it stands": key,
    "quote_plus": up.quote_plus(key),
    "quote, / kept": up.quote(key),
    "quote, nothing kept": up.quote(key, safe=""),
    "percent lower case": lower_pct(up.quote(key, safe="")),
    "quote_plus lower case": lower_pct(up.quote_plus(key)),
    "percent twice": up.quote(up.quote(key, safe=""), safe=""),
    "urlencode": up.urlencode({"access_key": key}).split("=", 1)[1],
    "JSON ASCII": json.dumps(key)[1:-1],
    "JSON UTF-8": json.dumps(key, ensure_ascii=False)[1:-1],
    "JSON slashes escaped": json.dumps(key)[1:-1].replace("/", "\\/"),
    "JSON upper-case hex": json.dumps(key)[1:-1].replace("\\u4e2d", "\\u4E2D").replace("\\ud83d", "\\uD83D"),
    "JSON every character": "".join("\\u%04x" % u for u in
        [int.from_bytes(key.encode("utf-16-be")[i:i + 2], "big") for i in range(0, len(key.encode("utf-16-be")), 2)]),
    "HTML escaped": html.escape(key),
    "HTML, numeric": "".join("&#%d;" % ord(c) if not c.isalnum() else c for c in key),
    "HTML, hex": "".join("&#x%X;" % ord(c) if not c.isalnum() else c for c in key),
    "JSON in a page": html.escape(json.dumps(key)[1:-1]),
    "form value in a page": html.escape(up.quote_plus(key)),
}
for name, text in spellings.items():
    print(name + "\t" + text)
)";
    FILE* pipe =
        vardo::testing::open_pipe("python3 '" + (dir / "spell.py").string() + "' '" + (dir / "key").string() + "'");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n = 0; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ASSERT_EQ(vardo::testing::close_pipe(pipe), 0);
    std::filesystem::remove_all(dir);

    std::size_t seen = 0;
    for (std::size_t at = 0; at < output.size();) {
      const std::size_t end = output.find('\n', at);
      const std::string line = output.substr(at, end - at);
      at = end + 1;
      const std::size_t tab = line.find('\t');
      const std::string name = line.substr(0, tab);
      const std::string spelling = line.substr(tab + 1);
      ++seen;
      EXPECT_EQ(mask_secret("before " + spelling + " after", key), "before *** after") << name << ": " << spelling;
      // A cut key is not a key: nothing is masked.
      const std::string cut = spelling.substr(0, spelling.size() - 1);
      EXPECT_EQ(mask_secret("before " + cut, key), "before " + cut) << name;
    }
    EXPECT_EQ(seen, 18U);
  }
}

// The command and the web front read the key from the record at the moment
// they print; short or missing keys mask nothing.
TEST(Redactor, MasksTheRecordsKeyAsItIsNow) {
  const vardo::testing::ScratchDir scratch("redact-");
  const auto record = scratch.path() / "userInfo.json";
  const vardo::app::Redactor redact(record);
  EXPECT_EQ(redact("no record: LONG-KEY-1"), "no record: LONG-KEY-1");
  std::ofstream(record) << R"({"uid": 1, "access_key": "LONG-KEY-1"})";
  EXPECT_EQ(redact(R"({"access_key": "LONG-KEY-1"} and LONG-KEY-1)"), R"({"access_key": "***"} and ***)");
  std::ofstream(record) << R"({"uid": 1, "access_key": "short"})";
  EXPECT_EQ(redact("short words stay"), "short words stay");
  std::ofstream(record) << "{not json";
  EXPECT_EQ(redact("LONG-KEY-1"), "LONG-KEY-1");
}

TEST(Printable, ControlCharactersCannotReachTheTerminal) {
  using vardo::app::printable;
  EXPECT_EQ(printable("a\x1b]0;title\x07"
                      "b\r\x7f"),
            "a\\x1b]0;title\\x07b\\x0d\\x7f");
  EXPECT_EQ(printable("lines\n\tstay, 中文 too"), "lines\n\tstay, 中文 too");
  // A log line cannot be broken, or a second one forged, by the text in it.
  EXPECT_EQ(vardo::app::printable_line("GET\n2099-01-01T00:00:00Z GET /\t\x1b 中文"),
            "GET\\x0a2099-01-01T00:00:00Z GET /\\x09\\x1b 中文");
}

}  // namespace
