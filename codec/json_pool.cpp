#include "codec/json_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace vardo::json_pool {
namespace {

// A thread's first chunk for a size is small, so that the many threads that
// make only a few values (a server's workers) hold little; each next one is
// twice as large, up to kChunk.
constexpr std::size_t kFirstChunk = std::size_t{4} << 10;
constexpr std::size_t kChunk = std::size_t{64} << 10;

// Lists handed over by threads, joined whole: each hand-over and each taking
// is a few pointer moves under the lock, whatever the list's length.
struct Depot {
  std::mutex mutex;
  Block* free[kClasses] = {};
  Block* last[kClasses] = {};
  std::size_t held[kClasses] = {};
};

Depot& depot() {
  // Never destroyed: threads may end after static destruction began.
  static auto* const shared = new Depot;
  return *shared;
}

// Moves the thread's list of class `c` to the front of the depot's.
void hand_over(Depot& d, ThreadLists& lists, std::size_t c) {
  if (lists.free[c] == nullptr) return;
  lists.last[c]->next = d.free[c];
  if (d.free[c] == nullptr) d.last[c] = lists.last[c];
  d.free[c] = lists.free[c];
  d.held[c] += lists.held[c];
  lists.free[c] = lists.last[c] = nullptr;
  lists.held[c] = 0;
}

std::atomic<std::size_t> g_chunk_bytes{0};

// Chunks are never given back: their blocks live on in the lists.
struct Chunk {
  Chunk* next;
};
std::atomic<Chunk*> g_chunks{nullptr};

char* new_chunk(std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->next = g_chunks.load(std::memory_order_relaxed);
  while (!g_chunks.compare_exchange_weak(chunk->next, chunk, std::memory_order_release, std::memory_order_relaxed)) {
  }
  g_chunk_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return static_cast<char*>(memory) + kGrain;  // the link above takes the first grain
}

// Hands the thread's lists to the depot when the thread ends.
struct Flusher {
  Flusher() = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() {
    Depot& d = depot();
    std::lock_guard lock(d.mutex);
    for (std::size_t c = 0; c < kClasses; ++c) hand_over(d, t_lists, c);
  }
  void arm() {}
};

thread_local Flusher t_flusher;

}  // namespace

void* refill(ThreadLists& lists, std::size_t c) {
  t_flusher.arm();  // a thread that takes blocks gives them back when it ends
  {
    Depot& d = depot();
    std::lock_guard lock(d.mutex);
    if (Block* taken = d.free[c]) {
      lists.free[c] = taken->next;
      lists.last[c] = taken->next == nullptr ? nullptr : d.last[c];
      lists.held[c] = d.held[c] - class_size(c);
      d.free[c] = d.last[c] = nullptr;
      d.held[c] = 0;
      return taken;
    }
  }
  // A new chunk cut into blocks of this class.
  const std::size_t size = class_size(c);
  unsigned char& cut = lists.chunks[c];
  const std::size_t bytes = std::min(kChunk, kFirstChunk << cut);
  if (bytes < kChunk) ++cut;
  char* begin = new_chunk(bytes);
  const std::size_t count = (bytes - kGrain) / size;
  Block* head = nullptr;
  Block* last = nullptr;
  for (std::size_t i = count; i-- > 1;) {
    auto* block = reinterpret_cast<Block*>(begin + i * size);
    block->next = head;
    head = block;
    if (last == nullptr) last = block;
  }
  lists.free[c] = head;
  lists.last[c] = last;
  lists.held[c] = (count - 1) * size;
  return begin;
}

