// Work a thread does when it ends, without C++ thread_local destructors.
//
// The C library registers such a destructor when a thread first touches the
// object, and that registration allocates: when it cannot, glibc ends the
// whole process ("failed to register TLS destructor"). A server that runs out
// of memory must refuse the request instead. Here one pthread key, made once,
// runs the hooks a thread armed; arming allocates nothing but the key's
// per-thread slot (and on Windows the thread's record), which is reported
// rather than aborting when it cannot be had, so a first touch under memory
// exhaustion fails as an ordinary error. Each module's per-thread state is
// then a trivially destructible thread_local (a pointer, a few lists) whose
// heap parts its hook gives back.
//
// The hooks run in the reverse of the order they were armed; a hook armed
// while they run (a value freed by another hook) runs too. With glibc they
// run after the thread's C++ thread_local destructors, so what those free
// still reaches the state the hooks hand over; what is freed after a hook
// ran is its module's to handle (the pool's lists take it again). The main
// thread's hooks do not run at exit: the process ends with it.
#pragma once

#include <memory>
#include <new>

namespace vardo::thread_end {

// Called with the state it was armed with. A hook must not count on the
// thread's other thread-locals (on Windows, GCC's emulated ones are gone by
// then and read as new): what it frees comes in `state`.
using Hook = void (*)(void* state) noexcept;

// Runs `hook(state)` when this thread ends; arming the same hook again before
// then changes nothing. False, with nothing armed, when the thread cannot
// take it (no memory for its record, or more hooks than the few this program
// has).
bool arm(Hook hook, void* state = nullptr) noexcept;

// This thread's own T, made at its first use and deleted when the thread
// ends (armed above): the per-thread state of a module that keeps something
// from one call to the next. Null when it cannot be had (no memory, or no
// hook left), for the caller to do without. `Tag` tells two users of one
// type apart.
template <class T, class Tag = T>
T* kept() noexcept {
  thread_local T* held = nullptr;
  if (held == nullptr) {
    std::unique_ptr<T> made(new (std::nothrow) T);
    const Hook release = [](void* state) noexcept {
      delete static_cast<T*>(state);
      held = nullptr;
    };
    if (made != nullptr && arm(release, made.get())) held = made.release();
  }
  return held;
}

}  // namespace vardo::thread_end
