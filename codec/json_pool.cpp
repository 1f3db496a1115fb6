#include "codec/json_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "codec/thread_end.hpp"

#if defined(_WIN64) && defined(__x86_64__)
#define VARDO_POOL_TEB_SLOT 1
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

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

// Adds `block` to the depot's partial list of class `c`, which goes on the
// stack as a batch once it is full. Under the class's lock.
void add_to_partial(DepotClass& d, std::size_t c, Block* block) {
  block->next = d.partial;
  d.partial = block;
  d.partial_held += class_size(c);
  if (d.partial_held >= full_bytes(c)) {
    push_batch(d, d.partial);
    d.partial = nullptr;
    d.partial_held = 0;
  }
}

// Hands a thread's lists to the depot when the thread ends: the reserve as a
// batch, the list in use block by block into the depot's partial list (a few
// thousand moves at most, once per thread and size).
void hand_over_lists(ThreadLists& lists) noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (lists.spare[c] == nullptr && lists.free[c] == nullptr) continue;
    DepotClass& d = depot()[c];
    std::lock_guard lock(d.mutex);
    if (lists.spare[c] != nullptr) push_batch(d, lists.spare[c]);
    for (Block* block = lists.free[c]; block != nullptr;) {
      Block* next = block->next;
      add_to_partial(d, c, block);
      block = next;
    }
    lists.spare[c] = lists.free[c] = nullptr;
    lists.held[c] = 0;
  }
  lists.armed = false;  // a value freed later arms the hand-over again
}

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

constexpr std::size_t kShortText = 15;  // held in the string itself

// Class k holds buffers of a capacity of at least k * kGrain + kShortText, so
// that any of them takes a text of up to that size.
std::size_t text_class_for_size(std::size_t size) { return size / kGrain; }
std::size_t text_class_of_capacity(std::size_t capacity) { return (capacity - kShortText) / kGrain; }

// Trivially destructible, as ThreadLists: a value freed after the thread's
// texts are gone is freed as usual.
struct ThreadTexts {
  std::vector<std::string>* kept;  // kClasses lists; none until the thread takes a text
  std::size_t bytes;
  std::string* document;  // the kept document buffer; none until the thread keeps one
  bool ended;
};

void release_texts(ThreadTexts& texts) noexcept {
  delete[] texts.kept;
  texts.kept = nullptr;
  texts.bytes = 0;
  delete texts.document;
  texts.document = nullptr;
  texts.ended = true;
}

#if VARDO_POOL_TEB_SLOT
// A thread's lists and texts, together behind its TLS slot.
struct ThreadState {
  ThreadLists lists;  // first: the slot's pointer is both
  ThreadTexts texts;
};

// The state of a thread that has none of its own (no memory for it, or its
// end has begun): its lists are empty and full at once, so that every block
// taken or freed goes the slow way (one by one, through the depot), and it
// keeps no texts. Never written.
constexpr ThreadState lone_state() {
  ThreadState lone{};
  for (std::size_t& held : lone.lists.held) held = kBatchBytes;
  lone.lists.armed = true;
  lone.texts.ended = true;
  return lone;
}
constinit ThreadState g_lone = lone_state();

bool is_lone(const ThreadLists& lists) { return &lists == &g_lone.lists; }

ThreadTexts& this_thread_texts() { return reinterpret_cast<ThreadState&>(this_thread_lists()).texts; }

DWORD lists_slot() {
  static const DWORD slot = [] {
    const DWORD made = TlsAlloc();
    if (made != TLS_OUT_OF_INDEXES) g_lists_slot.store(made, std::memory_order_relaxed);
    return made;
  }();
  return slot;
}

void end_thread(void* /*state*/) noexcept {
  const DWORD slot = lists_slot();
  auto* state = static_cast<ThreadState*>(TlsGetValue(slot));
  if (state == nullptr || is_lone(state->lists)) return;
  hand_over_lists(state->lists);
  release_texts(state->texts);
  // What is freed from now on goes to the depot one by one.
  TlsSetValue(slot, &g_lone);
  std::free(state);
}
#else
bool is_lone(const ThreadLists& /*lists*/) { return false; }

thread_local ThreadTexts t_texts{};

ThreadTexts& this_thread_texts() { return t_texts; }

void end_thread(void* /*state*/) noexcept {
  hand_over_lists(t_lists);
  release_texts(t_texts);
}
#endif

