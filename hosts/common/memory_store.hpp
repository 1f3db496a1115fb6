// In-memory session and cache, thread-safe, optionally kept in a JSON file
// between runs of the command (`--session FILE`, `--cache FILE`).
#pragma once

#include <filesystem>
#include <mutex>

#include "api/cache.hpp"
#include "api/session.hpp"

namespace vardo::native {

// A JSON object guarded by a mutex, with whole-object file load and save.
class JsonStore {
 public:
  // The stored object (members in insertion order).
  Json snapshot() const;
  // Replaces the content with the object in the file; a missing file gives
  // an empty store. Throws std::runtime_error naming the file when it cannot
  // be read, does not hold a JSON object or is a symbolic link (these files
  // often live in shared folders such as /tmp, where another user could plant
  // one).
  void load(const std::filesystem::path& file);
  // Writes the content as one JSON line, atomically; a new file gets mode
  // 0600 (a session may hold what a user should not share). Nothing is
  // written when the file was loaded and the content is the same: the
  // caller holds the file from load to save. Throws std::system_error, also
  // for a symbolic link in place of the file.
  void save(const std::filesystem::path& file) const;

 protected:
  JsonStore() = default;
  ~JsonStore() = default;
  mutable std::mutex lock_;
  Json values_ = Json::object();

 private:
  // The file last loaded and its content in the written form.
  std::filesystem::path loaded_file_;
  std::string loaded_text_;
};

class MemorySession : public Session, public JsonStore {
 public:
  bool contains(const std::string& key) override;
  std::optional<Json> get(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;
  // Throws vardo::SessionKeyError when the key is absent.
  void remove(const std::string& key) override;
  bool discard(const std::string& key) override;
};

class MemoryCache : public Cache, public JsonStore {
 public:
  Json get(const std::string& key) override;
  void remove(const std::string& key) override;
  void set(const std::string& key, const Json& value) override;
};

}  // namespace vardo::native
