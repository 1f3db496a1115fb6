// The allocator of the module's JSON values.
//
// A decoded catalogue is some hundred thousand small blocks (the boxes of
// texts, objects and lists, and the members' arrays) that are made and freed
// together, call after call. The C library's allocator spends as much time on
// them as the parse itself (merging the freed blocks at the next large
// allocation). Here each thread keeps lists of freed blocks by size and
// reuses them; larger blocks go to the C library as before.
//
// Blocks move between threads in batches of kBatchBytes (magazines): a
// thread holds, per size, one list being used and at most one full batch in
// reserve; a list that fills beyond that goes whole to a shared depot, and a
// thread that runs dry takes one batch back from it, a few pointer moves
// under its lock. Chunks are cut only when the thread and the depot both have
// nothing of that size, so memory is bounded by the peak in use plus two
// batches per thread and size, whichever thread frees what another made.
// Under AddressSanitizer every block goes to the C library, so that a use
// after free is still found.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#if defined(_WIN64) && defined(__x86_64__)
#include <intrin.h>
#endif

namespace vardo::json_pool {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPooled = false;
#else
inline constexpr bool kPooled = true;
#endif
#else
inline constexpr bool kPooled = true;
#endif

inline constexpr std::size_t kGrain = 16;
inline constexpr std::size_t kLargest = 1024;  // blocks above this go to the C library
inline constexpr std::size_t kClasses = kLargest / kGrain;

struct Block {
  Block* next;
};

// A list full enough to hand over: kBatchBytes or a block more. A thread's
// list of a size is full at this many bytes; one that is not yet is freed
// into, one that is goes to the reserve (or the depot) first.
inline constexpr std::size_t kBatchBytes = std::size_t{32} << 10;

// Trivially destructible, so that a value freed late in a thread's end (or in
// static destruction) still finds its lists; what is freed after the lists
// were handed over stays there unused. A thread's end hands them over through
// thread_end (no C++ destructor: registering one can end the process when
// memory is exhausted).
struct ThreadLists {
  Block* free[kClasses];
  std::size_t held[kClasses];      // bytes in each list, at most a full batch
  Block* spare[kClasses];          // a full batch in reserve, or none
  unsigned char chunks[kClasses];  // chunks this thread cut for each class: the next is larger
  bool armed;                      // handed over when the thread ends
};

#if defined(_WIN64) && defined(__x86_64__)
// Windows: GCC's thread_local there is emulated, a call per access (about ten
// times the cost of one here), and the lists are reached at every block. A
// thread's lists are made at its first block and found through a Win32 TLS
// slot read straight from the thread's TEB (TlsSlots, 64 of them at gs:0x1480;
// TlsGetValue for a higher slot).
inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
inline std::atomic<std::uint32_t> g_lists_slot{kNoSlot};  // set once, at the first block of the process
inline constexpr std::uint32_t kTebSlots = 64;
inline constexpr unsigned long kTebSlotsOffset = 0x1480;

// The thread's lists, made now (the slot first, in the first thread). Never
// fails: without memory for them, lists that take and give back blocks one by
// one, through the depot.
ThreadLists& make_thread_lists() noexcept;

inline ThreadLists& this_thread_lists() noexcept {
  const std::uint32_t slot = g_lists_slot.load(std::memory_order_relaxed);
  if (slot < kTebSlots) [[likely]] {
    auto* lists = reinterpret_cast<ThreadLists*>(__readgsqword(kTebSlotsOffset + 8 * slot));
    if (lists != nullptr) [[likely]]
      return *lists;
  }
  return make_thread_lists();
}
#else
inline thread_local ThreadLists t_lists{};

inline ThreadLists& this_thread_lists() noexcept { return t_lists; }
#endif

// Refills the list of class `c` (from the reserve, the depot, else a new
// chunk) and returns one block of it.
void* refill(ThreadLists& lists, std::size_t c);
// Frees block `p` of class `c` into a full list: the list goes to the reserve
// first, and the reserve's batch to the depot.
void free_into_full(ThreadLists& lists, std::size_t c, void* p) noexcept;

inline std::size_t size_class(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain - 1; }
inline std::size_t class_size(std::size_t c) { return (c + 1) * kGrain; }

inline void* allocate(std::size_t bytes) {
  if (!kPooled || bytes > kLargest || bytes == 0) return ::operator new(bytes);
  ThreadLists& lists = this_thread_lists();
  const std::size_t c = size_class(bytes);
  if (Block* block = lists.free[c]) {
    lists.free[c] = block->next;
    // Freed blocks are scattered: the next one is fetched now, so that the
    // next allocation of this size does not wait on memory to find its link.
    __builtin_prefetch(lists.free[c], 1);
    lists.held[c] -= class_size(c);
    return block;
  }
  return refill(lists, c);
}

inline void deallocate(void* p, std::size_t bytes) noexcept {
  if (!kPooled || bytes > kLargest || bytes == 0) {
    ::operator delete(p);
    return;
  }
  ThreadLists& lists = this_thread_lists();
  const std::size_t c = size_class(bytes);
  // Checked before the block is added, so that a list just refilled from a
  // full batch is not handed over again at the first free.
  if (lists.held[c] >= kBatchBytes) [[unlikely]] {
    free_into_full(lists, c, p);
    return;
  }
  auto* block = static_cast<Block*>(p);
  block->next = lists.free[c];
  lists.free[c] = block;
  lists.held[c] += class_size(c);
}

// Statistics for tests: bytes of chunks taken from the C library so far.
std::size_t chunk_bytes();

// Texts. A value's text is a std::string, whose bytes (beyond the short
// string buffer) come from the C library; a catalogue has thousands of them,
// made and freed together again and again, and the C library spends on them
// as long as on everything else a decode allocates. A thread that decodes
// keeps the freed texts' buffers, by capacity in 16-byte steps up to 1 KiB
// and at most kKeptTextBytes in all, and the decoder fills them again.
inline constexpr std::size_t kKeptTextBytes = std::size_t{2} << 20;

// A text holding `text`, in a kept buffer when one fits; a new one is made
// with its capacity rounded up to the step, so that it is kept again later.
std::string take_text(std::string_view text);
// Keeps `text`'s buffer (leaving it empty) when this thread takes texts and
// has room; otherwise leaves it to be freed as usual.
void keep_text(std::string& text) noexcept;
// Statistics for tests: bytes of buffers this thread keeps.
std::size_t kept_text_bytes();

// Documents. The store's catalogue (some megabytes) is read from its file
// call after call; a buffer that large comes from the system as fresh pages,
// each costing a fault to touch, and the text is zero-filled before it is
// read over. A thread keeps the buffer of the last such text it is done with
// (one, of kSmallestKeptDocument..kLargestKeptDocument bytes), and the next
// read of the same or a smaller size takes it.
inline constexpr std::size_t kSmallestKeptDocument = std::size_t{64} << 10;
inline constexpr std::size_t kLargestKeptDocument = std::size_t{8} << 20;

// A text of `size` bytes, not all of them set (they are to be read over),
// with room for `capacity`: the kept buffer when it is large enough and
// `capacity` is of a kept size.
std::string take_document_buffer(std::size_t size, std::size_t capacity);
// Keeps `text`'s buffer (leaving it empty) when it is of a kept size and
// larger than the one kept; otherwise leaves it to be freed as usual.
void keep_document_buffer(std::string& text) noexcept;

}  // namespace vardo::json_pool

namespace vardo {

// Stateless: any instance frees what any other made, in any thread.
template <class T>
struct JsonAllocator {
  using value_type = T;
  JsonAllocator() noexcept = default;
  template <class U>
  JsonAllocator(const JsonAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(json_pool::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { json_pool::deallocate(p, n * sizeof(T)); }
  friend bool operator==(const JsonAllocator& /*a*/, const JsonAllocator& /*b*/) noexcept { return true; }
};

}  // namespace vardo
