// The fast free of a value (declared in codec/json.hpp).
#include <memory>

#include "codec/json.hpp"

namespace vardo {

namespace {

// Recursion this deep takes a few tens of kilobytes of stack, far within a
// thread's.
constexpr int kRecursiveDepth = 256;

// Frees what `value` holds, deepest first, in one pass, and makes its storage
// a null in place: its destructor would only call the library's free to find
// nothing (the language lets an object's storage be reused without it). Each
// array or object is freed as soon as its children are, while its memory is
// still in the cache, and its children's ends find nulls. Below the last
// level values are left whole, and their container's end frees them the
// library's way (which first moves every descendant onto a heap stack).
void empty_out(Json& value, int depth) noexcept {
  if (depth >= kRecursiveDepth) return;
  if (auto* items = value.get_ptr<Json::array_t*>()) {
    for (Json& item : *items) empty_out(item, depth + 1);
    free_made(items);
  } else if (auto* members = value.get_ptr<Json::object_t*>()) {
    for (auto& member : *members) empty_out(member.second, depth + 1);
    free_made(members);
  } else if (auto* text = value.get_ptr<Json::string_t*>()) {
    free_made(text);
  } else {
    return;  // nothing held (or bytes, left to the library)
  }
  std::construct_at(&value, nullptr);
}

}  // namespace

void release(Json& value) noexcept {
  empty_out(value, 0);
  value = nullptr;  // a number or a boolean, which held nothing to free
}

}  // namespace vardo
