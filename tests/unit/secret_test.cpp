// The access key is masked in every spelling a peer could echo it in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/common/redact.hpp"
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

// One key short of eight characters (every key is masked, however short),
// with characters that every encoder rewrites, in each spelling of the
// table. The text around the key stays, and a spelling cut by one byte is no
// longer the key.
TEST(MaskSecret, TableOfSpellings) {
  const std::string key = "Zq\"x'\\\u4e2d";  // Z q " x ' \ 中
  ASSERT_LT(key.size(), 12U);
  struct Case {
    const char* spelling;
    std::string text;
  };
  const Case cases[] = {
      {"plain", key},
      {"percent", "Zq%22x%27%5C%E4%B8%AD"},
      {"percent, lower case", "Zq%22x%27%5c%e4%b8%ad"},
      {"percent twice", "Zq%2522x%2527%255C%25E4%25B8%25AD"},
      {"form value in a page", "Zq%22x%27%5C%E4%B8%AD"},
      {"HTML named (Python)", "Zq&quot;x&#x27;\\\u4e2d"},
      {"HTML named (PHP)", "Zq&quot;x&#039;&bsol;\u4e2d"},
      {"HTML decimal", "Zq&#34;x&#39;&#92;&#20013;"},
      {"HTML decimal without ';'", "Zq&#34x&#39&#92&#20013"},
      {"HTML hex", "Zq&#x22;x&#X27;&#x5c;&#x4E2D;"},
      {"JSON", "Zq\\\"x'\\\\\\u4e2d"},
      {"JSON \\u for every character", "\\u005a\\u0071\\u0022\\u0078\\u0027\\u005C\\u4E2D"},
      {"JSON escaped twice", "Zq\\\\\\\"x'\\\\\\\\\\\\u4e2d"},
      {"JSON \\u escaped twice", "\\\\u005a\\\\u0071\\\\u0022\\\\u0078\\\\u0027\\\\u005c\\\\u4e2d"},
      {"JSON escaped twice in a page", "Zq\\\\\\&quot;x&#x27;\\\\\\\\\\\\u4e2d"},
      {"Python repr", "Zq\"x\\'\\\\\u4e2d"},
      {"Python ascii()", "Zq\"x\\'\\\\\\u4e2d"},
      {"Python \\U", "Zq\"x\\'\\\\\\U00004e2d"},
      {"Python bytes repr (\\xNN)", "Zq\"x\\'\\\\\\xe4\\xb8\\xad"},
      {"\\xNN for every byte", "\\x5a\\x71\\x22\\x78\\x27\\x5c\\xE4\\xB8\\xAD"},
      {"octal", "Zq\\042x\\047\\134\\344\\270\\255"},
      {"Python repr in JSON", "Zq\\\"x\\\\'\\\\\\\\\u4e2d"},
      {"mixed", "Z%71&quot;\\x78\\'%5C\\u4e2d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_secret("before " + c.text + " after", key), "before *** after") << c.spelling << ": " << c.text;
    // (A reference's final ';' may be missing: the digit before it goes.)
    const std::string cut = c.text.substr(0, c.text.find_last_not_of(';'));
    EXPECT_EQ(mask_secret("before " + cut, key), "before " + cut) << c.spelling << " cut";
  }
  // Escapes that spell other characters are no key, however alike.
  for (const std::string other : {"Zq\\u0023x'\\\\\\u4e2d", "Zq%23x%27%5C%E4%B8%AD", "Zq&#35;x&#39;&#92;&#20013;",
                                  "Zq\\043x\\047\\134\\344\\270\\255", "zQ\"x'\\\u4e2d"})
    EXPECT_EQ(mask_secret(other, key), other);
  // One shared rule: a one-character key is masked too.
  EXPECT_EQ(vardo::kShortestMaskedKey, 1U);
  EXPECT_EQ(mask_secret("a=1&b=12", "1"), "a=***&b=***2");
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
    "repr": repr(key)[1:-1],
    "ascii": ascii(key)[1:-1],
    "bytes repr": repr(key.encode())[2:-1],
    "octal bytes": "".join(c if c.isalnum() else "".join("\\%03o" % b for b in c.encode()) for c in key),
    "JSON inside JSON": json.dumps(json.dumps(key))[3:-3],
    "JSON inside JSON, UTF-8": json.dumps(json.dumps(key, ensure_ascii=False), ensure_ascii=False)[3:-3],
    "JSON inside JSON in a page": html.escape(json.dumps(json.dumps(key))[3:-3]),
    "JSON percent-encoded": up.quote(json.dumps(key)[1:-1], safe=""),
    "repr inside JSON": json.dumps(repr(key))[2:-2],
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
    EXPECT_EQ(seen, 27U);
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
  // A short key is masked as on every other front; a key that is not a
  // text is sent as its str(), and masked so.
  std::ofstream(record) << R"({"uid": 1, "access_key": "short"})";
  EXPECT_EQ(redact("short words go"), "*** words go");
  std::ofstream(record) << R"({"uid": 1, "access_key": 20240101})";
  EXPECT_EQ(redact.line("since 20240101\n"), "since ***\\x0a");
  std::ofstream(record) << "{not json";
  EXPECT_EQ(redact("LONG-KEY-1"), "LONG-KEY-1");
}

// What the module writes reaches the terminal one message at a time (what
// is written up to a flush) through the guard: a line feed inside a message
// starts no line of its own; the last message arrives without a flush too.
TEST(Redactor, GuardedOutputMasksAndEscapesEachMessage) {
  const vardo::testing::ScratchDir scratch("guard-");
  const auto record = scratch.path() / "userInfo.json";
  std::ofstream(record) << R"({"uid": 1, "access_key": "LONG-KEY-1"})";
  const vardo::app::Redactor redact(record);
  std::ostringstream terminal;
  {
    vardo::app::GuardedOutput guarded(terminal, redact);
    std::ostream module(&guarded);
    module << "HttpError: subject '\x1b]0;LONG-KEY-1\x07' at L%4FNG-KEY-1\r\nforged" << '\n' << std::flush;
    module << "second\n" << std::flush;
    module << "tail LONG-K";
    module << "EY-1";
  }
  EXPECT_EQ(terminal.str(), "HttpError: subject '\\x1b]0;***\\x07' at ***\\x0d\\x0aforged\nsecond\ntail ***\n");
}

TEST(Printable, NothingThatDrivesATerminalGetsThrough) {
  using vardo::app::printable;
  const std::pair<std::string, std::string> cases[] = {
      {"a\x1b]0;title\x07"
       "b\r\x7f",
       "a\\x1b]0;title\\x07b\\x0d\\x7f"},
      {"one\n2099-01-01T00:00:00Z forged\tline", "one\\x0a2099-01-01T00:00:00Z forged\\x09line"},
      {"C1 as UTF-8: \u009b2J \u0085 \u0080", "C1 as UTF-8: \\u009b2J \\u0085 \\u0080"},
      {"C1 bytes: \x9b"
       "2J \x80 and stray \xff \xc3",
       "C1 bytes: \\x9b2J \\x80 and stray \\xff \\xc3"},
      {"bidi: \u202e\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u200e\u200f\u061c",
       "bidi: \\u202e\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u200e\\u200f\\u061c"},
      {"separators: \u2028\u2029", "separators: \\u2028\\u2029"},
      {"kept: 中文 é \u00a0 😀 C:\\Users \\x1b", "kept: 中文 é \u00a0 😀 C:\\Users \\x1b"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(printable(text), expected);
    EXPECT_EQ(printable(expected), expected) << "escaping twice changes nothing";
  }
}

}  // namespace
