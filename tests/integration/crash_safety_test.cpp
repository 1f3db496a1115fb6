// A panel killed while it writes: a child process rewrites the account record
// (through create_serverid, the way a first request after a login does), the
// catalogue caches and the ignore file in a loop, and is killed with SIGKILL
// at random moments. After every kill each file must hold exactly one whole
// version, old or new, the account record must still be private to its
// owner, and no temporary files may be left to pile up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cloud_fixture.hpp"

namespace vardo {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 300;
constexpr int kMaxReported = 5;  // failures shown per kind; the rest are counted

// What the child shares with the parent: that it is about to write, and how
// many writes it finished.
struct Progress {
  std::atomic<bool> ready{false};
  std::atomic<long> writes{0};
};

// Temporary files that a writer leaves beside its target: ".NAME.tmp.XXXXXX".
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

Json catalogue(int plugins) {
  Json list = Json::array();
  for (int i = 0; i < plugins; ++i)
    list.push_back(Json{{"id", 100001000 + i},
                        {"name", "plugin_" + std::to_string(i)},
                        {"title", "插件 " + std::to_string(i)},
                        {"price", 9.9 + i}});
  return list;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    record_ = Json{
        {"uid", 1001}, {"username", "crash_test"}, {"access_key", "k3y-of-the-crash-test"}, {"nickname", "管理员"}};
    sid_ = std::string(64, 'c');
    testing::write_file(data() / "sid.pl", sid_);
    Json with_id = record_;
    with_id["serverid"] = sid_;
    // Each file alternates between two whole versions of different lengths.
    versions_ = {
        {"userInfo.json", {dumps(record_), dumps(with_id)}},
        {"product_list.pl", {dumps(catalogue(3)), dumps(catalogue(3000))}},
        {"product_bay.pl", {dumps(catalogue(2000)), dumps(catalogue(1))}},
        {"ignore_coupon_time.pl", {"-100", "4102444800"}},
    };
    for (const auto& [name, contents] : versions_) testing::write_file(data() / name, contents[0]);
    fs::permissions(data() / "userInfo.json", fs::perms::owner_read | fs::perms::owner_write);

    void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    progress_ = new (shared) Progress;
  }

  void TearDown() override {
    if (progress_ != nullptr) ::munmap(progress_, sizeof(Progress));
  }

  fs::path panel() const { return dir_.path() / "panel"; }
  fs::path data() const { return panel() / "data"; }

  native::Settings settings() const {
    native::Settings s;
    s.panel_dir = panel();
    s.work_dir = panel();
    return s;
  }

  // The child: rewrites every file, for ever, the way the module does,
  // starting at step `first` so that short lives still reach every file.
  [[noreturn]] void rewrite_forever(int first) {
    try {
      std::ostringstream out;
      native::NativeHost native(settings(), out);
      native::NativePublic& pub = native.public_services();
      Host host = native.host();
      const std::string user = pub.get_panel_path() + "/data/userInfo.json";
      progress_->ready = true;
      for (int step = first;; ++step) {
        const std::size_t v = static_cast<std::size_t>((step / 5) % 2);
        switch (step % 5) {
          case 0:  // the host rewrites the record at login, without an identifier
            pub.writeFile(user, versions_.at("userInfo.json")[0]);
            break;
          case 1:  // the next request gives it one
            if (vardo::call(host, "create_serverid", {Get::none()}).contains("status")) ::_exit(3);
            break;
          case 2: pub.writeFile("data/product_list.pl", versions_.at("product_list.pl")[v]); break;
          case 3: pub.writeFile("data/product_bay.pl", versions_.at("product_bay.pl")[v]); break;
          default:
            vardo::call(host, "ignore_coupon_time", {Get({{"limit_time", versions_.at("ignore_coupon_time.pl")[v]}})});
            break;
        }
        ++progress_->writes;
      }
    } catch (...) {
    }
    ::_exit(4);
  }

  // Starts a writer, kills it at a random moment of its life and waits for it.
  void kill_a_writer(std::mt19937& random) {
    // A write with its flushes takes ~10-20 ms here; the moments spread over
    // the child's first writes, whichever file it starts with.
    std::uniform_int_distribution<int> moment_us(0, 30'000);
    std::uniform_int_distribution<int> first_step(0, 9);
    const int first = first_step(random);
    progress_->ready = false;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) rewrite_forever(first);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!progress_->ready && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!progress_->ready) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      FAIL() << "the writer did not start within 10 s";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);
  }

  testing::ScratchDir dir_;
  Json record_;
  std::string sid_;
  std::map<std::string, std::vector<std::string>> versions_;
  Progress* progress_ = nullptr;
};

TEST_F(CrashSafety, KilledWriterLeavesEveryFileWholeAndPrivate) {
  std::mt19937 random(std::random_device{}());
  const native::NativePublic started(settings());  // the TLS library starts once, before the children
  std::map<std::string, int> torn;
  int mode_lost = 0, kills_in_flight = 0;
  std::size_t temporaries_before = 0;

  for (int kill = 0; kill < kKills; ++kill) {
    kill_a_writer(random);
    if (HasFatalFailure()) return;

    for (const auto& [name, contents] : versions_) {
      const std::string now = testing::read_file(data() / name);
      if (now != contents[0] && now != contents[1] && ++torn[name] <= kMaxReported)
        ADD_FAILURE() << "kill " << kill << ": " << name << " holds " << now.size() << " bytes, neither version";
    }
    struct stat st {};
    if (::stat((data() / "userInfo.json").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
      if (++mode_lost <= kMaxReported)
        ADD_FAILURE() << "kill " << kill << ": the account record's mode is " << std::oct << (st.st_mode & 0777);
    }
    // One writer has at most one write in flight when it dies.
    const std::size_t now = temporaries(data()).size();
    if (now > temporaries_before) ++kills_in_flight;
    EXPECT_LE(now, temporaries_before + 1) << "kill " << kill << " left more than one temporary file";
    temporaries_before = now;
  }

  std::cout << "[ crashes  ] " << kKills << " kills during " << progress_->writes.load() << " finished writes; "
            << kills_in_flight << " kills caught a write in flight; " << temporaries_before
            << " temporary files left in the folder\n";
  for (const auto& [name, count] : torn) EXPECT_EQ(count, 0) << name << " was torn " << count << " times";
  EXPECT_EQ(mode_lost, 0);
  EXPECT_GT(progress_->writes.load(), 0) << "every writer was killed before it wrote anything";
}

// A kill during a write leaves the writer's temporary file behind; over many
// crashes they must not pile up in data/: the next successful write of the
// same file removes them.
TEST_F(CrashSafety, TemporaryFilesOfDeadWritersGoWithTheNextWrite) {
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < kKills / 3; ++kill) {
    kill_a_writer(random);
    if (HasFatalFailure()) return;
  }
  native::NativePublic pub(settings());
  for (const auto& [name, contents] : versions_) pub.writeFile("data/" + name, contents[1]);
  const auto left = temporaries(data());
  EXPECT_TRUE(left.empty()) << left.size() << " temporary files outlived the next successful write";
}

}  // namespace
}  // namespace vardo
