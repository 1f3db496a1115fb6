// The native file helpers under outside faults, on a real disk: many
// processes replacing one file at once, things that are not regular files
// where a file is read, symbolic links where shared files are written, and
// the lock that makes calls sharing a session file take turns.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_text.hpp"
#include "hosts/common/files.hpp"
#include "hosts/common/memory_store.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vardo::native::FileLock;
using vardo::native::Links;
using vardo::native::read_regular_file;
using vardo::native::read_text_file;
using vardo::native::write_file_atomic;
using vardo::testing::read_file;

class FilesHardening : public testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }

  static void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs `body` in `count` child processes at once; each child's exit status
  // is what `body` returns. Waits at most `limit`, then kills what is left.
  static std::vector<int> in_processes(int count, const std::function<int(int)>& body,
                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(body(i));
      children.push_back(child);
    }
    std::vector<int> statuses(children.size(), -1);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::size_t left = children.size();
    while (left > 0 && std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < children.size(); ++i) {
        int raw = 0;
        if (children[i] > 0 && ::waitpid(children[i], &raw, WNOHANG) == children[i]) {
          statuses[i] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          children[i] = 0;
          --left;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (pid_t child : children) {
      if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
    }
    return statuses;
  }

  vardo::testing::ScratchDir scratch_;
  fs::path dir_;
};

// Eight writers replace one file as fast as they can: processes (several
// panels, or the command run in parallel) and threads of one process (the
// web front serving several browsers). Each write must succeed (a writer's
// clean-up of dead writers' temporary files must never take a live writer's),
// the file must end whole with the last version one of them wrote, and no
// temporary file may be left.
TEST_F(FilesHardening, ManyWritersOfOneFileAllSucceed) {
  constexpr int kWriters = 8;
  constexpr int kWrites = 150;
  const fs::path target = dir_ / "product_list.pl";
  const auto writer = [&](int id) {
    for (int n = 0; n < kWrites; ++n) {
      const std::string text = "writer " + std::to_string(id) + (n + 1 == kWrites ? " last" : " write");
      try {
        write_file_atomic(target, text);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %d, write %d: %s\n", id, n, e.what());
        return 1;
      }
    }
    return 0;
  };
  for (const bool processes : {true, false}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    put(target, "start");
    std::vector<int> statuses(kWriters, -1);
    if (processes) {
      statuses = in_processes(kWriters, writer);
    } else {
      std::vector<std::thread> threads;
      for (int i = 0; i < kWriters; ++i) threads.emplace_back([&, i] { statuses[i] = writer(i); });
      for (auto& thread : threads) thread.join();
    }
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(statuses[i], 0) << "writer " << i << " failed or did not finish";
    const std::string last = read_file(target);
    EXPECT_TRUE(last.starts_with("writer ") && last.ends_with(" last")) << last;
    EXPECT_EQ(names(), std::vector<std::string>{"product_list.pl"}) << "temporary files left behind";
  }
}

// What is not a regular file of bounded size reads as unreadable, at once:
// nothing here may block or read without end.
TEST_F(FilesHardening, OnlyRegularFilesOfBoundedSizeAreRead) {
  put(dir_ / "small", "0123456789");
  put(dir_ / "large", std::string(11, 'x'));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink("/dev/zero", dir_ / "zero");       // a device without end
  fs::create_symlink("/dev/urandom", dir_ / "random");  // the same, not UTF-8
  fs::create_symlink(dir_ / "small", dir_ / "link");    // followed unless refused
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "socket").string();
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    Links links;
    std::optional<std::string> bytes;  // with a cap of 10 bytes
  };
  const Case cases[] = {
      {"small", Links::Follow, "0123456789"},  {"large", Links::Follow, std::nullopt},
      {"fifo", Links::Follow, std::nullopt},   {"folder", Links::Follow, std::nullopt},
      {"zero", Links::Follow, std::nullopt},   {"random", Links::Follow, std::nullopt},
      {"socket", Links::Follow, std::nullopt}, {"link", Links::Follow, "0123456789"},
      {"link", Links::Refuse, std::nullopt},   {"missing", Links::Follow, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_regular_file(dir_ / c.name, 10, c.links), c.bytes)
        << c.name << (c.links == Links::Refuse ? " (links refused)" : "");
  }
  // The default cap is far above any file the program writes; text files go
  // through the same checks.
  EXPECT_EQ(read_text_file(dir_ / "large"), std::string(11, 'x'));
  EXPECT_EQ(read_text_file(dir_ / "zero"), std::nullopt);
  ::close(sock);
}

