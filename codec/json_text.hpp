// What the JSON decoders share: the depth they allow, how they name the place
// of an error, how an integer token becomes a value and how a repeated key is
// settled. Internal to the codec.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/json.hpp"

namespace vardo::json_detail {

// Deeper documents are refused: the writers recurse, and the host's Python
// decoder gives up at about the same depth.
inline constexpr int kMaxJsonDepth = 1000;

// "invalid JSON at line L, column C (char N)": the place only, never the
// text, which may be a file holding the account's key.
std::string decode_error_message(std::string_view text, std::size_t offset);

// A JSON integer token (optional minus, digits) as a value: 64-bit kinds
// where it fits, the exact digits otherwise.
Json integer_from_digits(std::string_view token);

// Object members are appended as they come; an object with a repeated key is
// put right once complete (first place, last value).
void dedupe_members(Json::object_t& object);

// Whether any two of the keys are equal; a larger set is sorted in place.
bool repeats_any(std::vector<std::string_view>& keys);

// Members (pairs of key and value, in their order) of which some keys repeat,
// as the host's Python runtime keeps them: each key at its first place with
// its last value.
template <class Members>
Members first_place_last_value(Members& members) {
  Members kept;
  kept.reserve(members.size());
  std::unordered_map<std::string_view, std::size_t> place;
  for (auto& member : members) {
    auto [at, fresh] = place.try_emplace(member.first, kept.size());
    if (fresh) {
      kept.emplace_back(member.first, std::move(member.second));
    } else {
      kept[at->second].second = std::move(member.second);
    }
  }
  return kept;
}

}  // namespace vardo::json_detail
