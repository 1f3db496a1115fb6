// The request parameters of one call (`get`): named text values, each present
// or absent. A null `get` (the module passes None in places) has no parameter.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vardo {

class Get {
 public:
  Get() = default;
  explicit Get(std::map<std::string, std::string> values) : values_(std::move(values)), null_(false) {}
  // Get({{"pid", "1"}, {"cycle", "12"}}), as a caller writes it.
  Get(std::initializer_list<std::pair<const std::string, std::string>> values)  // NOLINT(google-explicit-constructor)
      : values_(values), null_(false) {}

  static Get none() { return Get{}; }
  static Get empty() { return Get{std::map<std::string, std::string>{}}; }

  bool is_null() const { return null_; }
  bool has(const std::string& name) const { return values_.contains(name); }
  std::optional<std::string> find(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, std::string value) {
    values_[name] = std::move(value);
    null_ = false;
  }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
  bool null_ = true;
};

}  // namespace vardo
