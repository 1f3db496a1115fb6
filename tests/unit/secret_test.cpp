// The access key is masked in every spelling a peer could echo it in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/redact.hpp"
#include "host/secret.hpp"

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

// The command and the web front read the key from the record at the moment
// they print; short or missing keys mask nothing.
TEST(Redactor, MasksTheRecordsKeyAsItIsNow) {
  const auto record = std::filesystem::temp_directory_path() / ("redact-" + std::to_string(::getpid()) + ".json");
  const vardo::app::Redactor redact(record);
  EXPECT_EQ(redact("no record: LONG-KEY-1"), "no record: LONG-KEY-1");
  std::ofstream(record) << R"({"uid": 1, "access_key": "LONG-KEY-1"})";
  EXPECT_EQ(redact(R"({"access_key": "LONG-KEY-1"} and LONG-KEY-1)"), R"({"access_key": "***"} and ***)");
  std::ofstream(record) << R"({"uid": 1, "access_key": "short"})";
  EXPECT_EQ(redact("short words stay"), "short words stay");
  std::ofstream(record) << "{not json";
  EXPECT_EQ(redact("LONG-KEY-1"), "LONG-KEY-1");
  std::filesystem::remove(record);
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
