// The end of a thread: its hooks run, once each, in the reverse of the order
// they were armed, those armed meanwhile too; and a thread whose first
// decode, first text and first write happen while memory is exhausted gets
// std::bad_alloc (or its result), never the C library's end of the process
// ("failed to register TLS destructor").
#include "codec/thread_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.hpp"
#include "codec/json_pool.hpp"
#include "sanitizers.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vardo {
namespace {

// What the hooks of the thread below saw, in order.
std::vector<int> g_ran;

int g_one = 1;
int g_ten = 10;

void first(void* state) noexcept { g_ran.push_back(*static_cast<int*>(state)); }
void third(void* /*state*/) noexcept { g_ran.push_back(3); }
void second(void* /*state*/) noexcept {
  g_ran.push_back(2);
  EXPECT_TRUE(thread_end::arm(third));  // armed while the hooks run: runs after this one
}

TEST(ThreadEnd, HooksRunOnceEachInReverseOrderWithThoseArmedMeanwhile) {
  g_ran.clear();
  std::thread([] {
    EXPECT_TRUE(thread_end::arm(first, &g_one));
    EXPECT_TRUE(thread_end::arm(second));
    EXPECT_TRUE(thread_end::arm(first, &g_ten));  // already armed: runs once, with its first state
    EXPECT_TRUE(g_ran.empty());
  }).join();
  EXPECT_EQ(g_ran, (std::vector<int>{2, 3, 1}));
  g_ran.clear();
  std::thread([] {}).join();  // a thread that armed nothing runs nothing
  EXPECT_TRUE(g_ran.empty());
}

#if !defined(_WIN32)
constexpr const char* kChildVariable = "VARDO_THREAD_END_CHILD";

// The address space this process maps now, in bytes.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// 0: made; 1: std::bad_alloc; 2: another exception.
template <class Step>
int outcome(Step step) {
  try {
    step();
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  } catch (...) {
    return 2;
  }
}

// Run in a fresh process (the test below starts this program again for it):
// threads made beforehand wait while the process takes every byte its
// address-space limit leaves, then each makes its first decode, text and
// written document. Its exit status says how that went.
TEST(ThreadEnd, ChildFirstUsesUnderExhaustedMemory) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by the test below, in a process of its own";
  const std::string catalogue = dumps(Json::array({Json{{"name", "a plugin with a long name"}, {"id", 1}}}));
  constexpr int kThreads = 4;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int results[] = {
          outcome([&] { (void)loads(catalogue); }),
          outcome([&] { (void)json_pool::take_text("a text longer than the short buffer"); }),
          outcome([] { (void)dumps(Json(7)); }),
      };
      for (const int result : results) {
        if (result == 2) failures.fetch_add(1);
        if (result == 1) refused.fetch_add(1);
      }
    });
  }
  const rlimit limit{mapped_bytes() + (std::size_t{16} << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
  // Every block the C library still has, largest first, linked through
  // themselves.
  void* held = nullptr;
  for (std::size_t size = std::size_t{1} << 20; size >= sizeof(void*); size /= 2) {
    while (void* block = std::malloc(size)) {  // NOLINT(cppcoreguidelines-no-malloc)
      *static_cast<void**>(block) = held;
      held = block;
    }
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  const int refusals = refused.load();
  while (held != nullptr) {
    void* next = *static_cast<void**>(held);
    std::free(held);  // NOLINT(cppcoreguidelines-no-malloc)
    held = next;
  }
  if (failures.load() != 0) std::_Exit(11);
  // The decode cannot be made without memory: it was refused.
  if (refusals < kThreads) std::_Exit(12);
  std::_Exit(0);
}

TEST(ThreadEnd, AThreadsFirstDecodeUnderExhaustedMemoryIsRefusedNotFatal) {
#ifdef VARDO_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "the child runs the case above";
  char output[] = "/tmp/thread-end-child.XXXXXX";
  const int fd = mkstemp(output);
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    setenv(kChildVariable, "1", 1);
    execl("/proc/self/exe", "unit_tests", "--gtest_filter=ThreadEnd.ChildFirstUsesUnderExhaustedMemory",
          static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fd);
  std::ifstream file(output);
  const std::string printed{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  unlink(output);
  EXPECT_EQ(printed.find("TLS destructor"), std::string::npos) << printed;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << printed;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: an error other than std::bad_alloc; 12: a decode made without memory\n"
                                    << printed;
}
#endif

}  // namespace
}  // namespace vardo
