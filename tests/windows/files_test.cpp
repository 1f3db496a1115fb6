// The Windows host's files: the atomic replace (a reader holding the target
// for a moment or for good, many writers, a failing writer), bounded reads,
// UTF-8 names, the lock, the create-only-if-absent, and the random source.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosts/common/files.hpp"
#include "hosts/common/random.hpp"
#include "hosts/common/settings.hpp"
#include "scratch_dir.hpp"

namespace vardo::native {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Counts the direct entries of a folder, subfolders included but not what lies inside them. The
// tests compare it with the number of names they made themselves, so one leftover temporary file
// shows as one too many.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WindowsFiles, ReplaceWhileAReaderHoldsTheFileWaitsForIt) {
  ScratchDir dir;
  const fs::path file = dir.path() / "cache.json";
  write_file_atomic(file, "old");
  // A reader that opened the file without allowing it to be replaced holds
  // it for a moment; the write goes through once it lets go.
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null. FILE_SHARE_READ
  // without FILE_SHARE_DELETE is what makes Windows refuse to rename another file over this one
  // while the handle is open.
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The handle is closed from a second thread because the write below blocks this one: it has to
  // keep trying for about 150 ms before the rename can succeed.
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::CloseHandle(reader);
  });
  write_file_atomic(file, "new");
  release.join();
  EXPECT_EQ(read_regular_file(file), "new");
  EXPECT_EQ(files_in(dir.path()), 1U) << "no temporary file is left";
}

TEST(WindowsFiles, ReplaceHeldPastTheDeadlineIsAnErrorThatSaysSo) {
  ScratchDir dir;
  const fs::path file = dir.path() / "cache.json";
  write_file_atomic(file, "old");
  // A program that keeps the file open without letting it be replaced, for
  // longer than any write waits: the write fails, and says why.
  HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  try {
    write_file_atomic(file, "new");
    // ADD_FAILURE rather than FAIL: FAIL would return from the test here and leave the handle
    // open, and the lines after the catch would not run.
    ADD_FAILURE() << "replaced a file that another program held open";
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("cannot write " + file.string()), std::string::npos) << what;
    EXPECT_NE(what.find("still held open by another program"), std::string::npos) << what;
  }
  ::CloseHandle(holder);
  // Read only after the holder has let go, to show that the write that gave up left the target as
  // it was.
  EXPECT_EQ(read_regular_file(file), "old");
  EXPECT_EQ(files_in(dir.path()), 1U) << "no temporary file is left";
}

