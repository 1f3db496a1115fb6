// The memory of JSON values: blocks of every size round trip, values cross
// threads, the memory of ended threads is reused rather than taken anew,
// memory levels off however many threads make and free values at once,
// texts' buffers are filled again, a large document's buffer is read into
// again, and values of any depth are freed without exhausting the stack.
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

// A barrier of a mutex and a condition: GCC 12's std::barrier on Windows
// (mingw-w64) loses a wake-up now and then and hangs.
class Rendezvous {
 public:
  explicit Rendezvous(int threads) : threads_(threads) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const int generation = generation_;
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++generation_;
      all_in_.notify_all();
      return;
    }
    all_in_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_in_;
  const int threads_;
  int arrived_ = 0;
  int generation_ = 0;
};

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

TEST(JsonTexts, DecodedTextsReuseTheBuffersOfFreedOnes) {
  if (!json_pool::kPooled) GTEST_SKIP() << "values use the C library's allocator in this build";
  std::thread([] {
    // A thread that never took a text keeps none: the text stays whole.
    std::string made(100, 'x');
    json_pool::keep_text(made);
    EXPECT_EQ(made, std::string(100, 'x'));

    // Every size around the steps and the borders comes back with its bytes.
    for (std::size_t size : {15, 16, 17, 31, 32, 47, 48, 1007, 1008, 1023, 1024, 4000}) {
      SCOPED_TRACE(size);
      const std::string wanted(size, static_cast<char>('a' + size % 26));
      std::string first = json_pool::take_text(wanted);
      EXPECT_EQ(first, wanted);
      const char* buffer = first.data();
      json_pool::keep_text(first);
      std::string again = json_pool::take_text(std::string(size, 'z'));
      EXPECT_EQ(again, std::string(size, 'z'));
      // Texts from 16 bytes to under 1 KiB reuse the buffer of the freed one.
      EXPECT_EQ(again.data() == buffer, size > 15 && size < 1024);
    }

    // A decoded catalogue, freed and decoded again, comes out the same.
    const std::string text = dumps(sample_catalogue(300));
    for (int round = 0; round < 3; ++round) EXPECT_EQ(dumps(loads(text)), text);
    EXPECT_GT(json_pool::kept_text_bytes(), 0u);

    // What a thread keeps is bounded.
    std::vector<std::string> many;
    many.reserve(5000);
    for (int i = 0; i < 5000; ++i) many.push_back(json_pool::take_text(std::string(1000, 'k')));
    for (std::string& one : many) json_pool::keep_text(one);
    EXPECT_LE(json_pool::kept_text_bytes(), json_pool::kKeptTextBytes);
    EXPECT_GT(json_pool::kept_text_bytes(), json_pool::kKeptTextBytes - 2048);
  }).join();
}

TEST(JsonDocuments, TheLastLargeDocumentsBufferIsTakenByTheNextRead) {
  if (!json_pool::kPooled) GTEST_SKIP() << "values use the C library's allocator in this build";
  std::thread([] {
    const std::size_t mib = std::size_t{1} << 20;
    // Texts below and above the kept sizes are left whole, to be freed as usual.
    for (std::size_t size : {json_pool::kSmallestKeptDocument / 2, json_pool::kLargestKeptDocument + 1}) {
      std::string text = json_pool::take_document_buffer(size, size);
      json_pool::keep_document_buffer(text);
      EXPECT_EQ(text.size(), size);
    }
    std::string first = json_pool::take_document_buffer(mib, mib + 64);
    ASSERT_EQ(first.size(), mib);
    ASSERT_GE(first.capacity(), mib + 64);
    const char* buffer = first.data();
    json_pool::keep_document_buffer(first);
    EXPECT_TRUE(first.empty());
    // A small text leaves it for the next large one.
    EXPECT_NE(json_pool::take_document_buffer(100, 164).data(), buffer);
    // A smaller or equal text takes the kept buffer, with the size asked for.
    std::string second = json_pool::take_document_buffer(mib / 2, mib / 2 + 64);
    EXPECT_EQ(second.data(), buffer);
    EXPECT_EQ(second.size(), mib / 2);
    // A larger one does not fit it; once kept, the larger buffer is the one kept.
    json_pool::keep_document_buffer(second);
    std::string larger = json_pool::take_document_buffer(2 * mib, 2 * mib + 64);
    EXPECT_NE(larger.data(), buffer);
    EXPECT_EQ(larger.size(), 2 * mib);
    const char* larger_buffer = larger.data();
    json_pool::keep_document_buffer(larger);
    EXPECT_TRUE(larger.empty());
    EXPECT_EQ(json_pool::take_document_buffer(mib, mib).data(), larger_buffer);
  }).join();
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
    makers.reserve(made.size());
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

TEST(JsonPool, MemoryLevelsOffWhenManyThreadsDecodeAndFreeEachOthersValues) {
  if (!json_pool::kPooled) GTEST_SKIP() << "values use the C library's allocator in this build";
  // Each thread, at its own pace, decodes a catalogue and leaves it in the
  // next thread's slot, decodes and frees one of its own, and frees what was
  // left in its slot by the thread before: a server's workers, whose values
  // are freed wherever their last user is.
  const std::string text = dumps(sample_catalogue(200));
  constexpr int kWarmUp = 6;
  constexpr int kRounds = 30;
  for (const int threads : {2, 4, 16, 32}) {
    SCOPED_TRACE(threads);
    const auto count = static_cast<std::size_t>(threads);
    struct Slot {
      std::mutex lock;
      std::optional<Json> value;
    };
    std::vector<Slot> slots(count);
    Rendezvous step(threads);
    std::size_t settled = 0;
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < count; ++i) {
      workers.emplace_back([&, i] {
        for (int round = 0; round < kWarmUp + kRounds; ++round) {
          if (round == kWarmUp) {
            // The chunks once every thread is past the warm-up.
            step.arrive_and_wait();
            if (i == 0) settled = json_pool::chunk_bytes();
            step.arrive_and_wait();
          }
          Json made = loads(text);
          std::optional<Json> replaced;
          {
            Slot& next = slots[(i + 1) % count];
            std::lock_guard guard(next.lock);
            replaced = std::exchange(next.value, std::move(made));
          }
          replaced.reset();  // made by this thread, never taken: freed here
          EXPECT_EQ(loads(text).size(), 200U);
          std::optional<Json> mine;
          {
            std::lock_guard guard(slots[i].lock);
            mine = std::exchange(slots[i].value, std::nullopt);
          }
          if (mine) {
            EXPECT_EQ(mine->size(), 200U);
          }
          mine.reset();  // made by the thread before
        }
      });
    }
    for (auto& t : workers) t.join();
    for (Slot& slot : slots) slot.value.reset();
    // Bounded by what the threads may still come to keep, not by the rounds
    // (a few hundred KiB in all here); when a thread took the depot's whole
    // list, the others cut new chunks meanwhile: 3 MB more with 16 threads,
    // 10 MB with 32.
    EXPECT_LE(json_pool::chunk_bytes(), settled + (count * 128 + 512) * std::size_t{1024})
        << "grew by " << (json_pool::chunk_bytes() - settled) / 1024 << " KiB";
  }
}

}  // namespace
}  // namespace vardo
