// The requesting browser session's map (`session`).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "codec/json.hpp"

namespace vardo {

// Raised when a key that is not there is removed from a session.
class SessionKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store that holds sessions and the cache for several processes cannot
// be used just now (unreachable, or refusing); trying again later may work.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual bool contains(const std::string& key) = 0;
  // The stored value, or nothing when the key is absent.
  virtual std::optional<Json> get(const std::string& key) = 0;
  virtual void set(const std::string& key, const Json& value) = 0;
  // Throws SessionKeyError when the key is absent.
  virtual void remove(const std::string& key) = 0;
  // Removes the key if it is there and says whether it was; never fails for
  // an absent key. Two requests of one browser may remove the same key at
  // once: a key that went between a look and the removal is simply gone. The
  // stores shared between threads or processes do it in one step.
  virtual bool discard(const std::string& key) {
    if (!contains(key)) return false;
    try {
      remove(key);
      return true;
    } catch (const SessionKeyError&) {
      return false;  // removed by another request since the look
    }
  }
};

}  // namespace vardo
