// Every request carries the account record and the installation identifier
// as they are on disk at that moment, however the host rewrote them since the
// last call: in place with the same size and the same timestamp (what no
// check of size, time and inode can tell apart), by rename, twice within one
// clock tick, truncated and written, longer or shorter, removed and put back,
// put aside and changed there, replaced by what is not a file, or reached
// through a symbolic link that is turned elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "command_runner.hpp"

namespace vardo {
namespace {

using testing::write_file;

struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Overwrites the bytes in place (same file, no truncation), then puts the
// file's times back: size, inode and timestamps stay as they were, as for a
// rewrite within one clock tick.
void write_in_place(const std::filesystem::path& path, const std::string& text) {
  const struct stat before = stat_of(path);
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size()) << "an in-place case keeps the size";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  const struct stat after = stat_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

void write_by_rename(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = path.string() + ".new";
  write_file(temporary, text);
  std::filesystem::rename(temporary, path);
}

void truncate_and_write(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A record of a fixed size for the same `extra`: the uid and the key have
// fixed widths.
std::string record(int uid, const std::string& extra = "", bool with_serverid = true) {
  char key[16];
  std::snprintf(key, sizeof key, "key-%05d", uid);
  std::string text = R"({"uid": )" + std::to_string(uid) + R"(, "access_key": ")" + key + "\"";
  if (with_serverid) text += R"(, "serverid": ")" + std::string(64, static_cast<char>('a' + uid % 26)) + "\"";
  return text + extra + "}";
}

class RecordFreshness : public testing::CloudTest {
 protected:
  std::filesystem::path sid_file() const { return panel() / "data" / "sid.pl"; }

  // One cloud request; returns its fields uid, access_key, serverid (or
  // "(none)").
  std::string sent_identity() {
    cloud().clear_requests();
    call("send_cloud_v2", {Json("v2/user/get_credits"), Json::object()});
    const auto requests = cloud().requests();
    if (requests.size() != 1) return "requests: " + std::to_string(requests.size());
    const auto& r = requests.front();
    return r.field("uid").value_or("(none)") + " " + r.field("access_key").value_or("(none)") + " " +
           r.field("serverid").value_or("(none)");
  }

  // What a request sent with the record `text` on disk must carry.
  static std::string identity_of(const std::string& text) {
    const Json r = loads(text);
    return python_str(r.at("uid")) + " " + r.at("access_key").get<std::string>() + " " +
           r.at("serverid").get<std::string>();
  }
};

TEST_F(RecordFreshness, EveryCallSendsTheRecordOnDisk) {
  const std::filesystem::path user = user_file();
  write_file(user, record(10000));
  write_file(sid_file(), std::string(64, '1'));
  ASSERT_EQ(sent_identity(), identity_of(record(10000)));
  ASSERT_EQ(sent_identity(), identity_of(record(10000))) << "unchanged";

  struct Step {
    const char* how;
    std::function<void()> rewrite;
    std::string expected;  // the identity the next request carries
  };
  const std::filesystem::path aside = user.string() + ".aside";
  const std::filesystem::path other_a = user.string() + ".a";
  const std::filesystem::path other_b = user.string() + ".b";
  const std::string sid_a(64, '2');
  const std::string sid_b(64, '3');
  const std::vector<Step> steps = {
      {"in place, same size and timestamp", [&] { write_in_place(user, record(10001)); }, identity_of(record(10001))},
      {"in place again within the same tick", [&] { write_in_place(user, record(10002)); }, identity_of(record(10002))},
      {"in place back to bytes read two calls ago", [&] { write_in_place(user, record(10001)); },
       identity_of(record(10001))},
      {"twice in place between two calls",
       [&] {
         write_in_place(user, record(10003));
         write_in_place(user, record(10004));
       },
       identity_of(record(10004))},
      {"by rename", [&] { write_by_rename(user, record(10005)); }, identity_of(record(10005))},
      {"truncated and written", [&] { truncate_and_write(user, record(10006)); }, identity_of(record(10006))},
      {"longer", [&] { truncate_and_write(user, record(10007, R"(, "username": "x")")); }, identity_of(record(10007))},
      {"shorter", [&] { write_by_rename(user, record(10008)); }, identity_of(record(10008))},
      {"removed: not logged in", [&] { std::filesystem::remove(user); }, "0 (none) "},
      {"put back", [&] { write_file(user, record(10009)); }, identity_of(record(10009))},
      {"emptied: not logged in", [&] { truncate_and_write(user, "{}"); }, "0 (none) "},
      {"written again", [&] { write_by_rename(user, record(10012)); }, identity_of(record(10012))},
      // A file read before, put aside, changed there and renamed back.
      {"put aside, rewritten there, renamed back",
       [&] {
         std::filesystem::create_hard_link(user, aside);
         write_by_rename(user, record(10013));
         ASSERT_EQ(sent_identity(), identity_of(record(10013)));
         write_in_place(aside, record(10014));
         std::filesystem::rename(aside, user);
       },
       identity_of(record(10014))},
      {"replaced by a folder: not logged in",
       [&] {
         std::filesystem::remove(user);
         std::filesystem::create_directory(user);
       },
       "0 (none) "},
      {"replaced by a FIFO: not logged in",
       [&] {
         std::filesystem::remove(user);
         ASSERT_EQ(::mkfifo(user.c_str(), 0600), 0);
       },
       "0 (none) "},
      {"a symbolic link to a record",
       [&] {
         std::filesystem::remove(user);
         write_file(other_a, record(10015));
         std::filesystem::create_symlink(other_a, user);
       },
       identity_of(record(10015))},
      {"the link turned to another record",
       [&] {
         write_file(other_b, record(10016));
         const std::filesystem::path link = user.string() + ".link";
         std::filesystem::create_symlink(other_b, link);
         std::filesystem::rename(link, user);
       },
       identity_of(record(10016))},
      {"the record behind the link rewritten in place", [&] { write_in_place(other_b, record(10017)); },
       identity_of(record(10017))},
      {"a plain file again", [&] { write_by_rename(user, record(10018)); }, identity_of(record(10018))},
      {"without serverid: sid.pl's identifier",
       [&] {
         write_file(sid_file(), sid_a);
         write_by_rename(user, record(10010, "", false));
       },
       "10010 key-10010 " + sid_a},
      {"again without serverid, sid.pl rewritten in place",
       [&] {
         write_in_place(sid_file(), sid_b);
         write_by_rename(user, record(10011, "", false));
       },
       "10011 key-10011 " + sid_b},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.how);
    step.rewrite();
    EXPECT_EQ(sent_identity(), step.expected);
    // Another thread reads the same record too, and this one then sees the
    // next rewrite all the same.
    std::string other;
    std::thread([&] { other = sent_identity(); }).join();
    EXPECT_EQ(other, step.expected);
  }
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace vardo