void give_back(ThreadLists& lists, std::size_t c) noexcept {
  Depot& d = depot();
  // A thread that cannot take the lock keeps its list: nothing is lost.
  std::unique_lock lock(d.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  hand_over(d, lists, c);
}

std::size_t chunk_bytes() { return g_chunk_bytes.load(std::memory_order_relaxed); }

namespace {

constexpr std::size_t kShortText = 15;  // held in the string itself

// Class k holds buffers of a capacity of at least k * kGrain + kShortText, so
// that any of them takes a text of up to that size.
std::size_t text_class_for_size(std::size_t size) { return size / kGrain; }
std::size_t text_class_of_capacity(std::size_t capacity) { return (capacity - kShortText) / kGrain; }

// Trivially destructible, as ThreadLists: a value freed after the thread's
// lists are gone is freed as usual.
struct ThreadTexts {
  std::vector<std::string>* kept;  // kClasses lists; none until the thread takes a text
  std::size_t bytes;
  std::string* document;  // the kept document buffer; none until the thread keeps one
  bool ended;
};
thread_local ThreadTexts t_texts{};

struct TextsGuard {
  TextsGuard() = default;
  TextsGuard(const TextsGuard&) = delete;
  TextsGuard& operator=(const TextsGuard&) = delete;
  ~TextsGuard() {
    delete[] t_texts.kept;
    t_texts.kept = nullptr;
    delete t_texts.document;
    t_texts.document = nullptr;
    t_texts.ended = true;
  }
  void arm() {}
};
thread_local TextsGuard t_texts_guard;

}  // namespace

std::string take_text(std::string_view text) {
  if (!kPooled || text.size() <= kShortText || text.size() >= kLargest) return std::string(text);
  ThreadTexts& mine = t_texts;
  const std::size_t c = text_class_for_size(text.size());
  if (mine.kept == nullptr && !mine.ended) {
    t_texts_guard.arm();
    mine.kept = new std::vector<std::string>[kClasses];
  }
  if (mine.kept != nullptr && !mine.kept[c].empty()) {
    std::string kept = std::move(mine.kept[c].back());
    mine.kept[c].pop_back();
    mine.bytes -= kept.capacity() + 1;
    kept.assign(text);
    return kept;
  }
  std::string made;
  made.reserve(c * kGrain + kShortText);
  made.assign(text);
  return made;
}

std::size_t kept_text_bytes() { return t_texts.bytes; }

void keep_text(std::string& text) noexcept {
  if (!kPooled) return;
  ThreadTexts& mine = t_texts;
  const std::size_t capacity = text.capacity();
  if (mine.kept == nullptr || capacity < kGrain + kShortText || capacity >= kLargest) return;
  if (mine.bytes + capacity + 1 > kKeptTextBytes) return;
  std::vector<std::string>& list = mine.kept[text_class_of_capacity(capacity)];
  try {
    list.push_back(std::move(text));
  } catch (...) {
    return;  // no room for the list: the text is freed as usual
  }
  mine.bytes += capacity + 1;
}

std::string take_document_buffer(std::size_t size, std::size_t capacity) {
  std::string text;
  ThreadTexts& mine = t_texts;
  // A small text (an account record, a session) leaves it for the next large one.
  if (capacity >= kSmallestKeptDocument && mine.document != nullptr && mine.document->capacity() >= capacity)
    text.swap(*mine.document);
  if (text.capacity() < capacity) text.reserve(capacity);
  // No fill where the kept text was as long: its bytes are read over.
  text.resize(size);
  return text;
}

void keep_document_buffer(std::string& text) noexcept {
  if (!kPooled) return;
  const std::size_t capacity = text.capacity();
  if (capacity < kSmallestKeptDocument || capacity > kLargestKeptDocument) return;
  ThreadTexts& mine = t_texts;
  if (mine.ended) return;
  if (mine.document == nullptr) {
    t_texts_guard.arm();
    mine.document = new (std::nothrow) std::string;
    if (mine.document == nullptr) return;
  }
  if (mine.document->capacity() >= capacity) return;
  std::string smaller = std::move(*mine.document);  // freed here
  *mine.document = std::move(text);
  text.clear();
}

}  // namespace vardo::json_pool
