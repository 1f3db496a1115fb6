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
};

}  // namespace vardo
