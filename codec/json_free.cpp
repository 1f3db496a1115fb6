// How a Json value is freed (declared in codec/json.hpp).
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "codec/json.hpp"

namespace {

using vardo::Json;

// Recursion this deep takes a few tens of kilobytes of stack, far within a
// thread's; deeper parts of a value are freed the library's way.
constexpr int kRecursiveFreeDepth = 256;
thread_local int t_free_depth = 0;

// The library's way, for what lies deeper: the children are moved onto a
// heap stack and freed from there, each emptied before it goes.
template <class Container>
void free_children_iteratively(Container& children) {
  std::vector<Json> stack;
  const auto take = [&stack](auto& container) {
    if constexpr (std::is_same_v<std::decay_t<decltype(container)>, Json::object_t>) {
      for (auto& member : container) stack.push_back(std::move(member.second));
    } else {
      std::move(container.begin(), container.end(), std::back_inserter(stack));
    }
    container.clear();
  };
  take(children);
  while (!stack.empty()) {
    Json current(std::move(stack.back()));
    stack.pop_back();
    if (current.is_array()) take(current.get_ref<Json::array_t&>());
    if (current.is_object()) take(current.get_ref<Json::object_t&>());
  }
}

template <class T>
void free_one(T* held) {
  vardo::JsonAllocator<T> alloc;
  std::allocator_traits<decltype(alloc)>::destroy(alloc, held);
  std::allocator_traits<decltype(alloc)>::deallocate(alloc, held, 1);
}

template <class Container>
void free_container(Container* container) {
  if (t_free_depth >= kRecursiveFreeDepth) free_children_iteratively(*container);
  ++t_free_depth;
  free_one(container);
  --t_free_depth;
}

}  // namespace

namespace vardo::json_detail {

void free_object(Json::object_t* object) noexcept { free_container(object); }
void free_array(Json::array_t* array) noexcept { free_container(array); }
void free_string(Json::string_t* text) noexcept {
  json_pool::keep_text(*text);
  free_one(text);
}
void free_binary(Json::binary_t* bytes) noexcept { free_one(bytes); }

}  // namespace vardo::json_detail
