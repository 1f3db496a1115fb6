// How a Json value is freed (declared in codec/json.hpp).
#include <iterator>
#include <memory>
#include <vector>

#include "codec/json.hpp"

namespace {

// Recursion this deep takes a few tens of kilobytes of stack, far within a
// thread's; deeper parts of a value are freed the library's way.
constexpr int kRecursiveFreeDepth = 256;
thread_local int t_free_depth = 0;

}  // namespace

template <>
void vardo::Json::json_value::destroy(nlohmann::detail::value_t t) {
  using nlohmann::detail::value_t;
  switch (t) {
    case value_t::object:
    case value_t::array: {
      if (t_free_depth >= kRecursiveFreeDepth) {
        // The library's way: children are moved onto a heap stack and freed
        // from there, each emptied before it goes.
        std::vector<basic_json> stack;
        if (t == value_t::array) {
          std::move(array->begin(), array->end(), std::back_inserter(stack));
        } else {
          for (auto& member : *object) stack.push_back(std::move(member.second));
        }
        while (!stack.empty()) {
          basic_json current(std::move(stack.back()));
          stack.pop_back();
          if (current.is_array()) {
            std::move(current.m_value.array->begin(), current.m_value.array->end(), std::back_inserter(stack));
            current.m_value.array->clear();
          } else if (current.is_object()) {
            for (auto& member : *current.m_value.object) stack.push_back(std::move(member.second));
            current.m_value.object->clear();
          }
        }
      }
      ++t_free_depth;
      if (t == value_t::array) {
        vardo::JsonAllocator<array_t> alloc;
        std::allocator_traits<decltype(alloc)>::destroy(alloc, array);
        std::allocator_traits<decltype(alloc)>::deallocate(alloc, array, 1);
      } else {
        vardo::JsonAllocator<object_t> alloc;
        std::allocator_traits<decltype(alloc)>::destroy(alloc, object);
        std::allocator_traits<decltype(alloc)>::deallocate(alloc, object, 1);
      }
      --t_free_depth;
      break;
    }
    case value_t::string: {
      vardo::JsonAllocator<string_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, string);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, string, 1);
      break;
    }
    case value_t::binary: {
      vardo::JsonAllocator<binary_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, binary);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, binary, 1);
      break;
    }
    case value_t::null:
    case value_t::boolean:
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
    case value_t::discarded:
    default: break;
  }
}
