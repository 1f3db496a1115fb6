#include "codec/thread_end.hpp"

#include <pthread.h>

namespace vardo::thread_end {
namespace {

// The program's hooks: the values' lists, their texts, the parser, the
// writer's buffer, with room to spare.
constexpr int kHooks = 8;

struct Armed {
  Hook hooks[kHooks];
  int count;
};
thread_local Armed t_armed{};

void run_hooks(void* /*value*/) {
  Armed& armed = t_armed;
  while (armed.count > 0) {
    const Hook hook = armed.hooks[--armed.count];
    hook();
  }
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

bool arm(Hook hook) noexcept {
  Armed& armed = t_armed;
  for (int i = 0; i < armed.count; ++i) {
    if (armed.hooks[i] == hook) return true;
  }
  if (armed.count == kHooks) return false;
  if (armed.count == 0) {
    // Any value but null makes the key's destructor run; the thread's own
    // list is at hand.
    const Key& k = key();
    if (!k.made || pthread_setspecific(k.key, &armed) != 0) return false;
  }
  armed.hooks[armed.count++] = hook;
  return true;
}

}  // namespace vardo::thread_end
