// The fast free of a value (declared in codec/json.hpp).
#include "codec/json.hpp"

namespace vardo {

namespace {

// Recursion this deep takes a few tens of kilobytes of stack, far within a
// thread's.
constexpr int kRecursiveDepth = 256;

// Frees what `value` holds, deepest first, and leaves it null. Each array or
// object is emptied before its own destructor runs, which then finds nothing
// to move onto the library's heap stack; each is freed as soon as it is
// emptied, while its memory is still in the cache. At the last level the
// children are left whole, and clear() frees them the library's way.
void release_at(Json& value, int depth) noexcept {
  if (value.is_array()) {
    Json::array_t& items = *value.get_ptr<Json::array_t*>();
    if (depth < kRecursiveDepth) {
      for (Json& item : items) {
        if (item.is_structured()) release_at(item, depth + 1);
      }
    }
    items.clear();
  } else if (value.is_object()) {
    Json::object_t& members = *value.get_ptr<Json::object_t*>();
    if (depth < kRecursiveDepth) {
      for (auto& member : members) {
        if (member.second.is_structured()) release_at(member.second, depth + 1);
      }
    }
    members.clear();
  }
  value = nullptr;
}

}  // namespace

void release(Json& value) noexcept { release_at(value, 0); }

}  // namespace vardo
