// The server's connections with their deadlines, and the workers that
// carry out requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vardo::app::serve {

struct SlotLimits {
  std::chrono::seconds headers{10};  // from connecting (or the end of the previous request) to the last header
  std::chrono::seconds body{30};     // from the last header to the end of the body
  std::chrono::seconds reply{60};    // for the client to take the whole answer
  std::size_t max_open = 512;
};

// The server's connections and the deadline of the request each is sending.
// A connection past its deadline is shut down; when more than max_open are
// open, the one that has been sending its request the longest gives way.
// Phases are told by the server's threads; a sweeper thread enforces them.
// Thread-safe.
class ConnectionSlots {
 public:
  enum class Phase {
    Headers,   // waiting for the request line and headers (or the next request)
    Body,      // reading the body
    Working,   // the request is being carried out: no deadline of ours
    Replying,  // sending the answer
  };
  struct Slot;

  // `note` gets a line now and then on what was closed and why.
  ConnectionSlots(SlotLimits limits, std::function<void(std::string_view)> note);
  ~ConnectionSlots();
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A new connection on socket `fd`, reading its headers. Keeps a duplicate
  // of the descriptor until close().
  Slot* open(int fd);
  void close(Slot* slot);
  void enter(Slot* slot, Phase phase);
  // Whether the connection was shut down here (late, or to make room).
  bool was_cut(const Slot* slot) const;
  // Connections open and not shut down.
  std::size_t live() const;

 private:
  using Clock = std::chrono::steady_clock;
  void cut(Slot& slot);
  void sweep_until_stopped();

  const SlotLimits limits_;
  std::function<void(std::string_view)> note_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::unordered_set<Slot*> slots_;
  std::size_t live_ = 0;
  std::size_t late_ = 0;       // cut for their deadline since the last note
  std::size_t made_room_ = 0;  // cut to make room since the last note
  bool stopping_ = false;
  std::thread sweeper_;
};

// A fixed set of threads that run jobs in the order they were posted. The
// store's operations wait on the cloud; they run here so that the threads
// reading connections never wait on anything.
class Workers {
 public:
  // Throws std::runtime_error, saying so, when the threads cannot all be
  // made (too little memory, or too many threads allowed); none is left.
  Workers(unsigned count, std::string_view name);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Throws (std::bad_alloc) when the job cannot be queued; a job that
  // throws ends there.
  void post(std::function<void()> job);
  // Runs the jobs already posted, then joins the threads.
  void stop();

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vardo::app::serve
