// The native `public` and OS services on a real disk: atomic replacement,
// what counts as a readable text file, path resolution, and the small
// helpers (error descriptions, dates, settings).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "api/session.hpp"
#include "file_text.hpp"
#include "hosts/common/files.hpp"
#include "hosts/common/native_public.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vardo::Json;
using vardo::native::NativeOs;
using vardo::native::NativePublic;
using vardo::native::Settings;
using vardo::native::write_file_atomic;
using vardo::testing::names_in;
using vardo::testing::read_file;

// A panel folder and a separate work folder under a fresh temporary folder,
// so that a path resolved against the wrong one shows.
class NativeFiles : public testing::Test {
 protected:
  // Settings are filled in and the folders made before NativePublic is built from them. Each side
  // gets its own data folder because put() creates no parent folders.
  void SetUp() override {
    root_ = scratch_.path();
    settings_.panel_dir = root_ / "panel";
    settings_.work_dir = root_ / "work";
    fs::create_directories(settings_.panel_dir / "data");
    fs::create_directories(settings_.work_dir / "data");
    pub_ = std::make_unique<NativePublic>(settings_);
  }

  static void put(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  vardo::testing::ScratchDir scratch_;
  fs::path root_;
  Settings settings_;
  std::unique_ptr<NativePublic> pub_;
};

TEST_F(NativeFiles, ReplacingKeepsTheSecretFilesModeAndLeavesNoTemporaryFile) {
  fs::path record = settings_.panel_dir / "data" / "userInfo.json";
  put(record, R"({"access_key": "old"})", fs::perms(0600));

  pub_->writeFile(record.string(), R"({"access_key": "new", "serverid": "中"})");

  EXPECT_EQ(read_file(record), R"({"access_key": "new", "serverid": "中"})");
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_EQ(names_in(record.parent_path()), std::vector<std::string>{"userInfo.json"});
}

// A new file has the mode open() would give it: the umask narrows it, and
// nothing widens it (umask 000 gives what 022 gives, never writable by others).
TEST_F(NativeFiles, NewFilesModeIsNarrowedByTheUmaskAndNeverWidened) {
  struct Case {
    mode_t umask;
    mode_t asked;
    mode_t expected;
  };
  for (const Case c : {Case{000, 0644, 0644}, Case{022, 0644, 0644}, Case{077, 0644, 0600}, Case{000, 0600, 0600},
                       Case{000, 0666, 0644}, Case{027, 0644, 0640}}) {
    const fs::path file = settings_.work_dir / "data" / "product_bay.pl";
    fs::remove(file);
    const mode_t old_mask = ::umask(c.umask);
    write_file_atomic(file, "[]", c.asked);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(file), c.expected) << "umask " << std::oct << c.umask << ", asked " << c.asked;
  }
  const mode_t old_mask = ::umask(077);
  pub_->writeFile("data/sid.pl", "x");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(settings_.work_dir / "data" / "sid.pl"), 0600u);
}

