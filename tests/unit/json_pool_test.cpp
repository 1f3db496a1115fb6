// The memory of JSON values: blocks of every size round trip, values cross
// threads, the memory of ended threads is reused rather than taken anew, and
// values of any depth are freed without exhausting the stack.
#include "codec/json_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "codec/json.hpp"

namespace vardo {
namespace {

Json sample_catalogue(int plugins) {
  Json list = Json::array();
  for (int i = 0; i < plugins; ++i)
    list.push_back({{"id", i},
                    {"name", "plugin_" + std::to_string(i)},
                    {"title", "A plugin with a title longer than a short string " + std::to_string(i)},
                    {"tags", Json::array({"a", "b", std::string(40, 'c')})},
                    {"price", 9.9}});
  return list;
}

TEST(JsonFree, ValuesOfAnyDepthAreFreedWithoutExhaustingTheStack) {
  // Made in code, where no decoder bounds the depth; arrays and objects
  // alternate, with siblings at every level, and a catalogue hangs deep down.
  Json root = Json::array();
  Json* at = &root;
  for (int level = 0; level < 300000; ++level) {
    Json* inner = nullptr;
    if (at->is_array()) {
      at->push_back("a sibling text longer than a short string");
      at->push_back(Json::object());
      inner = &at->back();
    } else {
      (*at)["s"] = 1;
      inner = &((*at)["k"] = Json::array());
    }
    if (level == 200000) *inner = sample_catalogue(50);
    at = inner;
  }
  EXPECT_TRUE(root.is_array());
  root = nullptr;  // the old value is freed here
  EXPECT_TRUE(root.is_null());
  Json wide = sample_catalogue(2000);
  EXPECT_EQ(wide.size(), 2000u);
}

TEST(JsonPool, BlocksOfEverySizeHoldTheirBytes) {
  // The borders of the size classes and the hand-over to the C library.
  std::vector<std::pair<void*, std::size_t>> held;
  for (std::size_t size : {1, 15, 16, 17, 31, 32, 48, 1023, 1024, 1025, 4096})
    for (int copy = 0; copy < 3; ++copy) {
      void* p = json_pool::allocate(size);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0U) << size;
      std::memset(p, static_cast<int>(size & 0xFF), size);
      held.emplace_back(p, size);
    }
  for (auto [p, size] : held) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], size & 0xFF) << "a block of " << size << " was shared";
  }
  for (auto [p, size] : held) json_pool::deallocate(p, size);
}

TEST(JsonPool, ValuesMadeInOneThreadAreFreedInAnother) {
  std::vector<Json> made(4);
  {
    std::vector<std::thread> makers;
    for (auto& value : made) makers.emplace_back([&value] { value = sample_catalogue(200); });
    for (auto& t : makers) t.join();
  }
  const Json expected = sample_catalogue(200);
  std::thread consumer([&] {
    for (auto& value : made) {
      EXPECT_EQ(value, expected);
      value = Json();
    }
  });
  consumer.join();
  EXPECT_EQ(sample_catalogue(200), expected);
}

TEST(JsonPool, EndedThreadsLeaveTheirBlocksForTheNext) {
  if (!json_pool::kPooled) GTEST_SKIP() << "values use the C library's allocator in this build";
  auto round = [] {
    std::thread worker([] { (void)sample_catalogue(500); });
    worker.join();
  };
  for (int i = 0; i < 3; ++i) round();
  const std::size_t settled = json_pool::chunk_bytes();
  for (int i = 0; i < 40; ++i) round();
  // Forty threads one after another need no more than the first few did.
  EXPECT_LE(json_pool::chunk_bytes(), settled + (256U << 10));
}

TEST(JsonPool, ValuesFreedInAnotherThreadAreMadeAgainFromTheSameMemory) {
  if (!json_pool::kPooled) GTEST_SKIP() << "values use the C library's allocator in this build";
  // One thread makes the values, another frees them: what the second frees
  // must find its way back to the first instead of piling up.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Json> handed;
  bool finished = false;
  std::thread consumer([&] {
    std::unique_lock guard(lock);
    while (true) {
      changed.wait(guard, [&] { return handed.has_value() || finished; });
      if (!handed) return;
      handed.reset();  // freed in this thread
      changed.notify_all();
    }
  });
  auto produce = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      Json made = sample_catalogue(300);
      std::unique_lock guard(lock);
      handed = std::move(made);
      changed.notify_all();
      changed.wait(guard, [&] { return !handed.has_value(); });
    }
  };
  produce(5);
  const std::size_t settled = json_pool::chunk_bytes();
  produce(100);  // without the hand-back: about 20 MB more
  {
    std::lock_guard guard(lock);
    finished = true;
  }
  changed.notify_all();
  consumer.join();
  EXPECT_LE(json_pool::chunk_bytes(), settled + (std::size_t{4} << 20));
}

}  // namespace
}  // namespace vardo