// The thread's lists and texts are handed over when it ends (armed once per
// thread, at its first chunk or batch; false when it cannot be).
bool arm_thread_end() noexcept { return thread_end::arm(end_thread); }

// A block of class `c` for a thread without lists: from the depot's partial
// list, else one of its own (it joins the lists when freed, as any block).
void* lone_block(std::size_t c) {
  {
    DepotClass& d = depot()[c];
    std::lock_guard lock(d.mutex);
    if (Block* block = d.partial) {
      d.partial = block->next;
      d.partial_held -= class_size(c);
      return block;
    }
  }
  void* memory = std::malloc(class_size(c));
  if (memory == nullptr) throw std::bad_alloc();
  g_chunk_bytes.fetch_add(class_size(c), std::memory_order_relaxed);
  return memory;
}

}  // namespace

#if VARDO_POOL_TEB_SLOT
ThreadLists& make_thread_lists() noexcept {
  // Win32 calls set the thread's last error; this may run between a failed
  // call and its caller's GetLastError.
  const DWORD error = GetLastError();
  ThreadLists* lists = &g_lone.lists;
  const DWORD slot = lists_slot();
  if (slot != TLS_OUT_OF_INDEXES) {
    if (void* held = TlsGetValue(slot)) {
      lists = static_cast<ThreadLists*>(held);  // a slot beyond the TEB's, or a lone thread
    } else if (auto* state = static_cast<ThreadState*>(std::calloc(1, sizeof(ThreadState)))) {
      if (arm_thread_end() && TlsSetValue(slot, state)) {
        state->lists.armed = true;
        lists = &state->lists;
      } else {
        std::free(state);  // tried again at the next block
      }
    }
  }
  SetLastError(error);
  return *lists;
}
#endif

void* refill(ThreadLists& lists, std::size_t c) {
  if (is_lone(lists)) return lone_block(c);
  // A thread that takes blocks gives them back when it ends.
  if (!lists.armed) {
    if (!arm_thread_end()) throw std::bad_alloc();
    lists.armed = true;
  }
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

void free_into_full(ThreadLists& lists, std::size_t c, void* p) noexcept {
  auto* block = static_cast<Block*>(p);
  if (is_lone(lists)) {
    DepotClass& d = depot()[c];
    std::lock_guard lock(d.mutex);
    add_to_partial(d, c, block);
    return;
  }
  // So does a thread that only frees what others made; one that cannot
  // arm keeps no reserve, which would be lost at its end.
  if (!lists.armed) lists.armed = arm_thread_end();
  if (lists.spare[c] != nullptr || !lists.armed) {
    DepotClass& d = depot()[c];
    std::lock_guard lock(d.mutex);
    push_batch(d, lists.armed ? lists.spare[c] : lists.free[c]);
  }
  lists.spare[c] = lists.armed ? lists.free[c] : nullptr;
  block->next = nullptr;
  lists.free[c] = block;
  lists.held[c] = class_size(c);
}

std::size_t chunk_bytes() { return g_chunk_bytes.load(std::memory_order_relaxed); }

std::string take_text(std::string_view text) {
  if (!kPooled || text.size() <= kShortText || text.size() >= kLargest) return std::string(text);
  ThreadTexts& mine = this_thread_texts();
  const std::size_t c = text_class_for_size(text.size());
  // The texts are released when the thread ends; a thread that cannot have
  // that done keeps none.
  if (mine.kept == nullptr && !mine.ended && arm_thread_end()) mine.kept = new std::vector<std::string>[kClasses];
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

std::size_t kept_text_bytes() { return this_thread_texts().bytes; }

void keep_text(std::string& text) noexcept {
  if (!kPooled) return;
  const std::size_t capacity = text.capacity();
  if (capacity < kGrain + kShortText || capacity >= kLargest) return;
  ThreadTexts& mine = this_thread_texts();
  if (mine.kept == nullptr || mine.bytes + capacity + 1 > kKeptTextBytes) return;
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
  ThreadTexts& mine = this_thread_texts();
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
  ThreadTexts& mine = this_thread_texts();
  if (mine.ended) return;
  if (mine.document == nullptr) {
    if (!arm_thread_end()) return;
    mine.document = new (std::nothrow) std::string;
    if (mine.document == nullptr) return;
  }
  if (mine.document->capacity() >= capacity) return;
  std::string smaller = std::move(*mine.document);  // freed here
  *mine.document = std::move(text);
  text.clear();
}

}  // namespace vardo::json_pool
