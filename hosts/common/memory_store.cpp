/*
 * Keeps a session or a cache as one JSON object in memory, with each access under the store's
 * mutex, and moves it whole from and to a file. load remembers the file and its content as dumps
 * writes it; save serialises a snapshot and compares it with that text to decide whether to write.
 * Parsing and file access happen outside the lock, so other threads wait only for a copy, a
 * comparison or a swap.
 */
#include "hosts/common/memory_store.hpp"

#include <cerrno>
#include <stdexcept>

#include "hosts/common/files.hpp"

namespace vardo::native {

Json JsonStore::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return values_;
}

void JsonStore::load(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_symlink(file, ec))
    throw std::runtime_error(file.string() +
                             " is a symbolic link; the session and cache files are not read or "
                             "written through one");
  if (!std::filesystem::exists(file, ec)) {
    std::lock_guard<std::mutex> guard(lock_);
    values_ = Json::object();
    // Forgetting the file loaded before makes the next save write, even when the store is still
    // empty.
    loaded_file_.clear();
    loaded_text_.clear();
    return;
  }
  auto text = read_regular_file(file, kMaxLocalFileBytes, Links::Refuse);
  if (text && !is_utf8(*text)) text.reset();
  if (!text) throw std::runtime_error("cannot read " + file.string());
  Json value;
  try {
    value = loads(*text);
  } catch (const JsonDecodeError& e) {
    throw std::runtime_error(file.string() + " is not JSON: " + e.what());
  }
  if (!value.is_object()) throw std::runtime_error(file.string() + " does not hold a JSON object");
  // Made from the parsed value rather than kept from the file, so a file that differs only in
  // spacing still counts as unchanged in save.
  std::string written = dumps(value);
  // Nothing is replaced until every check has passed: a load that throws leaves the former content
  // in place.
  std::lock_guard<std::mutex> guard(lock_);
  values_ = std::move(value);
  loaded_file_ = file;
  loaded_text_ = std::move(written);
}

void JsonStore::save(const std::filesystem::path& file) const {
  // snapshot takes and releases the mutex itself, so it has to run before the guard below;
  // std::mutex cannot be locked twice by one thread.
  std::string text = dumps(snapshot());
  {
    // An unchanged store is not written again: two flushes to disk saved
    // on every command that only reads.
    std::lock_guard<std::mutex> guard(lock_);
    if (!loaded_file_.empty() && loaded_file_ == file && loaded_text_ == text) return;
  }
  write_file_atomic(file, text, 0600, Links::Refuse);
}

bool MemorySession::contains(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  return values_.contains(key);
}

std::optional<Json> MemorySession::get(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void MemorySession::set(const std::string& key, const Json& value) {
  std::lock_guard<std::mutex> guard(lock_);
  values_[key] = value;
}

void MemorySession::remove(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  if (values_.erase(key) == 0) throw SessionKeyError(key);
}

bool MemorySession::discard(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  return values_.erase(key) != 0;
}

Json MemoryCache::get(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = values_.find(key);
  // An absent key and a stored null look the same to the caller.
  return it == values_.end() ? Json() : *it;
}

void MemoryCache::remove(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  values_.erase(key);
}

void MemoryCache::set(const std::string& key, const Json& value) {
  std::lock_guard<std::mutex> guard(lock_);
  values_[key] = value;
}

}  // namespace vardo::native