TEST_F(NativeFiles, FailedWritesThrowAndLeaveNothingBehind) {
  EXPECT_THROW(pub_->writeFile("missing_folder/x.pl", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(settings_.work_dir / "missing_folder"));

  // A folder in the way: the rename fails after the temporary file was written.
  fs::create_directory(settings_.work_dir / "data" / "taken");
  EXPECT_THROW(pub_->writeFile("data/taken", "x"), std::system_error);
  EXPECT_EQ(names_in(settings_.work_dir / "data"), std::vector<std::string>{"taken"});
}

// Temporary files beside a target: one that a killed writer left (nobody
// holds its lock) goes with the next write of that target; one that a live
// writer holds locked stays, and so do those of other files.
TEST_F(NativeFiles, WriteRemovesDeadWritersTemporaryFilesOnly) {
  const fs::path data = settings_.work_dir / "data";
  put(data / ".plugin_list.pl.tmp.dead01", "half a catal");
  put(data / ".plugin_list.pl.tmp.live01", "being written");
  put(data / ".product_bay.pl.tmp.dead02", "another file's");
  const int live = ::open((data / ".plugin_list.pl.tmp.live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  pub_->writeFile("data/plugin_list.pl", "[]");
  ::close(live);

  EXPECT_EQ(names_in(data),
            (std::vector<std::string>{".plugin_list.pl.tmp.live01", ".product_bay.pl.tmp.dead02", "plugin_list.pl"}));
  EXPECT_EQ(read_file(data / "plugin_list.pl"), "[]");
}

TEST_F(NativeFiles, WritingThroughASymbolicLinkReplacesTheLinkedFile) {
  fs::path real = settings_.work_dir / "real.json";
  put(real, "old", fs::perms(0600));
  fs::create_symlink(real, settings_.work_dir / "data" / "link.json");

  pub_->writeFile("data/link.json", "new");

  EXPECT_TRUE(fs::is_symlink(settings_.work_dir / "data" / "link.json"));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(NativeFiles, ReadFileGivesTextOnlyForReadableUtf8Files) {
  fs::path data = settings_.work_dir / "data";
  put(data / "text.pl", "{\"name\": \"插件\"}\n");
  put(data / "empty.pl", "");
  // E9 opens a three-byte UTF-8 sequence but nothing follows it; the next file holds the first two
  // of the three bytes of 中 (E4 B8 AD). Both must be rejected as a whole rather than repaired.
  put(data / "latin1.pl", "caf\xE9");
  put(data / "truncated.pl", "\xE4\xB8");
  fs::create_directory(data / "folder");
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0644), 0);

  struct Case {
    const char* path;
    // nullopt means no text can be given; an empty file is different and reads as an empty string.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"data/text.pl", "{\"name\": \"插件\"}\n"},
      {"data/empty.pl", ""},
      {"data/missing.pl", std::nullopt},
      {"data/latin1.pl", std::nullopt},
      {"data/truncated.pl", std::nullopt},
      {"data/folder", std::nullopt},
      {"data/fifo", std::nullopt},  // must not block waiting for a writer
  };
  for (const auto& c : cases) EXPECT_EQ(pub_->readFile(c.path), c.text) << c.path;

  if (::geteuid() != 0) {  // root reads whatever the mode says
    put(data / "locked.pl", "x", fs::perms::none);
    EXPECT_EQ(pub_->readFile("data/locked.pl"), std::nullopt);
  }
}

// A catalogue read again reuses the buffer of the last one the module gave
// back: what is read is the file as it is now, never a byte of the one before.
TEST_F(NativeFiles, ReadingIntoAKeptBufferGivesTheFileAsItIsNow) {
  fs::path data = settings_.work_dir / "data";
  // The lengths go 300000, 200001, 300001: the shorter read would show a leftover tail of the
  // first text, and the last one has to grow past the buffer's earlier content.
  const std::string longer(300000, 'a');
  const std::string shorter = std::string(200000, 'b') + "\n";
  put(data / "list.pl", longer);
  std::optional<std::string> text = pub_->readFile("data/list.pl");
  ASSERT_EQ(text, longer);
  vardo::json_pool::keep_document_buffer(*text);
  put(data / "list.pl", shorter);
  EXPECT_EQ(pub_->readFile("data/list.pl"), shorter);
  put(data / "list.pl", longer + "c");
  EXPECT_EQ(pub_->readFile("data/list.pl"), longer + "c");
}

TEST_F(NativeFiles, RelativePathsResolveAgainstTheWorkFolderAbsoluteOnesAsGiven) {
  put(settings_.work_dir / "data" / "ignore_coupon_time.pl", "work");
  put(settings_.panel_dir / "data" / "ignore_coupon_time.pl", "panel");
  NativeOs os(settings_, std::cerr);

  EXPECT_EQ(pub_->readFile("data/ignore_coupon_time.pl"), "work");
  EXPECT_EQ(pub_->readFile(pub_->get_panel_path() + "/data/ignore_coupon_time.pl"), "panel");

  pub_->writeFile("data/sid.pl", "w");
  EXPECT_EQ(read_file(settings_.work_dir / "data" / "sid.pl"), "w");
  EXPECT_TRUE(os.exists("data/sid.pl"));
  EXPECT_FALSE(os.exists(pub_->get_panel_path() + "/data/sid.pl"));
  EXPECT_TRUE(os.exists("data"));
  EXPECT_FALSE(os.exists(""));

  fs::create_symlink(root_ / "nowhere", settings_.work_dir / "data" / "dangling");
  EXPECT_FALSE(os.exists("data/dangling"));
}

TEST_F(NativeFiles, PanelPathHasNoTrailingSeparator) {
  Settings s = settings_;
  // Appending an empty component adds a separator, giving a path that ends in panel/.
  s.panel_dir = root_ / "panel" / "";
  EXPECT_EQ(NativePublic(s).get_panel_path(), (root_ / "panel").string());
}

TEST(NativePublicValues, StatusConfigVersionAndPanelError) {
  Settings s;
  s.home = "https://home.test";
  s.version = "9.9.1";
  NativePublic pub(s);

  EXPECT_EQ(vardo::dumps(pub.returnMsg(false, "参数错误!")),
            R"({"status": false, "msg": "\u53c2\u6570\u9519\u8bef!"})");
  EXPECT_EQ(pub.GetConfigValue("home"), "https://home.test");
  EXPECT_EQ(pub.GetConfigValue("access_key"), "");
  EXPECT_EQ(pub.version(), "9.9.1");
  try {
    pub.raise_PanelError("下单失败");
    FAIL() << "nothing raised";
  } catch (const vardo::PanelError& e) {
    EXPECT_STREQ(e.what(), "下单失败");
  }
}

// Runs `thrower` and returns get_error_info() from inside the handler.
std::string info_for(const std::function<void()>& thrower) {
  NativePublic pub{Settings{}};
  try {
    thrower();
  } catch (...) {
    // An exception is current only while its handler runs, so the description is taken here and
    // not after the try block. Catching everything lets even a thrown int reach it.
    return pub.get_error_info();
  }
  return "(nothing thrown)";
}

TEST(NativePublicErrorInfo, NamesTheErrorKindAndItsMessage) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string info;
  };
  // Known kinds get a name before the message, including the JSON library's own exceptions.
  // std::system_error appends the error text to its message by itself, a plain runtime_error gets
  // no prefix, and an int has no message to show.
  const Case cases[] = {
      {"http", [] { throw vardo::HttpError("POST https://x/api/ failed: Timeout"); },
       "HttpError: POST https://x/api/ failed: Timeout"},
      {"decode", [] { throw vardo::JsonDecodeError("Expecting value: line 1 column 1 (char 0)"); },
       "JsonDecodeError: Expecting value: line 1 column 1 (char 0)"},
      {"panel", [] { throw vardo::PanelError("boom"); }, "PanelError: boom"},
      {"session_key", [] { throw vardo::SessionKeyError("updateInfo"); }, "SessionKeyError: updateInfo"},
      {"json_type", [] { (void)Json(nullptr).get<std::string>(); },
       "JsonTypeError: [json.exception.type_error.302] type must be string, but is null"},
      {"json_missing_key", [] { (void)Json::object().at("data"); },
       "JsonOutOfRange: [json.exception.out_of_range.403] key 'data' not found"},
      {"os", [] { throw std::system_error(ENOENT, std::generic_category(), "cannot write x"); },
       "OSError: cannot write x: No such file or directory"},
      {"plain_exception", [] { throw std::runtime_error("plain words"); }, "plain words"},
      {"not_an_exception", [] { throw 42; }, "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(info_for(c.thrower), c.info) << c.name;

  EXPECT_EQ(NativePublic{Settings{}}.get_error_info(), "no error");
}

// Sets TZ for one test and restores it after.
class WithTimeZone {
 public:
  explicit WithTimeZone(const char* zone) {
    // Copied into a string because setenv() may invalidate the pointer that getenv() gave.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~WithTimeZone() {
    // An unset TZ is not the same as an empty one, so a variable that was absent is removed again
    // and not set to empty text.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(NativePublicValues, FormatDateIsLocalTime) {
  struct Case {
    const char* zone;
    std::int64_t time;
    const char* text;
  };
  // POSIX zone strings count westwards, so CST-8 lies eight hours ahead of UTC: 22:13:20 becomes
  // 06:13:20 on the next day.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 1700000000, "2023-11-14 22:13:20"},
      {"CST-8", 1700000000, "2023-11-15 06:13:20"},
  };
  NativePublic pub{Settings{}};
  for (const auto& c : cases) {
    // Lives for one row only. pub was built earlier, so format_date has to look at the zone on
    // each call.
    WithTimeZone zone(c.zone);
    EXPECT_EQ(pub.format_date(c.time), c.text) << c.zone << " " << c.time;
  }
}

TEST(NativeOsValues, PrintWritesWholeLinesAndNowIsUnixSeconds) {
  std::ostringstream out;
  NativeOs os(Settings{}, out);
  os.print("first");
  os.print("");
  os.print("连接服务器失败");
  EXPECT_EQ(out.str(), "first\n\n连接服务器失败\n");

  // Milliseconds would be about 1000 times larger, so the minute of slack only absorbs a slow run.
  double now = os.now();
  EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 60.0) << "seconds, not milliseconds";
}

}  // namespace
