#include "codec/thread_end.hpp"

#include <pthread.h>

#ifdef _WIN32
#include <cstdlib>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace vardo::thread_end {
namespace {

// The program's hooks: the values' lists and texts, the parser, the
// writer's buffer, with room to spare.
constexpr int kHooks = 8;

struct Armed {
  Hook hooks[kHooks];
  void* states[kHooks];
  int count;
  bool running;  // its hooks are being run: one armed now runs in the same pass
};

#ifdef _WIN32
// Not a thread_local: GCC's emulated thread-locals on Windows are freed by a
// key destructor of their own, which runs before this one. The record is
// made at the thread's first arming and found through a Win32 TLS slot.
DWORD slot() {
  static const DWORD made = TlsAlloc();
  return made;
}

Armed* record(bool make) {
  if (slot() == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = GetLastError();  // kept for a caller between a failed call and its GetLastError
  auto* armed = static_cast<Armed*>(TlsGetValue(slot()));
  if (armed == nullptr && make) {
    armed = static_cast<Armed*>(std::calloc(1, sizeof(Armed)));  // NOLINT(cppcoreguidelines-no-malloc)
    if (armed != nullptr && !TlsSetValue(slot(), armed)) {
      std::free(armed);  // NOLINT(cppcoreguidelines-no-malloc)
      armed = nullptr;
    }
  }
  SetLastError(error);
  return armed;
}

void release(Armed* armed) {
  TlsSetValue(slot(), nullptr);
  std::free(armed);  // NOLINT(cppcoreguidelines-no-malloc)
}
#else
// Trivially destructible, in the thread's static TLS, which outlives the
// key's destructors.
thread_local Armed t_armed{};

Armed* record(bool /*make*/) { return &t_armed; }
void release(Armed* /*armed*/) {}
#endif

void run_hooks(void* value) {
  auto* armed = static_cast<Armed*>(value);
  armed->running = true;
  while (armed->count > 0) {
    --armed->count;
    armed->hooks[armed->count](armed->states[armed->count]);
  }
  armed->running = false;
  release(armed);
}

struct Key {
  pthread_key_t key{};
  bool made = false;
};

const Key& key() {
  // Made at the first arming in the process, never deleted: a thread may end
  // after static destruction began.
  static const Key made = [] {
    Key k;
    k.made = pthread_key_create(&k.key, run_hooks) == 0;
    return k;
  }();
  return made;
}

}  // namespace

bool arm(Hook hook, void* state) noexcept {
  Armed* armed = record(true);
  if (armed == nullptr) return false;
  for (int i = 0; i < armed->count; ++i) {
    if (armed->hooks[i] == hook) return true;
  }
  if (armed->count == kHooks) return false;
  if (armed->count == 0 && !armed->running) {
    // The key's destructor runs for a value that is not null: the record.
    const Key& k = key();
    if (!k.made || pthread_setspecific(k.key, armed) != 0) return false;
  }
  armed->hooks[armed->count] = hook;
  armed->states[armed->count] = state;
  ++armed->count;
  return true;
}

}  // namespace vardo::thread_end
