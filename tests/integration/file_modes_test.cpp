// The folders and files the command makes, whatever the umask it runs
// under, and writes that another local user (nobody) tries to steer: a link
// planted in a data folder others can write, a login token of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "hosts/common/random.hpp"
#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using vardo::testing::CloudTest;
using vardo::testing::Outcome;
using vardo::testing::read_file;
using vardo::testing::ScratchDir;
using vardo::testing::ServeProcess;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// panelauth with `words`, started by a shell that sets `umask` first.
Outcome run_under(const char* umask, const std::string& words, const fs::path& err_file) {
  Outcome r{};
  r.out = vardo::testing::run_process(std::string("umask ") + umask + " && exec " + vardo::testing::kCleanEnv +
                                          PANELAUTH_BIN + " " + words + " 2>" + quoted(err_file) + " </dev/null",
                                      &r.status);
  r.err = read_file(err_file);
  return r;
}

// panelauth with `args` as a server (ServeProcess), under `umask`.
std::unique_ptr<ServeProcess> start_under(const char* umask, const std::vector<std::string>& args,
                                          const fs::path& err_file) {
  std::vector<std::string> words{"-c", std::string("umask ") + umask + R"( && exec "$0" "$@")", PANELAUTH_BIN};
  words.insert(words.end(), args.begin(), args.end());
  return std::make_unique<ServeProcess>(words, err_file, "/bin/sh");
}

std::string cloud_flags(const std::string& api, const std::string& home, const std::string& ca) {
  return " --cloud '" + api + "' --home '" + home + "' --ca-file '" + ca + "'";
}

// ---- The modes, under umask 000 and 077 ----

TEST(FileModes, FoldersArePrivateAndNewFilesFollowTheUmaskWithoutWidening) {
  ScratchDir dir;
  struct Case {
    const char* umask;
    mode_t data_file;  // the catalogue, the identifier, the ignore file
  };
  for (const Case c : {Case{"000", 0644}, Case{"077", 0600}}) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    const fs::path base = dir.path() / c.umask;
    const fs::path err = dir.path() / "stderr.txt";

    // sandbox --panel makes the panel (and what is missing above it).
    const fs::path panel = base / "made" / "panel";
    auto sandbox = start_under(c.umask, {"sandbox", "--port", "0", "--panel", panel.string()}, err);
    ASSERT_TRUE(sandbox->running()) << sandbox->errors();
    const std::string flags =
        " --panel " + quoted(panel) +
        cloud_flags(sandbox->printed("  api root"), sandbox->printed("  home site"), sandbox->printed("  CA file"));
    for (const char* operation : {"get_serverid", "get_business_plugin", "ignore_coupon_time limit_time=-100"}) {
      const Outcome r = run_under(c.umask, std::string("call ") + operation + flags, err);
      EXPECT_EQ(r.status, 0) << operation << ": " << r.err;
    }
    sandbox->stop();
    for (const fs::path& folder : {base, base / "made", panel, panel / "data"})
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(panel / "data" / "userInfo.json"), 0600u);
    for (const char* file : {"sid.pl", "product_list.pl", "ignore_coupon_time.pl"})
      EXPECT_EQ(mode_of(panel / "data" / file), c.data_file) << file;

    // serve makes the token's folder in a panel that has none.
    const fs::path served = base / "served";
    fs::create_directories(served);
    auto server = start_under(c.umask, {"serve", "--port", "0", "--panel", served.string()}, err);
    ASSERT_TRUE(server->running()) << server->errors();
    const std::string url = server->printed("login URL");
    const std::string token = read_file(served / "data" / "panelauth_serve.token");
    EXPECT_EQ(url.substr(url.find("token=") + 6) + "\n", token);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(mode_of(served / "data"), 0700u);
    EXPECT_EQ(mode_of(served / "data" / "panelauth_serve.token"), 0600u);

    // serve --sandbox makes its demo panel.
    const fs::path demo = base / "demo";
    server = start_under(c.umask, {"serve", "--sandbox", "--port", "0", "--panel", demo.string()}, err);
    ASSERT_TRUE(server->running()) << server->errors();
    EXPECT_EQ(server->stop(), 0);
    for (const fs::path& folder : {demo, demo / "data"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(demo / "data" / "userInfo.json"), 0600u);
    EXPECT_EQ(mode_of(demo / "data" / "panelauth_serve.token"), 0600u);
  }
}

// ---- What another local user can and cannot steer ----

