// The process-wide key/value store (`cache`).
#pragma once

#include <string>

#include "codec/json.hpp"

namespace vardo {

class Cache {
 public:
  virtual ~Cache() = default;
  // The stored value, or null when there is none.
  virtual Json get(const std::string& key) = 0;
  // Removing an absent key is harmless.
  virtual void remove(const std::string& key) = 0;
  virtual void set(const std::string& key, const Json& value) = 0;
};

}  // namespace vardo
