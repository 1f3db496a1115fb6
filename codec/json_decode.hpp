// Decoding JSON text into values of any kind: the fast parser (simdjson's
// validating DOM parser) walked by a builder that makes the values, with the
// exact decoder behind it for every text the fast parser does not take
// (integers beyond 64 bits, errors, which it reports with their place).
//
// A builder makes one kind of value: the module's Json (JsonBuilder below),
// or the Python extension's objects straight from the parsed document. It
// provides
//   using Value;
//   Value null(); Value boolean(bool); Value int64(std::int64_t);
//   Value uint64(std::uint64_t); Value real(double); Value string(std::string_view);
//   Value array(std::size_t size_hint);  void push(Value& array, std::size_t index, Value&& item);
//   Value object(std::size_t size_hint); void member(Value& object, std::string_view key, Value&& item);
//   void end_object(Value& object);
// A repeated key keeps its first place and takes the last value, as the
// host's Python runtime has it. The size hint of an array is its exact size
// below kSizeHintLimit; at that value the array may be longer (the fast
// parser counts no further), and items come with their place.
//
// Where simdjson is not built (VARDO_HAVE_SIMDJSON 0: the Windows tree
// configured with VARDO_WINDOWS_SIMDJSON=OFF), every text takes the exact
// road, which decodes the same language with the same errors.
#pragma once

#ifndef VARDO_HAVE_SIMDJSON
#define VARDO_HAVE_SIMDJSON 1
#endif
#if VARDO_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"
#include "codec/json_exact.hpp"
#include "codec/json_text.hpp"

namespace vardo::json_detail {

// `text` with every \uXXXX escape of a character beyond ASCII (a pair for
// one beyond the basic plane) written as that character's UTF-8 bytes, into
// `out` from its start; returns the length written, or npos (and leaves `out`
// as it was) when the text has no such escape. Other escapes stay as they
// are, lone surrogates and malformed ones included, and a backslash always
// takes the character after it along (so "\\u4e2d" is not an escape): a
// document decodes to the same value after this as before, and one that is
// refused is refused still. `out` is grown to hold the result and
// kJsonPadding bytes after it.
std::size_t utf8_for_escapes(std::string_view text, std::string& out);
// The same, one escape at a time on every machine: what the wide steps the
// former takes where the processor has them must agree with.
std::size_t utf8_for_escapes_one_at_a_time(std::string_view text, std::string& out);
// Whether utf8_for_escapes takes its wide steps on this processor (AVX-512 BW
// and VBMI2); where it does not, the two above are one and the same.
bool escapes_rewritten_wide();

#if VARDO_HAVE_SIMDJSON
// The fast parser of this thread, kept between calls for documents of a
// usual size. A lease is exclusive: a nested decode (a builder that ends up
// decoding again) gets a parser of its own.
class ParserLease {
 public:
  ParserLease();
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  // Parses `text` (`capacity` as for decode_fast) into `root`, valid while
  // the lease lasts. The file form spells every character beyond ASCII as a
  // \uXXXX escape, and the parser decodes escapes one at a time at a small
  // fraction of its speed on plain bytes: such escapes are written as UTF-8
  // first, in a buffer the thread keeps.
  simdjson::error_code parse(std::string_view text, std::size_t capacity, simdjson::dom::element& root);

