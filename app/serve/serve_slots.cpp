// What keeps slow clients from holding the web front: every connection has a
// deadline for the request it is sending, and the workers that run the
// requests are apart from the threads that read them.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "app/serve/serve_slots.hpp"

namespace vardo::app::serve {

// ---- ConnectionSlots ----

struct ConnectionSlots::Slot {
  int fd = -1;  // our own duplicate: shutting it down ends the connection, and it cannot be reused meanwhile
  Phase phase = Phase::Headers;
  Clock::time_point request_start;  // when the request now being read began to arrive
  Clock::time_point deadline;
  bool cut = false;
  bool kept_alive = false;  // has answered a request: waiting in Headers is a browser's idle connection
};

ConnectionSlots::ConnectionSlots(SlotLimits limits, std::function<void(std::string_view)> note)
    : limits_(limits), note_(std::move(note)) {
  try {
    sweeper_ = std::thread([this] { sweep_until_stopped(); });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("cannot start the thread that keeps connection deadlines: ") + e.what() +
                             " (too little memory, or too many threads allowed)");
  }
}

ConnectionSlots::~ConnectionSlots() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  sweeper_.join();
  for (Slot* slot : slots_) {
    if (slot->fd >= 0) ::close(slot->fd);
    delete slot;
  }
}

ConnectionSlots::Slot* ConnectionSlots::open(int fd) {
  auto owned = std::make_unique<Slot>();
  const auto now = Clock::now();
  owned->request_start = now;
  owned->deadline = now + limits_.headers;
  std::lock_guard guard(lock_);
  slots_.insert(owned.get());  // may throw: the slot is still owned here
  Slot* slot = owned.release();
  // Without a duplicate the connection is only under the server's idle
  // time-out; that takes a process out of descriptors, which start-up avoids.
  slot->fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  ++live_;
  // The slots are full: the connection that has been sending its request the
  // longest gives way, so a flood of slow connections cannot keep a browser out.
  while (live_ > limits_.max_open) {
    Slot* oldest = nullptr;
    for (Slot* other : slots_) {
      if (other == slot || other->cut || other->fd < 0) continue;
      if (other->phase != Phase::Headers && other->phase != Phase::Body) continue;
      if (oldest == nullptr || other->request_start < oldest->request_start) oldest = other;
    }
    if (oldest == nullptr) break;
    cut(*oldest);
    ++made_room_;
  }
  return slot;
}

void ConnectionSlots::close(Slot* slot) {
  if (slot == nullptr) return;
  std::lock_guard guard(lock_);
  slots_.erase(slot);
  if (!slot->cut) --live_;
  if (slot->fd >= 0) ::close(slot->fd);
  delete slot;
}

void ConnectionSlots::enter(Slot* slot, Phase phase) {
  if (slot == nullptr) return;
  const auto now = Clock::now();
  std::lock_guard guard(lock_);
  slot->phase = phase;
  switch (phase) {
    case Phase::Headers:
      slot->kept_alive = true;
      slot->request_start = now;
      slot->deadline = now + limits_.headers;
      break;
    case Phase::Body: slot->deadline = now + limits_.body; break;
    case Phase::Working: break;  // the operation is bounded by the cloud's time-out
    case Phase::Replying: slot->deadline = now + limits_.reply; break;
  }
}

bool ConnectionSlots::was_cut(const Slot* slot) const {
  if (slot == nullptr) return false;
  std::lock_guard guard(lock_);
  return slot->cut;
}

std::size_t ConnectionSlots::live() const {
  std::lock_guard guard(lock_);
  return live_;
}

void ConnectionSlots::cut(Slot& slot) {
  // The server's own thread sees the end of the stream and closes the
  // connection the usual way; only the socket is touched here.
  ::shutdown(slot.fd, SHUT_RDWR);
  slot.cut = true;
  --live_;
}

void ConnectionSlots::sweep_until_stopped() {
  std::unique_lock guard(lock_);
  auto last_note = Clock::now();
  while (!stopping_) {
    wake_.wait_for(guard, std::chrono::milliseconds(100));
    const auto now = Clock::now();
    for (Slot* slot : slots_) {
      if (slot->cut || slot->fd < 0 || slot->phase == Phase::Working || now < slot->deadline) continue;
      cut(*slot);
      // Closing a browser's idle connection is routine, not worth a line.
      if (slot->phase != Phase::Headers || !slot->kept_alive) ++late_;
    }
    // One line a second at most, however many connections a flood brings.
    if ((late_ != 0 || made_room_ != 0) && now - last_note >= std::chrono::seconds(1)) {
      const std::size_t late = late_;
      const std::size_t made_room = made_room_;
      late_ = made_room_ = 0;
      last_note = now;
      guard.unlock();
      try {
        std::string text = "closed";
        if (late != 0) text += " " + std::to_string(late) + " connection(s) past their request deadline";
        if (late != 0 && made_room != 0) text += " and";
        if (made_room != 0) text += " " + std::to_string(made_room) + " slow connection(s) to make room";
        note_(text);
      } catch (...) {  // out of memory: the line is lost, the deadlines are kept
      }
      guard.lock();
    }
  }
}

// ---- Workers ----

Workers::Workers(unsigned count, std::string_view name) {
  const unsigned wanted = std::max(1U, count);
  try {
    threads_.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) threads_.emplace_back([this] { run(); });
  } catch (const std::exception& e) {
    stop();  // a joinable thread must not be destroyed
    throw std::runtime_error("cannot start " + std::to_string(wanted) + " " + std::string(name) +
                             " threads: " + e.what() + " (too little memory, or too many threads allowed)");
  }
}

Workers::~Workers() { stop(); }

void Workers::post(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Workers::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Workers::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
    // Jobs queued before the stop still run: each one holds a connection
    // waiting for its answer.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    try {
      job();
    } catch (...) {  // the server's jobs answer their own failures; this thread must go on
    }
    job = nullptr;  // what it holds goes before the lock is taken again
    guard.lock();
  }
}

}  // namespace vardo::app::serve