TEST(WindowsFiles, ConcurrentWritersAndReadersSeeWholeContents) {
  ScratchDir dir;
  const fs::path file = dir.path() / "sid.pl";
  // The two contents differ in letter and in length, so a mixture, a cut text or an empty file
  // equals neither and counts as torn.
  const std::string a(100'000, 'a');
  const std::string b(200'000, 'b');
  // The file exists before the reader starts, so a read that returns nothing can only come from a
  // replace in progress, not from a file not yet made.
  write_file_atomic(file, a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> missing{0};
  // Plain variables, unlike the counters above: the writers change them only under failure_lock,
  // and this thread reads them after joining the writers.
  int failed = 0;
  std::string first_failure;
  std::mutex failure_lock;
  // A reader that reads again and again, as the panel's pages do, with a
  // breath between reads.
  std::thread reader([&] {
    while (!stop) {
      const auto text = read_regular_file(file);
      if (!text) {
        ++missing;
      } else if (*text != a && *text != b) {
        ++torn;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        try {
          // Neighbouring writers start on different contents and each one alternates: writer 0
          // goes a, b, a while writer 1 goes b, a, b. The 60 writes therefore keep changing what
          // the reader can see.
          write_file_atomic(file, (w + i) % 2 == 0 ? a : b);
        } catch (const std::system_error& e) {
          // The error is recorded here because an exception leaving a thread's function would end
          // the whole test program.
          const std::lock_guard<std::mutex> hold(failure_lock);
          if (failed++ == 0) first_failure = e.what();
        }
      }
    });
  for (auto& t : writers) t.join();
  // Set only once the writers are done, so that the reader overlaps all of their writes.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "a reader saw a mix of two contents";
  EXPECT_EQ(missing, 0) << "a reader found no file while it was replaced";
  EXPECT_EQ(failed, 0) << "a write gave up while readers came and went: " << first_failure;
  EXPECT_EQ(files_in(dir.path()), 1U);
}

TEST(WindowsFiles, FailedProduceLeavesTheOldContentAndNoTemporary) {
  ScratchDir dir;
  const fs::path file = dir.path() / "product.pl";
  write_file_atomic(file, "old");
  EXPECT_THROW(write_file_atomic(file,
                                 [](const std::function<void(std::string_view)>& write) {
                                   // Some output has already been handed over when the producer
                                   // throws, so the old content survives only if the target is not
                                   // touched before the producer returns.
                                   write("half");
                                   throw std::runtime_error("cut");
                                 }),
               std::runtime_error);
  EXPECT_EQ(read_regular_file(file), "old");
  EXPECT_EQ(files_in(dir.path()), 1U);
}

TEST(WindowsFiles, MissingFolderIsAnErrorNamingThePath) {
  ScratchDir dir;
  try {
    write_file_atomic(dir.path() / "no" / "file", "x");
    FAIL() << "written into a folder that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
  }
}

TEST(WindowsFiles, ReadsAreBoundedAndOnlyOfFiles) {
  ScratchDir dir;
  const fs::path file = dir.path() / "f";
  write_file_atomic(file, std::string(1000, 'x'));
  // The cap is inclusive: 1000 bytes pass a cap of 1000. With a cap of 999 the result is empty,
  // not the first 999 bytes.
  EXPECT_EQ(read_regular_file(file, 1000)->size(), 1000U);
  EXPECT_FALSE(read_regular_file(file, 999)) << "over the cap";
  EXPECT_FALSE(read_regular_file(dir.path())) << "a folder";
  EXPECT_FALSE(read_regular_file(dir.path() / "missing"));
  EXPECT_FALSE(read_regular_file(L"\\\\.\\NUL")) << "a device";
  // Neither byte can occur in UTF-8. The plain read returns them unchecked, while the text read
  // gives nothing.
  write_file_atomic(file, "\xFF\xFE");
  EXPECT_TRUE(read_regular_file(file));
  EXPECT_FALSE(read_text_file(file)) << "not UTF-8";
}

TEST(WindowsFiles, Utf8NamesReachTheApiAsTheirCharacters) {
  ScratchDir dir;
  // "数据-é" in UTF-8, as the module and the settings hold paths.
  const std::string name = "\xE6\x95\xB0\xE6\x8D\xAE-\xC3\xA9";
  Settings s;
  s.work_dir = dir.path();
  const fs::path file = s.resolve(name);
  write_file_atomic(file, "x");
  // The wide search returns the name as the file system holds it, without going through the code
  // under test. The pattern relies only on the ASCII hyphen, so a name with its other characters
  // garbled would still be found and then fail the comparison.
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((dir.path() / L"*-*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  ::FindClose(search);
  EXPECT_EQ(std::wstring(found.cFileName), std::wstring(L"\u6570\u636E-\u00E9"));
  EXPECT_EQ(file.filename().string(), name) << "and back to UTF-8";
}

TEST(WindowsFiles, LockMakesTheFileWholeAndHoldersTakeTurns) {
  ScratchDir dir;
  const fs::path file = dir.path() / "session.json";
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i)
    holders.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        FileLock lock(file, "{}");
        // The increment yields the new count, so 2 or more means another holder is inside at the
        // same time.
        if (++inside > 1) ++overlap;
        // Nothing else creates the file before the first holder reads it, so in that round it is
        // the lock that must have made it.
        EXPECT_TRUE(read_regular_file(file));
        // The file is replaced while its own lock is held, so the lock must neither block the
        // rename nor stop excluding others after it.
        write_file_atomic(file, "{\"n\": 1}");
        // Lowered before the lock is released at the end of the round; the other way round, the
        // next holder could enter first and be counted as an overlap.
        --inside;
      }
    });
  for (auto& t : holders) t.join();
  EXPECT_EQ(overlap, 0);
  EXPECT_EQ(read_regular_file(file), "{\"n\": 1}");
}

// The first identifier's write: one of many creators at once makes the file,
// whole; a file or a folder already there stays as it is.
TEST(WindowsFiles, CreateNewMakesAFileOnlyWhereNothingIs) {
  ScratchDir dir;
  const fs::path file = dir.path() / "sid.pl";
  constexpr int kCreators = 8;
  std::atomic<int> winners{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c)
    creators.emplace_back([&, c] {
      // Each creator writes its own letter, so the content tells who made the file: if creator 2
      // wins, it must be 100,000 times 'c'.
      if (create_new_file(file, std::string(100'000, static_cast<char>('a' + c)))) {
        ++winners;
        winner = c;
      }
    });
  for (auto& t : creators) t.join();
  // Fatal on failure, because winner names a single creator only when exactly one succeeded.
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(read_regular_file(file), std::string(100'000, static_cast<char>('a' + winner)));
  EXPECT_EQ(files_in(dir.path()), 1U) << "no temporary file is left";

  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(create_new_file(dir.path() / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  // A name already taken gives false, but a missing parent folder throws, so a caller can tell the
  // two apart.
  EXPECT_THROW(create_new_file(dir.path() / "no" / "file", "x"), std::system_error);
  // The two entries are sid.pl and the folder: the refused and failed attempts added nothing.
  EXPECT_EQ(files_in(dir.path()), 2U);
}

TEST(WindowsRandom, BytesDifferAndHexIsLowercase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string hex = random_hex(16);
    // Two digits for each of the 16 bytes, so a byte below 16 must keep its leading zero.
    ASSERT_EQ(hex.size(), 32U);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(hex);
  }
  // A repeat among 50 random values of 128 bits is too unlikely to happen by chance, so a smaller
  // set means the source repeats itself.
  EXPECT_EQ(seen.size(), 50U);
}

}  // namespace
}  // namespace vardo::native
