#include "codec/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_set>

namespace vardo::json_detail {

std::string decode_error_message(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t column = last_nl == std::string_view::npos ? offset + 1 : offset - last_nl;
  std::string message = "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                        " (char " + std::to_string(offset) + ")";
  // Python's decoder refuses a leading byte order mark; say so, it is the
  // one cause an operator cannot see in an editor.
  if (offset == 0 && text.starts_with("\xEF\xBB\xBF")) message += ": byte order mark";
  return message;
}

void dedupe_members(Json::object_t& object) {
  auto& members = static_cast<Json::object_t::Container&>(object);
  const std::size_t n = members.size();
  if (n < 2) return;
  bool repeated = false;
  if (n <= 16) {
    // A key's length and end bytes picked out of 64: distinct picks mean
    // distinct keys, which is the usual case, settled without comparing texts.
    std::uint64_t picked = 0;
    bool alike = false;
    for (const auto& member : members) {
      const std::string& key = member.first;
      const unsigned ends =
          key.empty() ? 0u : static_cast<unsigned char>(key.front()) * 3u + static_cast<unsigned char>(key.back()) * 5u;
      const std::uint64_t bit = std::uint64_t{1} << ((key.size() * 7u + ends) & 63u);
      alike = alike || (picked & bit) != 0;
      picked |= bit;
    }
    if (!alike) return;
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& member : members)
      if (!seen.insert(member.first).second) {
        repeated = true;
        break;
      }
  }
  if (!repeated) return;
  members = first_place_last_value(members);
}

// Whether any two of the keys are equal; a larger set is sorted in place.
bool repeats_any(std::vector<std::string_view>& keys) {
  if (keys.size() <= 16) {
    for (auto i = keys.begin(); i != keys.end(); ++i)
      if (std::find(i + 1, keys.end(), *i) != keys.end()) return true;
    return false;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

Json integer_from_digits(std::string_view token) {
  // JSON integers: the fitting ones as the usual kinds (non-negative values
  // unsigned, as the rest of the module has always held them), the others
  // exactly as their digits.
  if (token.front() == '-') {
    std::int64_t value = 0;
    const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (err == std::errc() && end == token.data() + token.size()) return Json(value);
  } else {
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (err == std::errc() && end == token.data() + token.size()) return Json(value);
  }
  return big_integer(token);
}

}  // namespace vardo::json_detail