 private:
  struct Parts;
  static Parts& thread_parts();
  Parts* parts_;
  bool shared_;
};

// The largest size the fast parser tells exactly (simdjson saturates there).
inline constexpr std::size_t kSizeHintLimit = 0xFFFFFF;

// Windows x64 passes a 16-byte value as a copy in memory, written in halves
// by the caller and read whole by the callee: a store-forwarding stall at
// every level of the recursion (some 15 % of the decoder's time there). A
// reference has none. The System V ABI passes it in two registers.
#ifdef _WIN64
using ElementArgument = const simdjson::dom::element&;
#else
using ElementArgument = simdjson::dom::element;
#endif

template <class Builder>
typename Builder::Value build_from(ElementArgument element, Builder& b) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      const simdjson::dom::array items = element.get_array().value_unsafe();
      typename Builder::Value array = b.array(items.size());
      std::size_t index = 0;
      for (simdjson::dom::element item : items) b.push(array, index++, build_from(item, b));
      return array;
    }
    case Type::OBJECT: {
      const simdjson::dom::object members = element.get_object().value_unsafe();
      typename Builder::Value object = b.object(members.size());
      for (simdjson::dom::key_value_pair member : members) b.member(object, member.key, build_from(member.value, b));
      b.end_object(object);
      return object;
    }
    case Type::INT64: {
      // Non-negative integers are held unsigned, as they always were.
      const std::int64_t value = element.get_int64().value_unsafe();
      return value >= 0 ? b.uint64(static_cast<std::uint64_t>(value)) : b.int64(value);
    }
    case Type::UINT64: return b.uint64(element.get_uint64().value_unsafe());
    case Type::DOUBLE: return b.real(element.get_double().value_unsafe());
    case Type::STRING: return b.string(element.get_string().value_unsafe());
    case Type::BOOL: return b.boolean(element.get_bool().value_unsafe());
    case Type::NULL_VALUE: break;
  }
  return b.null();
}

// The fast path: the value built from `text`, or nothing when the fast
// parser does not take the text. `capacity` is what the text's buffer holds
// beyond its end (a std::string's capacity): with simdjson's padding there,
// the text is read in place instead of copied.
template <class Builder>
std::optional<typename Builder::Value> decode_fast(std::string_view text, std::size_t capacity, Builder& b) {
  ParserLease lease;
  simdjson::dom::element root;
  if (lease.parse(text, capacity, root) != simdjson::SUCCESS) return std::nullopt;
  return build_from(root, b);
}
#else
template <class Builder>
std::optional<typename Builder::Value> decode_fast(std::string_view /*text*/, std::size_t /*capacity*/,
                                                   Builder& /*b*/) {
  return std::nullopt;
}
#endif

// Decodes with `b`: the fast path, else the exact decoder, whose value
// `convert` turns into the builder's kind (or which throws JsonDecodeError).
template <class Builder, class Convert>
typename Builder::Value decode_with(std::string_view text, std::size_t capacity, Builder& b, Convert&& convert) {
  if (auto value = decode_fast(text, capacity, b)) return std::move(*value);
  return convert(loads_exact(text));
}

// Builds the module's own values.
class JsonBuilder {
 public:
  using Value = Json;
  Json null() { return Json(nullptr); }
  Json boolean(bool v) { return Json(v); }
  Json int64(std::int64_t v) { return Json(v); }
  Json uint64(std::uint64_t v) { return Json(v); }
  Json real(double v) { return Json(v); }
  Json string(std::string_view v) { return Json(json_pool::take_text(v)); }
  Json array(std::size_t size_hint) {
    Json array(Json::value_t::array);
    array.get_ref<Json::array_t&>().reserve(size_hint);
    return array;
  }
  void push(Json& array, std::size_t /*index*/, Json&& item) {
    array.get_ref<Json::array_t&>().push_back(std::move(item));
  }
  Json object(std::size_t size_hint) {
    Json object(Json::value_t::object);
    object.get_ref<Json::object_t&>().reserve(size_hint);
    return object;
  }
  void member(Json& object, std::string_view key, Json&& item) {
    auto& members = object.get_ref<Json::object_t&>();
    // The map's own emplace would look the key up first, at a cost that
    // grows with the object; repeats are settled once at the end.
    members.Json::object_t::Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                                    std::forward_as_tuple(std::move(item)));
  }
  void end_object(Json& object) { dedupe_members(object.get_ref<Json::object_t&>()); }
};

}  // namespace vardo::json_detail
