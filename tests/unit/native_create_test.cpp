// Creating a file only where nothing is (the installation identifier's first
// write), on a real disk: exactly one of many concurrent creators makes it,
// whole from its first instant, and whatever was there stays.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <system_error>
#include <thread>

#include "file_text.hpp"
#include "hosts/common/files.hpp"
#include "hosts/common/native_public.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vardo::native::create_new_file;
using vardo::testing::names_in;
using vardo::testing::read_file;

struct Occupant {
  const char* name;
  std::function<void(const fs::path&)> put;  // what is at the path before (nothing: null)
  bool created;
};

class CreateNewFile : public ::testing::TestWithParam<Occupant> {};

TEST_P(CreateNewFile, MakesAFileOnlyWhereNothingIs) {
  const Occupant& c = GetParam();
  vardo::testing::ScratchDir dir;
  const fs::path file = dir.path() / "sid.pl";
  if (c.put) c.put(file);
  const bool was_link = fs::is_symlink(file);
  const std::string before = fs::is_regular_file(file) ? read_file(file) : "";

  EXPECT_EQ(create_new_file(file, "new text"), c.created);

  if (c.created) {
    EXPECT_EQ(read_file(file), "new text");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
  } else {
    EXPECT_EQ(fs::is_symlink(file), was_link) << "a link is not followed";
    if (!was_link && fs::is_regular_file(file)) {
      EXPECT_EQ(read_file(file), before);
    }
  }
  // Nothing is left beside it but what was there.
  std::vector<std::string> names = names_in(dir.path());
  names.erase(std::remove(names.begin(), names.end(), "elsewhere"), names.end());
  EXPECT_EQ(names, std::vector<std::string>{"sid.pl"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateNewFile,
    ::testing::Values(Occupant{"Nothing", nullptr, true},
                      Occupant{"AFile", [](const fs::path& p) { std::ofstream(p) << "first"; }, false},
                      Occupant{"AnEmptyFile", [](const fs::path& p) { std::ofstream{p}; }, false},
                      Occupant{"AFolder", [](const fs::path& p) { fs::create_directory(p); }, false},
                      Occupant{"ALinkToNothing",
                               [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere", p); }, false},
                      Occupant{"ALinkToAFile",
                               [](const fs::path& p) {
                                 std::ofstream(p.parent_path() / "elsewhere") << "linked";
                                 fs::create_symlink(p.parent_path() / "elsewhere", p);
                               },
                               false}),
    [](const ::testing::TestParamInfo<Occupant>& p) { return std::string(p.param.name); });

TEST(CreateNewFileFailures, AMissingFolderThrowsNamingThePath) {
  vardo::testing::ScratchDir dir;
  const fs::path file = dir.path() / "missing" / "sid.pl";
  try {
    create_new_file(file, "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

// Sixteen threads create the same file at once, each with a text of its own,
// large enough that a write in place would be seen half done; a reader
// watches. One creator wins; the file and every read of it are its text.
TEST(CreateNewFileRace, ExactlyOneOfManyCreatorsWinsAndNoReaderSeesAPart) {
  constexpr int kCreators = 16;
  constexpr std::size_t kSize = 256 << 10;
  vardo::testing::ScratchDir dir;
  const fs::path file = dir.path() / "sid.pl";
  std::latch start(kCreators + 1);
  std::atomic<int> winners{0};
  std::atomic<int> winner{-1};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.reserve(kCreators);
  for (int t = 0; t < kCreators; ++t) {
    threads.emplace_back([&, t] {
      const std::string text(kSize, static_cast<char>('a' + t));
      start.arrive_and_wait();
      if (create_new_file(file, text)) {
        ++winners;
        winner = t;
      }
    });
  }
  std::vector<std::string> seen;
  std::thread reader([&] {
    start.arrive_and_wait();
    while (!done) {
      if (auto text = vardo::native::read_regular_file(file))
        seen.push_back(text->substr(0, 1) + std::to_string(text->size()));
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();

  ASSERT_EQ(winners.load(), 1);
  const std::string expected(kSize, static_cast<char>('a' + winner.load()));
  EXPECT_EQ(read_file(file), expected);
  for (const std::string& read : seen) EXPECT_EQ(read, expected.substr(0, 1) + std::to_string(kSize));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sid.pl"}) << "no temporary file is left";
}

// The native OS service resolves a relative path against the work folder.
TEST(CreateNewFileService, RelativePathsAreTheWorkFolders) {
  vardo::testing::ScratchDir dir;
  vardo::native::Settings settings;
  settings.panel_dir = dir.path() / "panel";
  settings.work_dir = dir.path() / "work";
  fs::create_directories(settings.work_dir / "data");
  std::ostringstream out;
  vardo::native::NativeOs os(settings, out);
  EXPECT_TRUE(os.create_new("data/sid.pl", "w"));
  EXPECT_FALSE(os.create_new("data/sid.pl", "x"));
  EXPECT_EQ(read_file(settings.work_dir / "data" / "sid.pl"), "w");
}

}  // namespace