class AsNobody : public CloudTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to user nobody needs root (CI runs as root)";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    CloudTest::SetUp();
    // nobody may pass through to the panel, as through a home folder.
    ASSERT_EQ(::chmod(scratch_root().c_str(), 0711), 0);
    victim_ = panel().parent_path() / "victim.txt";
    vardo::testing::write_file(victim_, "precious");
    ::chmod(victim_.c_str(), 0644);
  }

  fs::path scratch_root() const { return panel().parent_path(); }
  fs::path data() const { return panel() / "data"; }

  // Runs `act` in a child process that is user nobody; its result.
  bool as_nobody(const std::function<bool()>& act) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(90);
      ::_exit(act() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  static bool put(const fs::path& file, const std::string& text, int flags = O_CREAT | O_EXCL) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
    if (fd < 0) return false;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && whole;
  }

  Outcome call(const std::string& words) {
    return run_under("022",
                     "call " + words + " --panel " + quoted(panel()) +
                         cloud_flags(cloud().api_root(), cloud().home(), cloud().ca_file()),
                     scratch_root() / "stderr.txt");
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path victim_;
};

// A data folder an earlier run left open to all (made under umask 000), or
// a sticky one: a link nobody plants there is never written through.
TEST_F(AsNobody, LinkPlantedInTheDataFolderIsNotWrittenThrough) {
  struct Case {
    const char* name;
    mode_t data_mode;
    const char* says;
  };
  for (const Case c :
       {Case{"open to all", 0777, "can be written by other users"}, Case{"sticky", 01777, "belongs to user 65534"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(data() / "product_list.pl");
    ASSERT_EQ(::chmod(data().c_str(), c.data_mode), 0);
    const fs::path link = data() / "product_list.pl";
    const fs::path victim = victim_;
    ASSERT_TRUE(as_nobody([&] { return ::symlink(victim.c_str(), link.c_str()) == 0; }));

    const Outcome r = call("get_business_plugin");
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(link.string()), std::string::npos) << "the refusal names the file";
    EXPECT_TRUE(read_file(victim_) == "precious") << "the victim was written";
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// --keep-token adopts a token only from a file of the serving user's that
// nobody else can write: otherwise nobody would choose the operator's token.
TEST_F(AsNobody, TokenFileAnotherUserCouldWriteIsNotKept) {
  const std::string chosen(64, 'a');
  const fs::path file = data() / "panelauth_serve.token";
  struct Case {
    const char* name;
    mode_t data_mode;
    bool roots_file;  // root's file, left writable by all; else nobody's own
    const char* says;
  };
  for (const Case c : {Case{"in a data folder open to all", 0777, false, "can be written by other users"},
                       Case{"nobody's, in a sticky data folder", 01777, false, "belongs to user 65534"},
                       Case{"root's, writable by all", 0711, true, "can be written by other users"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    ASSERT_EQ(::chmod(data().c_str(), c.data_mode), 0);
    if (c.roots_file) {
      ASSERT_TRUE(put(file, "x"));
      ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    }
    ASSERT_TRUE(as_nobody([&] { return put(file, chosen + "\n", c.roots_file ? O_TRUNC : O_CREAT | O_EXCL); }));

    ServeProcess server({"serve", "--port", "0", "--keep-token", "--panel", panel().string()},
                        scratch_root() / "serve.err");
    EXPECT_FALSE(server.running());
    EXPECT_NE(server.stop(), 0);
    EXPECT_NE(server.errors().find(c.says), std::string::npos) << server.errors();
    EXPECT_EQ(server.output().find(chosen), std::string::npos);
    EXPECT_EQ(read_file(file), chosen + "\n");
  }
}

// What stays allowed: a data folder that is the operator's own link to a
// folder of theirs, and --session and --cache files in /tmp (sticky, open
// to all), unless another user's file is there first.
TEST_F(AsNobody, OwnLinkedDataFolderAndSessionsInTmpKeepWorking) {
  const fs::path elsewhere = scratch_root() / "elsewhere";
  fs::rename(data(), elsewhere);
  fs::create_symlink(elsewhere, data());
  const Outcome own = call("get_serverid");
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(mode_of(elsewhere / "sid.pl"), 0644u);

  const std::string unique = vardo::native::random_hex(8);
  const fs::path session = fs::path("/tmp") / ("panelauth-test-" + unique + "-session.json");
  const fs::path cache = fs::path("/tmp") / ("panelauth-test-" + unique + "-cache.json");
  const Outcome shared = call("get_business_plugin --session " + quoted(session) + " --cache " + quoted(cache));
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(mode_of(session), 0600u);
  EXPECT_NE(read_file(session).find("get_product_list"), std::string::npos) << read_file(session);

  // nobody's file there first: neither read, locked nor replaced.
  const fs::path planted = fs::path("/tmp") / ("panelauth-test-" + unique + "-planted.json");
  ASSERT_TRUE(as_nobody([&] { return put(planted, "{}") && ::chmod(planted.c_str(), 0666) == 0; }));
  const Outcome refused = call("get_business_plugin --session " + quoted(planted));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("belongs to user 65534"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(planted), "{}");
  for (const fs::path& file : {session, cache, planted}) fs::remove(file);
}

}  // namespace