// Files in shared folders (/tmp) are never written through a link another
// user may have planted: neither one that names a file nor a dangling one,
// which would create the file it names. The panel's own files still are.
TEST_F(FilesHardening, RefusedLinksAreNeitherWrittenThroughNorReplaced) {
  const fs::path victim = dir_ / "victim";
  put(victim, "precious");
  fs::permissions(victim, fs::perms(0644));
  fs::create_symlink(victim, dir_ / "session.json");
  fs::create_symlink(dir_ / "created_elsewhere", dir_ / "cache.json");

  for (const char* name : {"session.json", "cache.json"}) {
    try {
      write_file_atomic(dir_ / name, "{}", 0600, Links::Refuse);
      ADD_FAILURE() << name << " was written";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ELOOP) << name;
      EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / name)) << name;
  }
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(dir_ / "created_elsewhere"));

  // The stores behind --session and --cache refuse them at load and at save.
  vardo::native::MemorySession session;
  EXPECT_THROW(session.load(dir_ / "session.json"), std::runtime_error);
  EXPECT_THROW(session.save(dir_ / "session.json"), std::system_error);
  EXPECT_THROW(FileLock(dir_ / "session.json", "{}"), std::system_error);
  EXPECT_THROW(FileLock(dir_ / "cache.json", "{}"), std::system_error);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "created_elsewhere"));

  write_file_atomic(dir_ / "session.json", "followed");
  EXPECT_EQ(read_file(victim), "followed") << "by default a link is written through";

  // ... but never over what is not a regular file: the rename would swap a
  // device or a FIFO for a regular file.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "product_list.pl");
  EXPECT_THROW(write_file_atomic(dir_ / "product_list.pl", "[]"), std::system_error);
  EXPECT_EQ(fs::symlink_status(dir_ / "fifo").type(), fs::file_type::fifo);
}

// The lock creates a missing file whole, and a second process that wants the
// file waits until the first lets go, even when the first replaced the file
// meanwhile.
TEST_F(FilesHardening, FileLockMakesHoldersTakeTurns) {
  const fs::path file = dir_ / "session.json";
  {
    FileLock lock(file, "{}");
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  }
  const fs::path log = dir_ / "turns.log";
  const fs::path holding = dir_ / "first_holds_it";
  const auto statuses = in_processes(2, [&](int who) {
    try {
      if (who == 1) {  // comes once the first holds the lock
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(holding) && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      FileLock lock(file, "{}");
      std::ofstream(log, std::ios::app) << who << " in\n";
      if (who == 0) {
        std::ofstream(holding) << "";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_file_atomic(file, "{\"by\": 0}", 0600, Links::Refuse);
      }
      std::ofstream(log, std::ios::app) << who << " out\n";
    } catch (const std::exception&) {
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  EXPECT_EQ(read_file(log), "0 in\n0 out\n1 in\n1 out\n");
  EXPECT_EQ(read_file(file), "{\"by\": 0}");
}

}  // namespace

namespace {

// A file written in pieces is the pieces' concatenation; a producer that
// fails halfway leaves the old content and no temporary file.
TEST_F(FilesHardening, PiecewiseWritesAreWholeOrNothing) {
  const fs::path file = dir_ / "catalogue.pl";
  write_file_atomic(file, [](const std::function<void(std::string_view)>& write) {
    for (int i = 0; i < 1000; ++i) write(std::to_string(i) + ",");
  });
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(read_file(file), expected);

  EXPECT_THROW(write_file_atomic(file,
                                 [](const std::function<void(std::string_view)>& write) {
                                   write(std::string(1 << 20, 'x'));
                                   throw std::runtime_error("the document ended badly");
                                 }),
               std::runtime_error);
  EXPECT_EQ(read_file(file), expected);
  EXPECT_EQ(names(), std::vector<std::string>{"catalogue.pl"});
}

}  // namespace
