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
// twice as large, up to a batch.
constexpr std::size_t kFirstChunk = std::size_t{4} << 10;

// The bytes of a full batch of class `c`: the first count of its blocks that
// reaches kBatchBytes.
std::size_t full_bytes(std::size_t c) {
  const std::size_t size = class_size(c);
  return (kBatchBytes + size - 1) / size * size;
}

// The first block of a batch in the depot links the next batch in its second
// word (every block has two).
struct BatchHead {
  Block* next;
  BatchHead* next_batch;
};
static_assert(sizeof(BatchHead) <= kGrain);

// Full batches handed over by threads, a stack per size; and the partial
// lists of ended threads, gathered into one list per size until it is full.
// One lock per size, each on its own cache line.
struct alignas(64) DepotClass {
  std::mutex mutex;
  BatchHead* batches = nullptr;
  Block* partial = nullptr;
  std::size_t partial_held = 0;
};

DepotClass* depot() {
  // Never destroyed: threads may end after static destruction began.
  static auto* const shared = new DepotClass[kClasses];
  return shared;
}

void push_batch(DepotClass& d, Block* list) {
  auto* head = reinterpret_cast<BatchHead*>(list);
  head->next_batch = d.batches;
  d.batches = head;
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

// Hands the thread's lists to the depot when the thread ends: the reserve as
// a batch, the list in use block by block into the depot's partial list (a
// few thousand moves at most, once per thread and size).
struct Flusher {
  Flusher() = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() {
    ThreadLists& lists = t_lists;
    for (std::size_t c = 0; c < kClasses; ++c) {
      if (lists.spare[c] == nullptr && lists.free[c] == nullptr) continue;
      DepotClass& d = depot()[c];
      const std::size_t size = class_size(c);
      const std::size_t full = full_bytes(c);
      std::lock_guard lock(d.mutex);
      if (lists.spare[c] != nullptr) push_batch(d, lists.spare[c]);
      for (Block* block = lists.free[c]; block != nullptr;) {
        Block* next = block->next;
        block->next = d.partial;
        d.partial = block;
        d.partial_held += size;
        if (d.partial_held >= full) {
          push_batch(d, d.partial);
          d.partial = nullptr;
          d.partial_held = 0;
        }
        block = next;
      }
      lists.spare[c] = lists.free[c] = nullptr;
      lists.held[c] = 0;
    }
  }
  void arm() {}
};

thread_local Flusher t_flusher;

// Takes a batch (or the partial list) of class `c` from the depot into the
// empty list; false when the depot has none.
bool take_from_depot(ThreadLists& lists, std::size_t c) {
  DepotClass& d = depot()[c];
  std::lock_guard lock(d.mutex);
  if (BatchHead* batch = d.batches) {
    d.batches = batch->next_batch;
    lists.free[c] = reinterpret_cast<Block*>(batch);
    lists.held[c] = full_bytes(c);
    return true;
  }
  if (d.partial != nullptr) {
    lists.free[c] = d.partial;
    lists.held[c] = d.partial_held;
    d.partial = nullptr;
    d.partial_held = 0;
    return true;
  }
  return false;
}

// A new chunk of at most a batch, cut into blocks of class `c`.
void cut_chunk(ThreadLists& lists, std::size_t c) {
  const std::size_t size = class_size(c);
  unsigned char& cut = lists.chunks[c];
  const std::size_t bytes = std::min(kBatchBytes + kGrain, kFirstChunk << cut);
  if (bytes < kBatchBytes + kGrain) ++cut;
  char* begin = new_chunk(bytes);
  const std::size_t count = (bytes - kGrain) / size;
  Block* head = nullptr;
  for (std::size_t i = count; i-- > 0;) {
    auto* block = reinterpret_cast<Block*>(begin + i * size);
    block->next = head;
    head = block;
  }
  lists.free[c] = head;
  lists.held[c] = count * size;
}

}  // namespace

void* refill(ThreadLists& lists, std::size_t c) {
  t_flusher.arm();  // a thread that takes blocks gives them back when it ends
  if (lists.spare[c] != nullptr) {
    lists.free[c] = lists.spare[c];
    lists.held[c] = full_bytes(c);
    lists.spare[c] = nullptr;
  } else if (!take_from_depot(lists, c)) {
    cut_chunk(lists, c);
  }
  Block* block = lists.free[c];
  lists.free[c] = block->next;
  lists.held[c] -= class_size(c);
  return block;
}

void hand_over_full(ThreadLists& lists, std::size_t c) noexcept {
  t_flusher.arm();  // so does a thread that only frees what others made
  if (lists.spare[c] != nullptr) {
    DepotClass& d = depot()[c];
    std::lock_guard lock(d.mutex);
    push_batch(d, lists.spare[c]);
  }
  lists.spare[c] = lists.free[c];
  lists.free[c] = nullptr;
  lists.held[c] = 0;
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
