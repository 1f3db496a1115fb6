// Where the host's writes go: every way it writes a file (replacement,
// replacement that refuses links, creation, the lock that creates) refuses
// folders another user can write and links another user owns, and keeps to
// the ones that stay the writer's. The other user is nobody, given the
// folders and links with chown; that needs root.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "file_text.hpp"
#include "hosts/common/files.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vardo::native::create_new_file;
using vardo::native::FileLock;
using vardo::native::Links;
using vardo::native::require_safe_folder;
using vardo::native::write_file_atomic;
using vardo::testing::read_file;

struct Way {
  const char* name;
  std::function<void(const fs::path&)> write;
};

// Every way a file is written; each leaves "new" (or "{}") in a file it made.
const std::vector<Way>& ways() {
  static const std::vector<Way> all = {
      {"replace", [](const fs::path& f) { write_file_atomic(f, "new"); }},
      {"replace, refusing links", [](const fs::path& f) { write_file_atomic(f, "new", 0600, Links::Refuse); }},
      {"create", [](const fs::path& f) { create_new_file(f, "new"); }},
      {"lock", [](const fs::path& f) { FileLock lock(f, "{}"); }},
      {"check", [](const fs::path& f) { require_safe_folder(f.parent_path(), f.filename().string()); }},
  };
  return all;
}

class FilesOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving folders to user nobody needs root (CI runs as root)";
    const passwd* nobody = ::getpwnam("nobody");
    const group* others = ::getgrnam("nogroup");
    if (nobody == nullptr || others == nullptr) GTEST_SKIP() << "there is no user nobody or group nogroup";
    nobody_ = nobody->pw_uid;
    nogroup_ = others->gr_gid;
  }

  // A fresh folder `name` with `mode`, owner and group.
  fs::path folder(const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    fs::path dir = scratch_.path() / name;
    fs::create_directory(dir);
    EXPECT_EQ(::chown(dir.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
  }

  // Runs every way of writing `file` and expects each to be refused, naming
  // `says`, or to succeed (`says` empty).
  static void expect_all(const fs::path& file, const std::string& says) {
    for (const Way& way : ways()) {
      SCOPED_TRACE(way.name);
      std::error_code ignored;
      fs::remove(file, ignored);
      if (says.empty()) {
        EXPECT_NO_THROW(way.write(file));
        continue;
      }
      try {
        way.write(file);
        ADD_FAILURE() << "written";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPERM) << e.what();
        EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "something was made";
    }
  }

  vardo::testing::ScratchDir scratch_;
  uid_t nobody_ = 0;
  gid_t nogroup_ = 0;
};

TEST_F(FilesOwners, FoldersOthersCanWriteAreRefusedStickyAndOwnOnesAreNot) {
  struct Case {
    const char* name;
    mode_t mode;
    bool nobodys;
    bool group_of_others;
    const char* says;  // empty: written
  };
  for (const Case c : {
           Case{"private", 0700, false, false, ""},
           Case{"readable by all", 0755, false, false, ""},
           Case{"sticky, open to all (as /tmp)", 01777, false, false, ""},
           Case{"the writer's own group", 0770, false, false, ""},
           Case{"open to all", 0777, false, false, "can be written by other users: mode 0777"},
           Case{"a group with others", 0770, false, true, "can be written by other users: mode 0770"},
           Case{"nobody's", 0700, true, false, "belongs to user 65534"},
           Case{"nobody's, sticky", 01777, true, false, "belongs to user 65534"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder("data", c.mode, c.nobodys ? nobody_ : 0, c.group_of_others ? nogroup_ : 0);
    expect_all(dir / "product_list.pl", c.says);
    fs::remove_all(dir);
  }
}

TEST_F(FilesOwners, LinksOfOthersAreNotFollowedOwnOnesAre) {
  const fs::path real = folder("real", 0700);
  const fs::path panel = folder("panel", 0700);

  // data/ itself a link: nobody's is refused (even to a folder of root's), root's is followed.
  fs::create_symlink(real, panel / "data");
  ASSERT_EQ(::lchown((panel / "data").c_str(), nobody_, nogroup_), 0);
  expect_all(panel / "data" / "sid.pl", "the symbolic link " + (panel / "data").string() + " belongs to user 65534");
  ASSERT_EQ(::lchown((panel / "data").c_str(), 0, 0), 0);
  expect_all(panel / "data" / "sid.pl", "");

  // The file itself a link, to a file of root's: nobody's is never written through.
  const fs::path victim = real / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, panel / "product_list.pl");
  ASSERT_EQ(::lchown((panel / "product_list.pl").c_str(), nobody_, nogroup_), 0);
  EXPECT_THROW(write_file_atomic(panel / "product_list.pl", "new"), std::system_error);
  EXPECT_EQ(read_file(victim), "precious");
  ASSERT_EQ(::lchown((panel / "product_list.pl").c_str(), 0, 0), 0);
  write_file_atomic(panel / "product_list.pl", "new");
  EXPECT_EQ(read_file(victim), "new") << "root's own link is written through, as before";
}

// In a sticky folder open to all, a file another user put there first is
// theirs: neither replaced (root could, and would hand them what it writes)
// nor locked (they could hold the lock for ever).
TEST_F(FilesOwners, AnotherUsersFileInASharedFolderIsLeftAlone) {
  const fs::path shared = folder("tmp", 01777);
  const fs::path file = shared / "session.json";
  std::ofstream(file) << "theirs";
  ASSERT_EQ(::chown(file.c_str(), nobody_, nogroup_), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    if (std::string(way.name) == "create") {
      EXPECT_FALSE(create_new_file(file, "new")) << "the name is taken";
    } else if (std::string(way.name) != "check") {
      try {
        way.write(file);
        ADD_FAILURE() << "written";
      } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("belongs to user 65534"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(read_file(file), "theirs");
  }
  // The writer's own file there is replaced as ever.
  write_file_atomic(shared / "mine.json", "one", 0600, Links::Refuse);
  write_file_atomic(shared / "mine.json", "two", 0600, Links::Refuse);
  EXPECT_EQ(read_file(shared / "mine.json"), "two");
}

}  // namespace
